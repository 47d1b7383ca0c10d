// Reading a small file whole into the calling thread's buffer.
#pragma once

#include <cstddef>

// Files up to this size are read whole instead of being mapped: mapping and unmapping memory for
// every scan serialises a process's threads on its memory map and interrupts every processor
// running one of them, which costs more than scanning a small file.
constexpr size_t kSmallFileLimit = 256 * 1024;

// Reads fd from offset 0 to its end into the calling thread's buffer. False when the file holds
// more than kSmallFileLimit bytes or a read failed; the bytes stay valid until the thread's next
// call.
bool ReadSmallFile(int fd, const unsigned char** data, size_t* size);
