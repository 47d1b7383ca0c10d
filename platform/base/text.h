// Fixed-width, zero-terminated text fields: every copy is cut to the field's width.
#pragma once

#include <cstddef>
#include <cstring>

// Copies src into dst[width], cutting it to width - 1 characters; dst is always terminated.
inline void CopyText(char* dst, size_t width, const char* src) {
  if (width == 0) return;
  size_t n = src ? strnlen(src, width - 1) : 0;
  memcpy(dst, src ? src : "", n);
  dst[n] = '\0';
}

template <size_t N>
inline void CopyText(char (&dst)[N], const char* src) {
  CopyText(dst, N, src);
}

// Appends src to the text of *length characters in dst[width], cut to width - 1 characters as
// snprintf cuts; *length becomes the text's new length. FALSE when src did not fit whole.
inline bool AppendText(char* dst, size_t width, size_t* length, const char* src) {
  if (width == 0 || *length >= width) return false;
  const size_t room = width - 1 - *length;
  const size_t n = src ? strnlen(src, room + 1) : 0;
  const size_t take = n < room ? n : room;
  memcpy(dst + *length, src ? src : "", take);
  *length += take;
  dst[*length] = '\0';
  return n <= room;
}

// Appends value in decimal, at least minDigits digits (zeros in front), as AppendText does.
inline bool AppendDecimal(char* dst, size_t width, size_t* length, unsigned long long value,
                          unsigned minDigits = 1) {
  char digits[24];
  char* p = digits + sizeof digits;
  *--p = '\0';
  unsigned count = 0;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
    ++count;
  } while ((value != 0 || count < minDigits) && p > digits);
  return AppendText(dst, width, length, p);
}
