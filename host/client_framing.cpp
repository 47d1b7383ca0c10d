#include "host/client_framing.h"

#include <cstdio>

#include "host/http_message.h"

namespace {

// A head larger than this is no response head the proxy would have written: it goes as it is.
constexpr size_t kHeadLimit = 256 * 1024;

bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

void StartClientFraming(ClientFraming* f, bool chunk_allowed) {
  f->phase = chunk_allowed ? ClientFramingPhase::kHead : ClientFramingPhase::kPlain;
  f->head.clear();
}

size_t TakeClientHead(ClientFraming* f, const char* data, size_t len) {
  size_t had = f->head.size();
  // A head whole in data is copied alone, without the body bytes behind it.
  size_t head_len = had == 0 ? FindHeadEnd(data, len) : 0;
  if (head_len != 0) {
    f->head.assign(data, head_len);
  } else {
    f->head.append(data, len);
    head_len = FindHeadEnd(f->head.data(), f->head.size());
    if (head_len == 0) {
      if (f->head.size() <= kHeadLimit) return len;
      f->phase = ClientFramingPhase::kPlain;
      return len;
    }
    f->head.resize(head_len);
  }
  size_t taken = head_len - had;
  int status;
  bool self_framed;
  f->phase = ClientFramingPhase::kPlain;
  if (!ScanResponseFraming(f->head.data(), head_len, &status, &self_framed) ||
      !StatusHasBody(status) || self_framed)
    return taken;
  // The field goes before the empty line that ends the head ("\r\n" or a bare "\n").
  size_t at = head_len - (head_len >= 2 && f->head[head_len - 2] == '\r' ? 2 : 1);
  f->head.insert(at, "Transfer-Encoding: chunked\r\n");
  // Clients read no chunks in an HTTP/1.0 answer: it goes out with the proxy's own version.
  if (f->head.compare(0, 9, "HTTP/1.0 ") == 0) f->head[7] = '1';
  f->phase = ClientFramingPhase::kChunked;
  return taken;
}

std::string ChunkSizeLine(size_t len) {
  char line[32];
  snprintf(line, sizeof line, "%zx\r\n", len);
  return line;
}
