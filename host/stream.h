// One side of a proxied connection: a socket read and written either plain or through TLS (an
// inspected tunnel), so that the request and response code serves both alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/net.h"

struct ssl_st;

struct Stream {
  int fd = -1;
  ssl_st* tls = nullptr;  // nullptr: plain socket
};

// A read waiting at most timeout_ms (0: no limit) for the first byte: bytes read, 0 at the end
// of the stream, or one of the kRead* answers (kReadStopped once stop_fd is readable).
long StreamRecv(const Stream& s, char* buf, size_t cap, uint32_t timeout_ms, int stop_fd = -1);

// Sends everything; false when the peer is gone or the send timed out.
bool StreamSendPieces(const Stream& s, SendPiece* pieces, size_t count);
inline bool StreamSend(const Stream& s, const char* data, size_t len) {
  SendPiece piece{data, len};
  return StreamSendPieces(s, &piece, 1);
}
