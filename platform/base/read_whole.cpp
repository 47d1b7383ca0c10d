#include "platform/base/read_whole.h"

#include <unistd.h>

#include <cerrno>

ssize_t ReadFromStart(int fd, void* buffer, size_t capacity) {
  char* at = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < capacity) {
    const ssize_t n = pread(fd, at + got, capacity - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}
