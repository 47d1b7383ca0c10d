// The one way an interface answer is built: bytes gather in a buffer that goes to the client
// each time it fills, so that a page of any length arrives whole, in writes of at most the
// buffer's size. Outside text goes in only through the escaping module. A failed write (the
// client went away) is reported once: `failed` is set, that write returns false, and every
// later append is dropped, so the page's builder can see it and stop.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/markup_escape.h"
#include "platform/isapi/httpfilt.h"

struct PageWriter {
  HTTP_FILTER_CONTEXT* pfc;
  char* buffer;      // capacity + 1 bytes
  size_t capacity;
  size_t length;     // gathered, not yet written
  uint64_t written;  // bytes the client took
  bool failed;

  void Append(const char* text);
  void AppendBytes(const void* bytes, size_t count);
  void AppendF(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void AppendV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  // text by the rules of its context (common/markup_escape.h).
  void AppendEscaped(Markup context, std::string_view text);
  // Writes what is gathered; false when the client is gone (now or before).
  bool Flush();
  // Drops what is gathered, so that another answer can begin; false when part of this one
  // already reached the client.
  bool Restart();
};
