/*
 * Reads JSON text into a tree of JsonValue by recursive descent, and writes the string literals
 * and base64 that requests need. ParseJson puts a Reader over the text; its Value method calls
 * itself for nested values and moves one shared cursor forward. Failure is a plain false passed up
 * through the calls, so a refused text may leave a partly filled tree. Numbers stay as text until
 * Int converts them.
 */
#include "array/etcd_json.h"

#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Bounds the recursion, and with it the stack a reply can use. The outermost value has depth 0, so
// 65 nested arrays are read and a 66th is refused.
constexpr int kDepthLimit = 64;

// A cursor over text it does not own: s must outlive the reader. Each method starts at the cursor
// and leaves it just behind what it accepted.
struct Reader {
  const std::string& s;
  size_t at = 0;

  void Blanks() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\r' || s[at] == '\n')) ++at;
  }
  // Moves the cursor only on a match, so the caller can try one word after another. Text that ends
  // too early, such as "tru", simply does not match.
  bool Word(const char* w) {
    const size_t n = strlen(w);
    if (s.compare(at, n, w) != 0) return false;
    at += n;
    return true;
  }
  // Writes a code point in one to four bytes. U+00E9 takes the second branch: 0xC0 | 3 and 0x80 |
  // 0x29 give C3 A9.
  static void AppendUtf8(std::string* out, uint32_t c) {
    if (c < 0x80) {
      *out += static_cast<char>(c);
    } else if (c < 0x800) {
      *out += static_cast<char>(0xC0 | (c >> 6));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out += static_cast<char>(0xE0 | (c >> 12));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (c >> 18));
      *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  bool Hex4(uint32_t* c) {
    if (at + 4 > s.size()) return false;
    char* end = nullptr;
    const std::string digits = s.substr(at, 4);
    *c = static_cast<uint32_t>(strtoul(digits.c_str(), &end, 16));
    if (end != digits.c_str() + 4) return false;
    at += 4;
    return true;
  }
  // Appends to out, so callers pass an empty string. Bytes outside escapes are copied unchanged,
  // which keeps UTF-8 text intact.
  bool String(std::string* out) {
    if (at >= s.size() || s[at] != '"') return false;
    ++at;
    while (at < s.size()) {
      const char c = s[at++];
      if (c == '"') return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at >= s.size()) return false;
      const char e = s[at++];
      switch (e) {
        case '"': case '\\': case '/': *out += e; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          uint32_t code;
          if (!Hex4(&code)) return false;
          if (code >= 0xD800 && code < 0xDC00 && Word("\\u")) {
            uint32_t low;
            if (!Hex4(&low)) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, code);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // Expects a fresh v, because members, items and text are added to and not cleared first.
  bool Value(JsonValue* v, int depth) {
    if (depth > kDepthLimit) return false;
    Blanks();
    if (at >= s.size()) return false;
    const char c = s[at];
    if (c == '{') {
      v->kind = JsonValue::Kind::kObject;
      ++at;
      Blanks();
      if (at < s.size() && s[at] == '}') return ++at, true;
      for (;;) {
        Blanks();
        std::string name;
        if (!String(&name)) return false;
        Blanks();
        if (at >= s.size() || s[at++] != ':') return false;
        // The member is stored first and its value parsed in place. The recursion grows only the
        // child's own lists, so the pointer to it stays valid. Repeated names are all kept.
        v->members.emplace_back(std::move(name), JsonValue{});
        if (!Value(&v->members.back().second, depth + 1)) return false;
        Blanks();
        if (at >= s.size()) return false;
        if (s[at] == ',') { ++at; continue; }
        if (s[at] == '}') return ++at, true;
        return false;
      }
    }
    if (c == '[') {
      v->kind = JsonValue::Kind::kArray;
      ++at;
      Blanks();
      if (at < s.size() && s[at] == ']') return ++at, true;
      for (;;) {
        v->items.emplace_back();
        // After a comma another value is required, so "[1,]" fails here: ']' starts no value.
        if (!Value(&v->items.back(), depth + 1)) return false;
        Blanks();
        if (at >= s.size()) return false;
        if (s[at] == ',') { ++at; continue; }
        if (s[at] == ']') return ++at, true;
        return false;
      }
    }
    if (c == '"') {
      v->kind = JsonValue::Kind::kString;
      return String(&v->text);
    }
    if (Word("true")) { v->kind = JsonValue::Kind::kBool; v->text = "true"; return true; }
    if (Word("false")) { v->kind = JsonValue::Kind::kBool; v->text = "false"; return true; }
    if (Word("null")) { v->kind = JsonValue::Kind::kNull; return true; }
    const size_t from = at;
    while (at < s.size() && (isdigit(static_cast<unsigned char>(s[at])) || strchr("+-.eE", s[at]) != nullptr)) ++at;
    if (at == from) return false;
    v->kind = JsonValue::Kind::kNumber;
    // Kept as text, so a 64-bit integer is not rounded through a double.
    v->text = s.substr(from, at - from);
    return true;
  }
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// The first member of that name wins. A missing one yields an empty value that can be indexed
// again, so v["a"]["b"] needs no check in between.
const JsonValue& JsonValue::operator[](const char* name) const {
  static const JsonValue kNone;
  for (const auto& m : members)
    if (m.first == name) return m.second;
  return kNone;
}

// Reads the leading integer only: "-3.5e2" gives -3. Text without digits gives 0, and a number out
// of range gives the nearest limit.
int64_t JsonValue::Int() const {
  if (kind != Kind::kNumber && kind != Kind::kString) return 0;
  return strtoll(text.c_str(), nullptr, 10);
}

bool ParseJson(const std::string& text, JsonValue* out) {
  Reader r{text};
  *out = JsonValue{};
  if (!r.Value(out, 0)) return false;
  r.Blanks();
  // Anything but blanks after the value refuses the text, as in {"a":1} x.
  return r.at == text.size();
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // As a signed char, a UTF-8 byte would be negative and be taken for a control character below.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Base64Encode(const std::string& bytes) {
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over. For a lone 'a' (0x61) n is 0x610000, its top sextets are 24
  // and 16, and the output is "YQ==".
  if (i < bytes.size()) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool Base64Decode(const std::string& text, std::string* bytes) {
  bytes->clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (const char c : text) {
    if (c == '=') {
      ++pad;
      continue;
    }
    // Padding may stand only at the end.
    if (pad != 0) return false;
    const char* at = strchr(kAlphabet, c);
    // strchr also finds the terminating zero of the alphabet, so a zero byte needs its own test.
    if (c == '\0' || at == nullptr) return false;
    acc = (acc << 6) | static_cast<uint32_t>(at - kAlphabet);
    bits += 6;
    // At most one byte becomes complete per character; the bits below it wait in acc for the next
    // one.
    if (bits >= 8) {
      bits -= 8;
      *bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return pad <= 2 && (text.size() % 4 == 0);
}
