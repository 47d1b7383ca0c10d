// Connections that wait for bytes are parked on a few event loops (epoll, one shot per wait)
// instead of keeping a thread each: a loop's thread takes one ready connection at a time and runs
// it until it waits again, so under load a thread goes from one connection to the next without
// sleeping. A filter may still block a notification for as long as it needs: a monitor gives a
// loop a thread of its own again when the loop's thread has been inside one connection for longer
// than kStallMs, and it expires parked waits that outlived their time-outs. When the proxy is full,
// a parked wait for a client that is doing nothing ends early to make room (EvictIdleClient).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct ProxyState;
struct EventLoop;

// What a parked wait for the client is, for making room: a connection that never sent a byte
// goes first, then one idle between two requests. Waits for a server, or inside a request,
// are never ended so.
enum class IdleWait : uint8_t { kNone, kSilent, kKeepAlive };

// What a loop runs: one per connection, registered with the loops for as long as it lives.
class LoopClient {
 public:
  virtual ~LoopClient() = default;
  // The awaited socket is readable (or at its end); expired: the wait's time-out passed instead.
  // The call owns the client until it parks again: after ParkOn it must not touch it.
  virtual void Resume(bool expired) = 0;

  // Kept by the loops.
  EventLoop* loop = nullptr;
  std::atomic<int> wait_fd{-1};  // the socket waited on; -2 once the monitor expired the wait
  std::atomic<int64_t> deadline_ms{0};  // steady clock; 0: no time-out
  // The list of idle waits the client is on, in the order they began (under its loop's lock;
  // read without it only to learn that the client is on none).
  std::atomic<IdleWait> idle_wait{IdleWait::kNone};
  LoopClient* idle_prev = nullptr;
  LoopClient* idle_next = nullptr;
  int64_t idle_since_ms = 0;
};

constexpr uint32_t kStallMs = 2;

// Starts count loops (0: two fifths of the processors, at least one) and their monitor.
bool StartEventLoops(ProxyState* state, uint32_t count, std::string* error);

// Adds client to the loops (a loop is chosen for it) and removes it; under state->mutex, which
// also guards the sockets the monitor may shut.
void AddLoopClient(ProxyState* state, LoopClient* client);
void RemoveLoopClient(ProxyState* state, LoopClient* client);

// Parks client until fd is readable or timeout_ms passed (0: no time-out). add: the first wait on
// this socket. idle: what the wait is, when it may be ended to make room. False when the wait
// could not be armed (the client stays with the caller).
bool ParkOn(LoopClient* client, int fd, bool add, uint32_t timeout_ms,
            IdleWait idle = IdleWait::kNone);

// Makes room for one more connection: of the clients parked in an idle wait, the one that has
// waited longest without ever sending a byte, else the one idle longest between requests, has
// its wait ended as if its time-out had passed (the connection closes). False when no client
// waits so. Under state->mutex. Costs one look at the oldest wait of each loop.
bool EvictIdleClient(ProxyState* state);
