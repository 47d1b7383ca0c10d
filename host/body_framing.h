// Framing of a response body as it arrives from the server: which of the bytes read belong to
// the body, what goes on to the client, and whether the server connection can serve again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/chunked.h"
#include "host/http_message.h"

struct BodyFraming {
  BodyKind kind;
  uint64_t remaining;  // BODY_LENGTH: body bytes still to come
  bool decode;         // BODY_CHUNKED: the client gets the decoded body, else the chunks as they came
  ChunkedDecoder decoder;
  bool complete;       // the whole body is through
  bool broken;         // the server cut the body short, went silent, or broke the chunk framing
  bool server_keep;    // the server connection may serve the next request
};

void StartBodyFraming(BodyFraming* f, BodyKind kind, uint64_t length, bool decode, bool server_keep);

// Takes len bytes read from the server at data. Returns how many bytes from data on go to the
// client (a decoded chunked body is decoded in place); bytes beyond the body are dropped and
// make the server connection unusable. data may be NULL for a Content-Length or close-delimited
// body whose bytes went on by another way (only counted then).
size_t TakeBody(BodyFraming* f, char* data, size_t len);

// The same for bytes that stay where they are: what goes to the client is appended to sink.
void TakeBodyInto(BodyFraming* f, const char* data, size_t len, std::string* sink);

// The server's end of stream (a read that returned 0) or a failed read.
void EndOfServerStream(BodyFraming* f, bool eof);
