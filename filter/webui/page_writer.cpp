#include "filter/webui/page_writer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "filter/pipeline/client_answer.h"

void PageWriter::Append(const char* text) { AppendBytes(text, strlen(text)); }

void PageWriter::AppendBytes(const void* bytes, size_t count) {
  const char* from = static_cast<const char*>(bytes);
  while (count != 0 && !failed) {
    if (length == capacity && !Flush()) return;
    const size_t part = count < capacity - length ? count : capacity - length;
    memcpy(buffer + length, from, part);
    length += part;
    from += part;
    count -= part;
  }
}

void PageWriter::AppendF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendV(format, args);
  va_end(args);
}

void PageWriter::AppendV(const char* format, va_list args) {
  if (failed) return;
  va_list again;
  va_copy(again, args);
  // Most texts fit where they go; a longer one is formatted aside and goes in in pieces.
  const size_t room = capacity - length;
  const int n = vsnprintf(buffer + length, room + 1, format, args);
  if (n >= 0 && static_cast<size_t>(n) <= room) {
    length += static_cast<size_t>(n);
  } else if (n > 0) {
    std::string text(static_cast<size_t>(n), '\0');
    vsnprintf(text.data(), text.size() + 1, format, again);
    AppendBytes(text.data(), text.size());
  }
  va_end(again);
}

void PageWriter::AppendEscaped(Markup context, std::string_view text) {
  if (failed) return;
  bool whole = false;
  const size_t n = EscapeInto(context, text, buffer + length, capacity - length + 1, &whole);
  if (whole) {
    length += n;
    return;
  }
  const std::string escaped = Escaped(context, text);
  AppendBytes(escaped.data(), escaped.size());
}

bool PageWriter::Flush() {
  if (failed) return false;
  if (length == 0) return true;
  if (!WriteAnswer(pfc, buffer, length)) {
    failed = true;
    length = 0;
    return false;
  }
  written += length;
  length = 0;
  return true;
}

bool PageWriter::Restart() {
  length = 0;
  return written == 0 && !failed;
}
