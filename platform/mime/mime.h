// Content sniffing and URL unescaping, in place of the browser component's calls.
#pragma once

#include <cstddef>

#include "platform/base/wintypes.h"

// Results of FindMimeFromData.
constexpr LONG MIME_S_OK = 0;
constexpr LONG MIME_E_INVALIDARG = static_cast<LONG>(0x80070057);
constexpr LONG MIME_E_OUTOFMEMORY = static_cast<LONG>(0x8007000E);

// Longest type name the sniffer answers, terminator included.
constexpr size_t MIME_TYPE_WIDTH = 64;

// Names the type of a body from its first bytes (at most 256 are looked at): "MZ"
// "application/x-msdownload", "PK\x03\x04" "application/x-zip-compressed", 1F 8B
// "application/x-gzip", "<?xml" "text/xml", GIF87a/GIF89a "image/gif", FF D8 "image/pjpeg", the
// PNG signature "image/x-png", "%PDF" "application/pdf", markup "text/html", text "text/plain",
// otherwise "application/octet-stream". The name is written into mime[width], cut to it.
// MIME_E_INVALIDARG for a missing buffer, no bytes or no room for the answer.
LONG FindMimeFromData(const void* data, DWORD size, char* mime, size_t width);

// Replaces every %-escape of two hex digits by its byte ("%20" -> " "); a "%" that is not
// followed by two hex digits stays as it is. The result is cut to out[width] (always
// terminated). Returns the length written.
size_t UrlUnescape(const char* in, char* out, size_t width);
