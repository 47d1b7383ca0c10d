#include "host/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool OpenListener(const ListenAddress& address, int* fd, std::string* bound, std::string* error) {
  sockaddr_storage ss{};
  socklen_t len;
  bool v6 = address.host.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(address.port);
    inet_pton(AF_INET6, address.host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(address.port);
    inet_pton(AF_INET, address.host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  int s = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *error = strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(s, 4096) != 0) {
    *error = strerror(errno);
    close(s);
    return false;
  }
  sockaddr_storage got{};
  socklen_t got_len = sizeof got;
  getsockname(s, reinterpret_cast<sockaddr*>(&got), &got_len);
  uint16_t port = AddressPort(reinterpret_cast<sockaddr*>(&got));
  *bound = (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(port);
  *fd = s;
  return true;
}

ResolveResult ResolveHost(const std::string& host, uint16_t port,
                          std::vector<sockaddr_storage>* addresses) {
  addresses->clear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // Without a configured interface AI_ADDRCONFIG can hide loopback answers: ask again plainly.
    hints.ai_flags = 0;
    rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  }
  if (rc != 0) return RESOLVE_NOT_FOUND;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage ss{};
    memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    addresses->push_back(ss);
  }
  freeaddrinfo(list);
  return addresses->empty() ? RESOLVE_NOT_FOUND : RESOLVE_OK;
}

ConnectResult ConnectAny(const std::vector<sockaddr_storage>& addresses, uint32_t timeout_ms,
                         int* fd) {
  ConnectResult result = CONNECT_FAILED;
  for (const sockaddr_storage& ss : addresses) {
    int s = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) continue;
    socklen_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int rc = connect(s, reinterpret_cast<const sockaddr*>(&ss), len);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      int n;
      do n = poll(&p, 1, static_cast<int>(timeout_ms)); while (n < 0 && errno == EINTR);
      if (n == 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t el = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
      }
    }
    if (err == 0) {
      int flags = fcntl(s, F_GETFL);
      fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
      *fd = s;
      return CONNECT_OK;
    }
    close(s);
    if (err == ETIMEDOUT) result = CONNECT_TIMEOUT;
    else if (err == ECONNREFUSED && result != CONNECT_TIMEOUT) result = CONNECT_REFUSED;
  }
  return result;
}

uint64_t MonotonicMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

void TuneSocket(int fd, uint32_t write_timeout_ms) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{static_cast<time_t>(write_timeout_ms / 1000),
             static_cast<suseconds_t>((write_timeout_ms % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void SetReadTimeout(int fd, uint32_t timeout_ms) {
  timeval tv{static_cast<time_t>(timeout_ms / 1000), static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

long RecvWithTimeout(int fd, char* buf, size_t cap) {
  while (true) {
    ssize_t n = recv(fd, buf, cap, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kReadTimedOut : kReadFailed;
  }
}

int WaitReadable(int fd, int stop_fd, uint32_t timeout_ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  int n;
  do n = poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(timeout_ms)); while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (n == 0) return 0;
  if (stop_fd >= 0 && (p[1].revents & POLLIN)) return -1;
  return 1;
}

long RecvTimed(int fd, char* buf, size_t cap, uint32_t timeout_ms, int stop_fd) {
  int w = WaitReadable(fd, stop_fd, timeout_ms);
  if (w == 0) return kReadTimedOut;
  if (w < 0) return kReadStopped;
  while (true) {
    ssize_t n = recv(fd, buf, cap, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return kReadFailed;
  }
}

bool SendAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool SendAllPieces(int fd, SendPiece* pieces, size_t count) {
  constexpr size_t kMaxPieces = 8;
  while (count > 0) {
    iovec iov[kMaxPieces];
    size_t n = count < kMaxPieces ? count : kMaxPieces;
    for (size_t i = 0; i < n; ++i) iov[i] = {const_cast<char*>(pieces[i].data), pieces[i].len};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Drop what went out: whole pieces, then the front of a partly sent one.
    size_t left = static_cast<size_t>(sent);
    while (count > 0 && left >= pieces->len) {
      left -= pieces->len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->data += left;
      pieces->len -= left;
    }
  }
  return true;
}

size_t OpenSplicePipe(int pipe_fds[2], size_t want) {
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return 0;
  int size = fcntl(pipe_fds[1], F_SETPIPE_SZ, static_cast<int>(want));
  if (size < 0) size = fcntl(pipe_fds[1], F_GETPIPE_SZ);
  if (size <= 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return 0;
  }
  return static_cast<size_t>(size);
}

long SpliceFromTimed(int fd, int pipe_in, size_t cap, uint32_t timeout_ms) {
  while (true) {
    int w = WaitReadable(fd, -1, timeout_ms);
    if (w == 0) return kReadTimedOut;
    if (w < 0) return kReadFailed;
    // The pipe is empty and fd readable: this waits neither for the pipe nor for the socket.
    ssize_t n = splice(fd, nullptr, pipe_in, nullptr, cap, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR && errno != EAGAIN) return kReadFailed;
  }
}

bool SpliceAllTo(int pipe_out, int fd, size_t len) {
  while (len > 0) {
    ssize_t n = splice(pipe_out, nullptr, fd, nullptr, len, SPLICE_F_MOVE);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;  // gone, or no progress within the send time-out
    }
    len -= static_cast<size_t>(n);
  }
  return true;
}

int AcceptNext(int listen_fd, int stop_fd, const std::atomic<bool>& stopping, sockaddr_storage* peer) {
  while (!stopping) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (p[1].revents & POLLIN) return -1;
    socklen_t len = sizeof *peer;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) usleep(10000);
  }
  return -1;
}

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr* a = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a)) inet_ntop(AF_INET, &a->s6_addr[12], text, sizeof text);
    else inet_ntop(AF_INET6, a, text, sizeof text);
  }
  return text;
}

uint16_t AddressPort(const sockaddr* address) {
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return 0;
}

bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port && memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

bool IsLoopbackOrAny(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr);
    return ip == 0 || (ip >> 24) == 127;
  }
  if (a.ss_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip);
  }
  return false;
}
