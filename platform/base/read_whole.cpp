#include "platform/base/read_whole.h"

#include <unistd.h>

#include <cerrno>

bool ReadSmallFile(int fd, const unsigned char** data, size_t* size) {
  // One byte more than the limit tells a file that is larger.
  thread_local unsigned char buffer[kSmallFileLimit + 1];
  size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = pread(fd, buffer + got, sizeof buffer - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kSmallFileLimit) return false;
  *data = buffer;
  *size = got;
  return true;
}
