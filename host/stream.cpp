#include "host/stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>
#include <string>

namespace {

// Pieces smaller than this together go out as one TLS record instead of one each.
constexpr size_t kJoinBelow = 16 * 1024;

long TlsRecv(SSL* tls, int fd, char* buf, size_t cap, uint32_t timeout_ms, int stop_fd) {
  while (true) {
    if (!SSL_has_pending(tls)) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int n;
      do n = poll(p, stop_fd >= 0 ? 2 : 1, timeout_ms ? static_cast<int>(timeout_ms) : -1);
      while (n < 0 && errno == EINTR);
      if (n == 0) return kReadTimedOut;
      if (n < 0) return kReadFailed;
      if (stop_fd >= 0 && (p[1].revents & POLLIN)) return kReadStopped;
    }
    size_t got = 0;
    ERR_clear_error();
    errno = 0;
    if (SSL_read_ex(tls, buf, cap, &got) == 1) return static_cast<long>(got);
    switch (SSL_get_error(tls, 0)) {
      case SSL_ERROR_ZERO_RETURN:
        return 0;  // the peer closed the TLS session properly
      case SSL_ERROR_WANT_READ:
        // The socket's read time-out ran out inside a record; otherwise only a handshake
        // message was read and the data is still to come.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kReadTimedOut;
        continue;
      default:
        // An end of the stream without close_notify is a cut, never a proper end.
        return kReadFailed;
    }
  }
}

bool TlsSend(SSL* tls, const char* data, size_t len) {
  while (len > 0) {
    size_t done = 0;
    ERR_clear_error();
    if (SSL_write_ex(tls, data, len, &done) != 1) return false;
    data += done;
    len -= done;
  }
  return true;
}

}  // namespace

long StreamRecv(const Stream& s, char* buf, size_t cap, uint32_t timeout_ms, int stop_fd) {
  if (!s.tls) return RecvTimed(s.fd, buf, cap, timeout_ms, stop_fd);
  return TlsRecv(s.tls, s.fd, buf, cap, timeout_ms, stop_fd);
}

bool StreamSendPieces(const Stream& s, SendPiece* pieces, size_t count) {
  if (!s.tls) return SendAllPieces(s.fd, pieces, count);
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += pieces[i].len;
  if (count > 1 && total < kJoinBelow) {
    std::string joined;
    joined.reserve(total);
    for (size_t i = 0; i < count; ++i) joined.append(pieces[i].data, pieces[i].len);
    return TlsSend(s.tls, joined.data(), joined.size());
  }
  for (size_t i = 0; i < count; ++i)
    if (!TlsSend(s.tls, pieces[i].data, pieces[i].len)) return false;
  return true;
}
