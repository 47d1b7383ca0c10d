// Sockets of the proxy: listeners, name resolution, connects with a time-out, timed reads and
// complete sends.
#pragma once

#include <atomic>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/proxy_config.h"

// Binds and listens; *bound gets "addr:port" with the port really bound.
bool OpenListener(const ListenAddress& address, int* fd, std::string* bound, std::string* error);

enum ResolveResult { RESOLVE_OK, RESOLVE_NOT_FOUND };
ResolveResult ResolveHost(const std::string& host, uint16_t port,
                          std::vector<sockaddr_storage>* addresses);

enum ConnectResult { CONNECT_OK, CONNECT_REFUSED, CONNECT_TIMEOUT, CONNECT_FAILED };
ConnectResult ConnectAny(const std::vector<sockaddr_storage>& addresses, uint32_t timeout_ms,
                         int* fd);

// Milliseconds of the monotonic clock, which time-outs are counted on.
uint64_t MonotonicMs();

// Options every proxied socket gets: TCP_NODELAY and a send time-out.
void TuneSocket(int fd, uint32_t write_timeout_ms);

// A read time-out kept on the socket (SO_RCVTIMEO), for RecvWithTimeout. 0 sets none.
void SetReadTimeout(int fd, uint32_t timeout_ms);

// recv that waits at most the socket's own read time-out, in one system call (no poll before
// it): bytes read, 0 at end of stream, kReadFailed or kReadTimedOut.
long RecvWithTimeout(int fd, char* buf, size_t cap);

// Waits until fd is readable. 1 readable, 0 time-out, -1 stop_fd became readable or error.
int WaitReadable(int fd, int stop_fd, uint32_t timeout_ms);

// What a timed read returns besides a byte count (> 0) or 0 at the end of the stream.
constexpr long kReadFailed = -1;
constexpr long kReadTimedOut = -2;
constexpr long kReadStopped = -3;  // stop_fd became readable

// recv with a time-out: bytes read, 0 at end of stream, or one of the kRead* answers.
long RecvTimed(int fd, char* buf, size_t cap, uint32_t timeout_ms, int stop_fd = -1);

// Sends everything (MSG_NOSIGNAL); false when the peer is gone or the send timed out.
bool SendAll(int fd, const char* data, size_t len);

// The same for pieces that go out one after the other, in one system call where it can.
struct SendPiece {
  const char* data;
  size_t len;
};
bool SendAllPieces(int fd, SendPiece* pieces, size_t count);

// A pipe for moving bytes between sockets inside the kernel (splice(2)), as large as allowed up
// to want bytes. Returns its size, or 0 (no pipe) when none can be had.
size_t OpenSplicePipe(int pipe_fds[2], size_t want);

// splice(2) from socket fd into the (empty) pipe once fd is readable: bytes moved (at most cap),
// 0 at end of stream, kReadFailed or kReadTimedOut.
long SpliceFromTimed(int fd, int pipe_in, size_t cap, uint32_t timeout_ms);

// Moves len bytes from the pipe to socket fd; false when the peer is gone or the send timed out.
bool SpliceAllTo(int pipe_out, int fd, size_t len);

// Numeric address of a socket address (no port).
// The next client of listen_fd, its address in *peer; -1 once stop_fd turns readable, stopping
// is set or the listener fails. Out of descriptors or memory, it waits a little and tries again,
// so that connections can finish first.
int AcceptNext(int listen_fd, int stop_fd, const std::atomic<bool>& stopping, sockaddr_storage* peer);
std::string AddressText(const sockaddr* address);
uint16_t AddressPort(const sockaddr* address);
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b);
bool IsLoopbackOrAny(const sockaddr_storage& a);
