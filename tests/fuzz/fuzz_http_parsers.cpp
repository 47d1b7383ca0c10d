// vendrel-proxy's message parsers on arbitrary bytes, as a client and as a server would send
// them: the head's end, request and response heads, targets, body framing, base64 and the
// chunked decoder. The decoder is also checked against itself: fed in the pieces the input's
// first byte chooses, in place, it must give what it gives for the whole input at once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/chunked.h"
#include "host/http_message.h"

namespace {

struct Decoded {
  ChunkedResult result;
  size_t consumed;
  std::string body;
};

// Decodes in pieces of the given size (0: all at once), each piece decoded in place.
Decoded DecodeInPieces(const char* data, size_t size, size_t piece) {
  ChunkedDecoder d;
  ChunkedStart(&d);
  Decoded out{CHUNKED_MORE, 0, ""};
  std::string buf(data, size);
  size_t at = 0;
  while (at < size) {
    const size_t n = piece == 0 || size - at < piece ? size - at : piece;
    char* in = buf.data() + at;
    size_t consumed = 0, produced = 0;
    out.result = ChunkedDecode(&d, in, n, in, &consumed, &produced);
    if (consumed > n || produced > consumed) abort();
    out.body.append(in, produced);
    out.consumed += consumed;
    at += consumed;
    if (out.result != CHUNKED_MORE) break;
    if (consumed < n) abort();  // MORE must take the whole piece
  }
  return out;
}

void Heads(const char* data, size_t size) {
  const size_t end = FindHeadEnd(data, size);
  if (end > size) abort();
  const size_t len = end ? end : size;
  RequestHead request;
  if (ParseRequestHead(data, len, &request)) {
    uint64_t length = 0;
    RequestBodyKind(request.headers, &length);
    TargetUrl url;
    if (request.method == "CONNECT")
      ParseAuthority(request.target, 443, &url);
    else if (ParseAbsoluteHttpUrl(request.target, &url))
      AuthorityText(url, 80);
    FindHeader(request.headers, "host");
    RemoveHeader(&request.headers, "proxy-authorization");
    if (const std::string* auth = FindHeader(request.headers, "authorization")) {
      std::string decoded;
      // Trailing bits past the last byte may be anything, but what is decoded comes back.
      std::string again;
      if (Base64Decode(*auth, &decoded) &&
          (!Base64Decode(Base64Encode(decoded), &again) || again != decoded))
        abort();
    }
  }
  ResponseHead response;
  if (ParseResponseHead(data, len, &response)) {
    uint64_t length = 0;
    for (const char* method : {"GET", "HEAD", "CONNECT"})
      ResponseBodyKind(method, response.status, response.headers, &length);
    if (const std::string* te = FindHeader(response.headers, "transfer-encoding"))
      HasToken(*te, "chunked");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  const char* data = reinterpret_cast<const char*>(raw);
  Heads(data, size);
  if (size == 0) return 0;
  const size_t piece = raw[0] % 17;
  const Decoded whole = DecodeInPieces(data + 1, size - 1, 0);
  const Decoded pieces = DecodeInPieces(data + 1, size - 1, piece == 0 ? 1 : piece);
  // An error may be found at another point in pieces, but what is decoded never differs.
  if (whole.result != CHUNKED_ERROR && pieces.result != CHUNKED_ERROR &&
      (whole.result != pieces.result || whole.body != pieces.body || whole.consumed != pieces.consumed))
    abort();
  if (whole.result == CHUNKED_ERROR && pieces.result == CHUNKED_DONE) abort();
  if (pieces.result == CHUNKED_ERROR && whole.result == CHUNKED_DONE) abort();
  return 0;
}
