#include "host/body_framing.h"

void StartBodyFraming(BodyFraming* f, BodyKind kind, uint64_t length, bool decode, bool server_keep) {
  f->kind = kind;
  f->remaining = length;
  f->decode = decode;
  ChunkedStart(&f->decoder, !decode);
  f->complete = kind == BODY_NONE || (kind == BODY_LENGTH && length == 0);
  f->broken = false;
  f->server_keep = server_keep;
}

namespace {

// Framing of len bytes; *out (when not NULL) receives the decoded bytes of a decoded chunked body.
size_t Advance(BodyFraming* f, const char* data, size_t len, char* out) {
  switch (f->kind) {
    case BODY_LENGTH: {
      size_t n = len < f->remaining ? len : static_cast<size_t>(f->remaining);
      f->remaining -= n;
      if (f->remaining == 0) f->complete = true;
      if (n < len) f->server_keep = false;  // bytes beyond the body: do not trust the connection
      return n;
    }
    case BODY_CHUNKED: {
      size_t consumed, produced;
      ChunkedResult r = ChunkedDecode(&f->decoder, data, len, f->decode ? out : nullptr, &consumed,
                                      &produced);
      if (r == CHUNKED_ERROR) f->broken = true;
      if (r == CHUNKED_DONE) {
        f->complete = true;
        if (consumed < len) f->server_keep = false;
      }
      return f->decode ? produced : consumed;
    }
    case BODY_CLOSE:
      return len;
    default:
      if (len) f->server_keep = false;
      return 0;
  }
}

}  // namespace

size_t TakeBody(BodyFraming* f, char* data, size_t len) { return Advance(f, data, len, data); }

void TakeBodyInto(BodyFraming* f, const char* data, size_t len, std::string* sink) {
  if (f->kind == BODY_CHUNKED && f->decode) {
    size_t old = sink->size();
    sink->resize(old + len);
    sink->resize(old + Advance(f, data, len, sink->data() + old));
    return;
  }
  sink->append(data, Advance(f, data, len, nullptr));
}

void EndOfServerStream(BodyFraming* f, bool eof) {
  if (f->complete) return;
  if (eof && f->kind == BODY_CLOSE) f->complete = true;
  else f->broken = true;
  f->server_keep = false;
}
