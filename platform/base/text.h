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
