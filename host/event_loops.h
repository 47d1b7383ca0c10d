// Connections that wait for bytes are parked on a few event loops (epoll, one shot per wait)
// instead of keeping a thread each: a loop's thread takes one ready connection at a time and runs
// it until it waits again, so under load a thread goes from one connection to the next without
// sleeping. A filter may still block a notification for as long as it needs: a monitor gives a
// loop a thread of its own again when the loop's thread has been inside one connection for longer
// than kStallMs, and it expires parked waits that outlived their time-outs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct ProxyState;
struct EventLoop;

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
};

constexpr uint32_t kStallMs = 2;

// Starts count loops (0: two fifths of the processors, at least one) and their monitor.
bool StartEventLoops(ProxyState* state, uint32_t count, std::string* error);

// Adds client to the loops (a loop is chosen for it) and removes it; under state->mutex, which
// also guards the sockets the monitor may shut.
void AddLoopClient(ProxyState* state, LoopClient* client);
void RemoveLoopClient(ProxyState* state, LoopClient* client);

// Parks client until fd is readable or timeout_ms passed (0: no time-out). add: the first wait on
// this socket. False when the wait could not be armed (the client stays with the caller).
bool ParkOn(LoopClient* client, int fd, bool add, uint32_t timeout_ms);
