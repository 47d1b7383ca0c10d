/*
 * Reads ICAP/1.0 request heads, their Encapsulated lists and chunked bodies, and writes answer
 * heads and chunks. A request head is turned into an HTTP/1.0 one and passed to ParseRequestHead,
 * which checks the header syntax. The Encapsulated value then tells which sections follow and
 * where the body starts. The body goes through FeedIcapChunks, which keeps its progress in the
 * caller's IcapChunks, so the input may be cut anywhere.
 */
#include "host/icap_message.h"

#include <cstring>

namespace {

constexpr size_t kMaxSizeLine = 1024;

// Accepts digits only, so a sign or an inner blank fails. With at most 18 digits the value stays
// below 10^18, which fits 64 bits, so the loop needs no overflow check. *value is written only on
// success.
bool ParseDecimal(std::string_view text, uint64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

IcapMethod MethodOf(std::string_view m) {
  if (m == "OPTIONS") return IcapMethod::kOptions;
  if (m == "REQMOD") return IcapMethod::kReqmod;
  if (m == "RESPMOD") return IcapMethod::kRespmod;
  return IcapMethod::kOther;
}

// The service of "icap://authority/service?query" ("" when the URI is not of that form).
bool ServiceOf(std::string_view uri, std::string* service) {
  constexpr std::string_view kScheme = "icap://";
  if (uri.size() <= kScheme.size() || !EqualsNoCase(uri.substr(0, kScheme.size()), kScheme)) return false;
  uri.remove_prefix(kScheme.size());
  size_t slash = uri.find('/');
  if (slash == 0) return false;  // no authority
  // An authority without a path is accepted with an empty service; it is up to the caller to
  // refuse that name.
  if (slash == std::string_view::npos) {
    service->clear();
    return true;
  }
  std::string_view path = uri.substr(slash + 1);
  size_t query = path.find('?');
  if (query != std::string_view::npos) path = path.substr(0, query);
  service->assign(path);
  return true;
}

// The Hex digits of a size line before its extensions, and whether an extension is "ieof".
bool ParseSizeLine(std::string_view line, uint64_t* size, bool* ieof) {
  size_t semi = line.find(';');
  std::string_view digits = TrimBlanks(line.substr(0, semi));
  // 15 hexadecimal digits make at most 60 bits, so v cannot overflow. Leading zeros count towards
  // the limit.
  if (digits.empty() || digits.size() > 15) return false;
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  *size = v;
  *ieof = false;
  // next is relative to rest, hence semi + 1 + next: in "0;a;ieof" semi goes from 1 to 3. An
  // extension without a value leaves eq at npos, and substr then takes it whole.
  while (semi != std::string_view::npos) {
    std::string_view rest = line.substr(semi + 1);
    size_t next = rest.find(';');
    std::string_view ext = TrimBlanks(rest.substr(0, next));
    size_t eq = ext.find('=');
    if (TrimBlanks(ext.substr(0, eq)) == "ieof") *ieof = true;
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return true;
}

}  // namespace

bool ParseIcapHead(const char* data, size_t len, IcapHead* head) {
  std::string_view text(data, len);
  size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view line = text.substr(0, eol);
  constexpr std::string_view kVersion = " ICAP/1.0";
  if (line.size() <= kVersion.size() || line.substr(line.size() - kVersion.size()) != kVersion)
    return false;
  // The line is an HTTP request line but for its version: HTTP's head grammar reads the rest.
  std::string copy(text);
  // Both versions are 8 characters long, so the rest of the head keeps its place. The size check
  // above ensures that eol is large enough for the subtraction.
  copy.replace(eol - 8, 8, "HTTP/1.0");
  RequestHead parsed;
  if (!ParseRequestHead(copy.data(), copy.size(), &parsed)) return false;
  // *head is written only from here on, and ServiceOf stores nothing when it fails, so a refused
  // head leaves it unchanged.
  if (!ServiceOf(parsed.target, &head->service)) return false;
  head->method_text = parsed.method;
  head->method = MethodOf(parsed.method);
  head->headers = std::move(parsed.headers);
  return true;
}

bool ParseEncapsulated(std::string_view value, IcapMethod method, IcapSections* s) {
  *s = IcapSections();
  // Rank of each entity: headers before the body, request before response.
  int last_rank = -1;
  uint64_t last_offset = 0;
  bool body_seen = false;
  size_t start = 0;
  // The <= lets a trailing comma produce one last empty item, which is refused for having no "=",
  // as is an empty value.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string_view item = TrimBlanks(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || body_seen) return false;
    std::string_view name = TrimBlanks(item.substr(0, eq));
    uint64_t offset;
    if (!ParseDecimal(TrimBlanks(item.substr(eq + 1)), &offset)) return false;
    int rank;
    if (name == "req-hdr") rank = 0;
    else if (name == "res-hdr") rank = 1;
    else if (name == "req-body" || name == "res-body" || name == "null-body" || name == "opt-body") rank = 2;
    else return false;
    // A header section must outrank the one before it, which rules out repeats and a wrong order;
    // anything after a body mark is stopped by body_seen above.
    if (rank <= last_rank && rank < 2) return false;
    // The first offset must be 0 and later ones must rise: 0, 137, 296 passes, while 0, 0, 9
    // fails. No head section can therefore be empty.
    if (last_rank < 0 ? offset != 0 : offset <= last_offset) return false;
    last_rank = rank;
    last_offset = offset;
    if (rank == 0) s->has_req_hdr = true, s->req_hdr = offset;
    if (rank == 1) s->has_res_hdr = true, s->res_hdr = offset;
    if (rank == 2) {
      body_seen = true;
      s->body_at = offset;
      if (name == "req-body") s->body = IcapSections::kReqBody;
      else if (name == "res-body") s->body = IcapSections::kResBody;
      else if (name == "opt-body") s->body = IcapSections::kOptBody;
      else s->body = IcapSections::kNullBody;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!body_seen) return false;
  switch (method) {
    case IcapMethod::kOptions:
      return !s->has_req_hdr && !s->has_res_hdr &&
             (s->body == IcapSections::kNullBody || s->body == IcapSections::kOptBody);
    case IcapMethod::kReqmod:
      return s->has_req_hdr && !s->has_res_hdr &&
             (s->body == IcapSections::kNullBody || s->body == IcapSections::kReqBody);
    case IcapMethod::kRespmod:
      return s->has_res_hdr && (s->body == IcapSections::kNullBody || s->body == IcapSections::kResBody);
    case IcapMethod::kOther:
      return false;
  }
  return false;
}

// Runs until the input is used up or the state is kDone or kBad. Those two states take no more
// bytes, so another body needs a fresh IcapChunks. Data is appended to *out as it comes, so some
// may already be there when kBad follows.
size_t FeedIcapChunks(IcapChunks* c, const char* in, size_t len, std::string* out) {
  size_t at = 0;
  while (at < len && c->state != IcapChunks::kDone && c->state != IcapChunks::kBad) {
    switch (c->state) {
      case IcapChunks::kSize: {
        const char* nl = static_cast<const char*>(memchr(in + at, '\n', len - at));
        size_t take = nl ? static_cast<size_t>(nl - (in + at)) + 1 : len - at;
        c->line.append(in + at, take);
        at += take;
        // Checked before asking whether the line has ended, so a line without an end cannot keep
        // growing over many calls.
        if (c->line.size() > kMaxSizeLine) {
          c->state = IcapChunks::kBad;
          break;
        }
        if (!nl) break;
        if (c->line.size() < 2 || c->line[c->line.size() - 2] != '\r') {
          c->state = IcapChunks::kBad;
          break;
        }
        // This view points into c->line, so it must be parsed before the clear below.
        std::string_view line(c->line.data(), c->line.size() - 2);
        bool ieof;
        if (!ParseSizeLine(line, &c->left, &ieof)) {
          c->state = IcapChunks::kBad;
          break;
        }
        c->line.clear();
        // The ieof mark is kept only from the last chunk; on a data chunk it has no effect.
        if (c->left == 0) {
          c->ieof = ieof;
          c->state = IcapChunks::kLastEnd;
        } else {
          c->state = IcapChunks::kData;
        }
        break;
      }
      case IcapChunks::kData: {
        // Takes the smaller of the input at hand and left; comparing first keeps the cast to
        // size_t from cutting a large left.
        size_t take = len - at < c->left ? len - at : static_cast<size_t>(c->left);
        out->append(in + at, take);
        at += take;
        c->left -= take;
        if (c->left == 0) c->state = IcapChunks::kDataEnd;
        break;
      }
      case IcapChunks::kDataEnd:
      case IcapChunks::kLastEnd: {
        // CR LF after a chunk's data; after the last chunk, the empty line (no trailers are
        // part of an ICAP body).
        c->line.push_back(in[at++]);
        if (c->line.size() < 2) break;
        if (c->line != "\r\n") {
          c->state = IcapChunks::kBad;
          break;
        }
        c->line.clear();
        c->state = c->state == IcapChunks::kDataEnd ? IcapChunks::kSize : IcapChunks::kDone;
        break;
      }
      default:
        break;
    }
  }
  return at;
}

const char* IcapReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "ICAP Service Not Found";
    case 405: return "Method Not Allowed For Service";
    case 408: return "Request Timeout";
    case 500: return "Server Error";
    case 501: return "Method Not Implemented";
    case 503: return "Service Overloaded";
    case 505: return "ICAP Version Not Supported";
  }
  return "Error";
}

std::string IcapAnswerHead(int status, const std::string& istag, const std::string& extra) {
  std::string h = "ICAP/1.0 " + std::to_string(status) + " " + IcapReason(status) + "\r\n";
  h += "Server: vendrel-proxy\r\n";
  h += "ISTag: \"" + istag + "\"\r\n";
  h += extra;
  h += "\r\n";
  return h;
}

void AppendIcapChunk(std::string_view data, std::string* out) {
  // An empty chunk would be written with size 0, which marks the end of the body.
  if (data.empty()) return;
  char size[24];
  snprintf(size, sizeof size, "%zx\r\n", data.size());
  *out += size;
  out->append(data.data(), data.size());
  *out += "\r\n";
}

// "hello" becomes 5, hello, 0 and an empty line, each ending in CR LF; an empty body becomes just
// the last chunk.
void AppendIcapChunked(std::string_view body, std::string* out) {
  AppendIcapChunk(body, out);
  *out += "0\r\n\r\n";
}
