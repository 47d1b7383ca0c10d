#include "host/body_prefetch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

namespace {

// A connected pair: the test writes as the server at [1], the prefetch reads at [0].
struct Pair {
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    close(fd[0]);
    if (fd[1] >= 0) close(fd[1]);
  }
  void CloseServer() {
    close(fd[1]);
    fd[1] = -1;
  }
  int fd[2];
};

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  return s;
}

// Everything the prefetch hands out, in order, while the server writes in odd pieces: the ring
// of buffers wraps many times and nothing is lost, repeated or reordered.
TEST(BodyPrefetch, HandsOutTheBodyInOrder) {
  const std::string body = Pattern(9 * kPrefetchBufferBytes + 12345);
  const struct { const char* why; BodyKind kind; } cases[] = {
      {"Content-Length", BODY_LENGTH}, {"close-delimited", BODY_CLOSE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Pair p;
    std::thread server([&] {
      size_t at = 0, piece = 1;
      while (at < body.size()) {
        size_t n = std::min(piece, body.size() - at);
        ASSERT_EQ(send(p.fd[1], body.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
        at += n;
        piece = piece * 3 + 1 > 3 * kPrefetchBufferBytes ? 1 : piece * 3 + 1;
      }
      if (c.kind == BODY_CLOSE) p.CloseServer();
    });
    BodyFraming f;
    StartBodyFraming(&f, c.kind, body.size(), false, true);
    BodyPrefetch prefetch;
    ASSERT_TRUE(prefetch.Start(p.fd[0], &f, 20000));
    std::string got;
    char* data;
    size_t len, capacity;
    while (prefetch.Next(&data, &len, &capacity)) {
      EXPECT_LE(len, capacity);
      got.append(data, len);
      prefetch.Release();
    }
    prefetch.Finish();
    server.join();
    EXPECT_TRUE(got == body) << got.size() << " of " << body.size();
    EXPECT_TRUE(f.complete);
    EXPECT_FALSE(f.broken);
  }
}

// Finish must not wait for the server: neither for bytes that never come nor for a consumer
// that stopped taking buffers. What was not through counts as cut short.
TEST(BodyPrefetch, FinishStopsTheReaderWhereverItWaits) {
  const struct { const char* why; size_t sent; bool take_one; } cases[] = {
      {"server silent", 0, false},
      {"server silent after a chunk, one buffer held", 1000, true},
      {"every buffer full, none taken", (kPrefetchBuffers + 2) * kPrefetchBufferBytes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Pair p;
    std::thread server([&] {
      std::string bytes(c.sent, 'x');
      size_t at = 0;
      while (at < bytes.size()) {  // blocks once the reader stops taking; ends when it is gone
        ssize_t n = send(p.fd[1], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
      }
    });
    BodyFraming f;
    StartBodyFraming(&f, BODY_LENGTH, 100 * kPrefetchBufferBytes, false, true);
    {
      BodyPrefetch prefetch;
      ASSERT_TRUE(prefetch.Start(p.fd[0], &f, 600000));
      if (c.take_one) {
        char* data;
        size_t len, capacity;
        ASSERT_TRUE(prefetch.Next(&data, &len, &capacity));
      }
      prefetch.Finish();
    }
    EXPECT_TRUE(f.broken);
    EXPECT_FALSE(f.complete);
    shutdown(p.fd[0], SHUT_RDWR);  // lets a server still sending see the end
    server.join();
  }
}

// A server silent for longer than the read time-out ends the body as broken.
TEST(BodyPrefetch, SilentServerTimesOut) {
  Pair p;
  BodyFraming f;
  StartBodyFraming(&f, BODY_CLOSE, 0, false, false);
  BodyPrefetch prefetch;
  ASSERT_TRUE(prefetch.Start(p.fd[0], &f, 50));
  char* data;
  size_t len, capacity;
  EXPECT_FALSE(prefetch.Next(&data, &len, &capacity));
  prefetch.Finish();
  EXPECT_TRUE(f.broken);
}

}  // namespace
