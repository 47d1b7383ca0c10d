// Reading a small file whole into a caller's buffer.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Reads fd from offset 0 into buffer until the end of the file or capacity bytes, whichever comes
// first; the count read, -1 when a read failed. A count equal to capacity may leave more behind,
// so a caller that wants to know gives one byte more than it accepts.
ssize_t ReadFromStart(int fd, void* buffer, size_t capacity);
