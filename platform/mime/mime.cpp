#include "platform/mime/mime.h"

#include <cstring>

#include "platform/base/text.h"

namespace {

// Bytes of the body that the sniffer looks at.
constexpr DWORD kSniffBytes = 256;

bool Starts(const BYTE* d, DWORD n, const void* sig, DWORD len) {
  return n >= len && memcmp(d, sig, len) == 0;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool StartsNoCase(const BYTE* d, DWORD n, const char* word) {
  DWORD len = static_cast<DWORD>(strlen(word));
  if (n < len) return false;
  for (DWORD i = 0; i < len; ++i)
    if (Lower(static_cast<char>(d[i])) != word[i]) return false;
  return true;
}

// Markup: the first non-blank byte opens one of the usual document tags.
bool LooksLikeMarkup(const BYTE* d, DWORD n) {
  DWORD i = 0;
  while (i < n && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n')) ++i;
  if (i >= n || d[i] != '<') return false;
  static const char* const kTags[] = {"<!doctype html", "<html", "<head", "<body", "<title",
                                      "<script", "<table", "<div", "<iframe", "<frameset",
                                      "<!--", "<font", "<pre", "<p>", "<br", "<b>", "<a "};
  for (const char* tag : kTags)
    if (StartsNoCase(d + i, n - i, tag)) return true;
  return false;
}

// Text: no control bytes but tab, line feed, form feed, carriage return and escape.
bool LooksLikeText(const BYTE* d, DWORD n) {
  for (DWORD i = 0; i < n; ++i) {
    BYTE c = d[i];
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != 0x1B) return false;
    if (c == 0x7F) return false;
  }
  return true;
}

const char* Sniff(const BYTE* d, DWORD n) {
  static const BYTE kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  static const BYTE kGzip[] = {0x1F, 0x8B};
  static const BYTE kJpeg[] = {0xFF, 0xD8};
  if (Starts(d, n, "MZ", 2)) return "application/x-msdownload";
  if (Starts(d, n, "PK\x03\x04", 4)) return "application/x-zip-compressed";
  if (Starts(d, n, kGzip, 2)) return "application/x-gzip";
  if (Starts(d, n, "<?xml", 5)) return "text/xml";
  if (Starts(d, n, "GIF87a", 6) || Starts(d, n, "GIF89a", 6)) return "image/gif";
  if (Starts(d, n, kJpeg, 2)) return "image/pjpeg";
  if (Starts(d, n, kPng, sizeof kPng)) return "image/x-png";
  if (Starts(d, n, "%PDF", 4)) return "application/pdf";
  if (LooksLikeMarkup(d, n)) return "text/html";
  if (LooksLikeText(d, n)) return "text/plain";
  return "application/octet-stream";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

LONG FindMimeFromData(const void* data, DWORD size, char* mime, size_t width) {
  if (data == nullptr || size == 0 || mime == nullptr || width == 0) return MIME_E_INVALIDARG;
  const char* name = Sniff(static_cast<const BYTE*>(data), size < kSniffBytes ? size : kSniffBytes);
  CopyText(mime, width, name);
  return MIME_S_OK;
}

size_t UrlUnescape(const char* in, char* out, size_t width) {
  if (out == nullptr || width == 0) return 0;
  size_t n = 0;
  for (size_t i = 0; in != nullptr && in[i] != '\0' && n + 1 < width; ++i) {
    char c = in[i];
    if (c == '%') {
      int hi = HexValue(in[i + 1]);
      int lo = hi >= 0 ? HexValue(in[i + 2]) : -1;
      // "%00" stays written: a zero byte would end the text early.
      if (lo >= 0 && (hi | lo) != 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    }
    out[n++] = c;
  }
  out[n] = '\0';
  return n;
}
