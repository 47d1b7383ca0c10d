#include "host/chunked.h"

#include <cstring>

namespace {

enum ChunkState {
  kSize,         // hex digits of the size line
  kExtension,    // after ';' up to the line end
  kSizeLf,       // CR seen, LF expected
  kData,
  kDataCr,       // CR after the data
  kDataLf,
  kTrailer,      // a trailer line (or the empty line that ends the body)
  kTrailerLf,
  kDone,
};

// Size lines and trailer lines longer than this are refused: nothing sane needs them.
constexpr uint32_t kMaxLine = 4096;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void ChunkedStart(ChunkedDecoder* d, bool strict_line_ends) {
  d->state = kSize;
  d->remaining = 0;
  d->line_bytes = 0;
  d->size_digits = false;
  d->strict_line_ends = strict_line_ends;
}

ChunkedResult ChunkedDecode(ChunkedDecoder* d, const char* in, size_t len, char* out,
                            size_t* consumed, size_t* produced) {
  size_t i = 0, o = 0;
  ChunkedResult result = CHUNKED_MORE;
  if (d->state == kDone) {
    *consumed = 0;
    *produced = 0;
    return CHUNKED_DONE;
  }
  while (i < len) {
    if (d->state == kData) {
      size_t n = len - i;
      if (n > d->remaining) n = static_cast<size_t>(d->remaining);
      if (out && out + o != in + i) memmove(out + o, in + i, n);
      i += n;
      o += n;
      d->remaining -= n;
      if (d->remaining == 0) d->state = kDataCr;
      continue;
    }
    char c = in[i++];
    if (c == '\n' && d->strict_line_ends && d->state != kSizeLf && d->state != kDataLf &&
        d->state != kTrailerLf) {
      --i;  // the bare LF itself does not go on
      result = CHUNKED_ERROR;
      goto out;
    }
    switch (d->state) {
      case kSize: {
        int h = HexValue(c);
        if (h >= 0) {
          if (d->remaining > (UINT64_MAX >> 8)) { result = CHUNKED_ERROR; goto out; }
          d->remaining = d->remaining * 16 + static_cast<unsigned>(h);
          d->size_digits = true;
        } else if (c == ';' || c == ' ' || c == '\t') {
          if (!d->size_digits) { result = CHUNKED_ERROR; goto out; }
          d->state = kExtension;
        } else if (c == '\r' || c == '\n') {
          if (!d->size_digits) { result = CHUNKED_ERROR; goto out; }
          d->state = c == '\r' ? kSizeLf : kData;
          if (c == '\n') goto size_line_done;
        } else {
          result = CHUNKED_ERROR;
          goto out;
        }
        if (++d->line_bytes > kMaxLine) { result = CHUNKED_ERROR; goto out; }
        break;
      }
      case kExtension:
        if (c == '\r') d->state = kSizeLf;
        else if (c == '\n') { d->state = kData; goto size_line_done; }
        if (++d->line_bytes > kMaxLine) { result = CHUNKED_ERROR; goto out; }
        break;
      case kSizeLf:
        if (c != '\n') { result = CHUNKED_ERROR; goto out; }
        d->state = kData;
      size_line_done:
        d->line_bytes = 0;
        d->size_digits = false;
        if (d->remaining == 0) d->state = kTrailer;
        break;
      case kDataCr:
        if (c == '\r') d->state = kDataLf;
        else if (c == '\n') d->state = kSize;
        else { result = CHUNKED_ERROR; goto out; }
        break;
      case kDataLf:
        if (c != '\n') { result = CHUNKED_ERROR; goto out; }
        d->state = kSize;
        break;
      case kTrailer:
        if (c == '\r') {
          d->state = kTrailerLf;
        } else if (c == '\n') {
          if (d->line_bytes == 0) { d->state = kDone; result = CHUNKED_DONE; goto out; }
          d->line_bytes = 0;
        } else if (++d->line_bytes > kMaxLine) {
          result = CHUNKED_ERROR;
          goto out;
        }
        break;
      case kTrailerLf:
        if (c != '\n') { result = CHUNKED_ERROR; goto out; }
        if (d->line_bytes == 0) { d->state = kDone; result = CHUNKED_DONE; goto out; }
        d->line_bytes = 0;
        d->state = kTrailer;
        break;
      default:
        result = CHUNKED_ERROR;
        goto out;
    }
  }
  if (d->state == kDone) result = CHUNKED_DONE;
out:
  *consumed = i;
  *produced = o;
  return result;
}
