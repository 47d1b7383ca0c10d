#include "host/http_message.h"

#include <cctype>
#include <cstring>

namespace {

// The token characters of HTTP, as a table: looked up for every byte of every field name.
struct TokenTable {
  bool is[256] = {};
  constexpr TokenTable() {
    for (int c = '0'; c <= '9'; ++c) is[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) is[c] = is[c - 32] = true;
    for (const char* p = "!#$%&'*+-.^_`|~"; *p; ++p) is[static_cast<unsigned char>(*p)] = true;
  }
};
constexpr TokenTable kToken;

bool IsTokenChar(unsigned char c) { return kToken.is[c]; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits the head into lines (without CR LF); false when a line holds a bare CR or NUL.
bool NextLine(std::string_view* rest, std::string_view* line) {
  size_t lf = rest->find('\n');
  if (lf == std::string_view::npos) return false;
  std::string_view l = rest->substr(0, lf);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.find('\r') != std::string_view::npos || l.find('\0') != std::string_view::npos) return false;
  *line = l;
  rest->remove_prefix(lf + 1);
  return true;
}

// Calls field(name, value) for each field line of a head's rest; false when a line breaks the
// grammar or the empty line that ends the head is missing.
template <typename Field>
bool WalkHeaderLines(std::string_view rest, Field&& field) {
  std::string_view line;
  while (NextLine(&rest, &line)) {
    if (line.empty()) return true;
    // A line starting with white space continues the previous one (obsolete folding): refused.
    if (line.front() == ' ' || line.front() == '\t') return false;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
    std::string_view value = Trim(line.substr(colon + 1));
    for (char c : value)
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;
    field(name, value);
  }
  return false;
}

// Fills headers, reusing the strings it already holds (a connection parses one head after another).
bool ParseHeaderLines(std::string_view rest, HttpHeaders* headers) {
  if (headers->capacity() < 16) headers->reserve(16);
  size_t n = 0;
  bool ok = WalkHeaderLines(rest, [&](std::string_view name, std::string_view value) {
    if (n == headers->size()) headers->emplace_back();
    (*headers)[n].name.assign(name);
    (*headers)[n].value.assign(value);
    ++n;
  });
  headers->resize(n);
  return ok;
}

bool ParseVersion(std::string_view v, int* minor) {
  if (v.size() != 8 || v.substr(0, 7) != "HTTP/1." || v[7] < '0' || v[7] > '9') return false;
  *minor = v[7] - '0';
  return true;
}

bool ParseDecimal(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *out = v;
  return true;
}

// Content-Length values (possibly several headers, possibly "n, n"): all equal, or invalid.
int ContentLength(const HttpHeaders& headers, uint64_t* length) {
  bool seen = false;
  uint64_t value = 0;
  for (const HttpHeader& h : headers) {
    if (!EqualsNoCase(h.name, "Content-Length")) continue;
    std::string_view rest = h.value;
    while (true) {
      size_t comma = rest.find(',');
      uint64_t v;
      if (!ParseDecimal(Trim(rest.substr(0, comma)), &v)) return -1;
      if (seen && v != value) return -1;
      seen = true;
      value = v;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  *length = value;
  return seen ? 1 : 0;
}

// The last transfer coding named by the Transfer-Encoding headers ("" when none).
bool LastCoding(const HttpHeaders& headers, std::string* last, bool* other = nullptr) {
  bool any = false;
  last->clear();
  if (other) *other = false;
  for (const HttpHeader& h : headers) {
    if (!EqualsNoCase(h.name, "Transfer-Encoding")) continue;
    any = true;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = Trim(rest.substr(0, comma));
      size_t semi = item.find(';');
      item = Trim(item.substr(0, semi));
      if (!item.empty()) {
        if (other && !last->empty()) *other = true;  // a coding before another one
        *last = std::string(item);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return any;
}

bool ParseHostPort(std::string_view authority, uint16_t default_port, TargetUrl* url) {
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  std::string_view port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    for (char c : host)
      if (!(isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
  } else {
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty()) return false;
    for (char c : host) {
      unsigned char u = static_cast<unsigned char>(c);
      if (!(isalnum(u) || c == '-' || c == '.' || c == '_')) return false;
    }
  }
  uint64_t p = default_port;
  if (!port.empty() || (authority.back() == ':')) {
    if (!ParseDecimal(port, &p) || p == 0 || p > 65535) return false;
  }
  url->host.assign(host.begin(), host.end());
  for (char& c : url->host) c = Lower(c);
  url->port = static_cast<uint16_t>(p);
  return true;
}

// The status line of a response; rest is left at the field lines.
bool ParseStatusLine(std::string_view* rest, int* minor, int* status, std::string_view* reason) {
  std::string_view line;
  if (!NextLine(rest, &line)) return false;
  if (line.size() < 12 || !ParseVersion(line.substr(0, 8), minor) || line[8] != ' ') return false;
  uint64_t code;
  if (!ParseDecimal(line.substr(9, 3), &code) || code < 100 || code > 999) return false;
  if (line.size() > 12 && line[12] != ' ') return false;
  *status = static_cast<int>(code);
  *reason = line.size() > 13 ? line.substr(13) : std::string_view();
  return true;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

size_t FindHeadEnd(const char* data, size_t len) {
  for (const char* lf = static_cast<const char*>(memchr(data, '\n', len)); lf != nullptr;
       lf = static_cast<const char*>(memchr(lf + 1, '\n', len - static_cast<size_t>(lf + 1 - data)))) {
    size_t i = static_cast<size_t>(lf - data);
    if (i + 1 < len && data[i + 1] == '\n') return i + 2;
    if (i + 2 < len && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return 0;
}

bool ParseRequestHead(const char* data, size_t len, RequestHead* head) {
  std::string_view rest(data, len);
  std::string_view line;
  // Empty lines before a request line are tolerated (some clients send CR LF after a body).
  do {
    if (!NextLine(&rest, &line)) return false;
  } while (line.empty());
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  for (char c : method)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  if (!ParseVersion(version, &head->minor)) return false;
  head->method.assign(method);
  head->target.assign(target);
  return ParseHeaderLines(rest, &head->headers);
}

bool ParseResponseHead(const char* data, size_t len, ResponseHead* head) {
  std::string_view rest(data, len);
  std::string_view reason;
  if (!ParseStatusLine(&rest, &head->minor, &head->status, &reason)) return false;
  head->reason.assign(reason);
  return ParseHeaderLines(rest, &head->headers);
}

bool ScanResponseFraming(const char* data, size_t len, int* status, bool* self_framed) {
  std::string_view rest(data, len);
  std::string_view reason;
  int minor;
  if (!ParseStatusLine(&rest, &minor, status, &reason)) return false;
  bool framed = false;
  bool ok = WalkHeaderLines(rest, [&](std::string_view name, std::string_view) {
    if (EqualsNoCase(name, "Content-Length") || EqualsNoCase(name, "Transfer-Encoding")) framed = true;
  });
  *self_framed = framed;
  return ok;
}

const std::string* FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const HttpHeader& h : headers)
    if (EqualsNoCase(h.name, name)) return &h.value;
  return nullptr;
}

int RemoveHeader(HttpHeaders* headers, std::string_view name) {
  int removed = 0;
  for (size_t i = 0; i < headers->size();) {
    if (EqualsNoCase((*headers)[i].name, name)) {
      headers->erase(headers->begin() + static_cast<long>(i));
      ++removed;
    } else {
      ++i;
    }
  }
  return removed;
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualsNoCase(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool ParseAbsoluteHttpUrl(std::string_view target, TargetUrl* url) {
  if (target.size() < 8 || !EqualsNoCase(target.substr(0, 7), "http://")) return false;
  std::string_view rest = target.substr(7);
  size_t end = rest.find_first_of("/?#");
  if (!ParseHostPort(rest.substr(0, end), 80, url)) return false;
  if (end == std::string_view::npos) {
    url->path = "/";
  } else {
    std::string_view path = rest.substr(end);
    size_t hash = path.find('#');
    path = path.substr(0, hash);
    url->path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  }
  return true;
}

bool ParseAuthority(std::string_view authority, uint16_t default_port, TargetUrl* url) {
  if (!ParseHostPort(authority, default_port, url)) return false;
  url->path.clear();
  return true;
}

std::string AuthorityText(const TargetUrl& url, uint16_t default_port) {
  std::string text = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != default_port) text += ":" + std::to_string(url.port);
  return text;
}

BodyKind RequestBodyKind(const HttpHeaders& headers, uint64_t* length) {
  std::string last;
  int cl = ContentLength(headers, length);
  if (LastCoding(headers, &last)) {
    if (cl != 0 || !EqualsNoCase(last, "chunked")) return BODY_INVALID;
    return BODY_CHUNKED;
  }
  if (cl < 0) return BODY_INVALID;
  if (cl == 0 || *length == 0) return BODY_NONE;
  return BODY_LENGTH;
}

BodyKind ResponseBodyKind(std::string_view method, int status, const HttpHeaders& headers,
                          uint64_t* length) {
  *length = 0;
  if (EqualsNoCase(method, "HEAD") || status < 200 || status == 204 || status == 304)
    return BODY_NONE;
  std::string last;
  // A transfer coding other than chunked is taken by no client, and one under the chunked
  // framing would be hidden from the filters by its decoding: such a response is not relayed.
  bool other = false;
  if (LastCoding(headers, &last, &other))
    return EqualsNoCase(last, "chunked") && !other ? BODY_CHUNKED : BODY_INVALID;
  int cl = ContentLength(headers, length);
  if (cl < 0) return BODY_INVALID;
  if (cl == 0) return BODY_CLOSE;
  return *length == 0 ? BODY_NONE : BODY_LENGTH;
}

bool Base64Decode(std::string_view in, std::string* out) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out->clear();
  if (in.size() % 4 != 0) return false;
  uint32_t bits = 0;
  int count = 0;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') {
      if (i + 2 < in.size()) return false;
      ++pad;
      continue;
    }
    if (pad) return false;
    const char* p = c ? strchr(kAlphabet, c) : nullptr;
    if (!p) return false;
    bits = (bits << 6) | static_cast<uint32_t>(p - kAlphabet);
    if (++count == 4) {
      out->push_back(static_cast<char>(bits >> 16));
      out->push_back(static_cast<char>(bits >> 8));
      out->push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    out->push_back(static_cast<char>(bits >> 4));
  } else if (count == 3) {
    out->push_back(static_cast<char>(bits >> 10));
    out->push_back(static_cast<char>(bits >> 2));
  } else if (count != 0) {
    return false;
  }
  return true;
}

std::string Base64Encode(std::string_view in) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}
