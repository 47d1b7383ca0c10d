#include "common/markup_escape.h"

#include <cstring>

namespace {

constexpr char kReplacementRef[] = "&#xFFFD;";
constexpr char kReplacementJs[] = "\\uFFFD";
constexpr char kNeutralLink[] = "#";

// The length of the valid UTF-8 sequence at text[0], or 0 when text does not start with one
// (a stray continuation byte, an overlong form, a surrogate, a value above U+10FFFF, a cut).
size_t Utf8Sequence(std::string_view text) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = at(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
  else return 0;
  if (text.size() < n || at(1) < low || at(1) > high) return 0;
  for (size_t i = 2; i < n; ++i)
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  return n;
}

// One unit of input (a byte or a UTF-8 sequence) and what it is written as.
struct Unit {
  size_t consumed;
  const char* piece;  // the bytes written: an escape, or the input itself
  size_t length;
};

const char* MarkupEntity(unsigned char c, bool attribute) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    case '\t': return attribute ? "&#9;" : nullptr;
    case '\n': return attribute ? "&#10;" : nullptr;
    case '\r': return attribute ? "&#13;" : nullptr;
    default: return nullptr;
  }
}

// Characters a script string writes as \xHH: those that end a string, a block or a section.
bool JsEscaped(unsigned char c) {
  return c < 0x20 || c == 0x7F || strchr("\"'`\\<>&/", c) != nullptr;
}

Unit NextUnit(Markup context, std::string_view text, char (&scratch)[8]) {
  const unsigned char c = static_cast<unsigned char>(text[0]);
  const size_t sequence = Utf8Sequence(text);
  const bool js = context == Markup::kJsString;
  if (sequence == 0) return {1, js ? kReplacementJs : kReplacementRef, js ? 6u : 8u};
  if (js) {
    if (sequence == 3 && c == 0xE2 && static_cast<unsigned char>(text[1]) == 0x80 &&
        (static_cast<unsigned char>(text[2]) == 0xA8 || static_cast<unsigned char>(text[2]) == 0xA9))
      return {3, static_cast<unsigned char>(text[2]) == 0xA8 ? "\\u2028" : "\\u2029", 6};
    if (sequence == 1 && JsEscaped(c)) {
      static const char kHex[] = "0123456789ABCDEF";
      scratch[0] = '\\', scratch[1] = 'x', scratch[2] = kHex[c >> 4], scratch[3] = kHex[c & 15];
      return {1, scratch, 4};
    }
    return {sequence, text.data(), sequence};
  }
  if (sequence == 1) {
    if (const char* entity = MarkupEntity(c, context != Markup::kHtmlText))
      return {1, entity, strlen(entity)};
    // Controls XML does not allow, and NUL, which HTML parsers drop or replace.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return {1, kReplacementRef, 8};
  }
  return {sequence, text.data(), sequence};
}

// A link that may not stand is replaced as a whole; the rest is written as an attribute.
std::string_view Source(Markup* context, std::string_view text) {
  if (*context != Markup::kUrlAttribute) return text;
  *context = Markup::kHtmlAttribute;
  return LinkSchemeAllowed(text) ? text : std::string_view(kNeutralLink);
}

template <typename Sink>
void Walk(Markup context, std::string_view text, Sink sink) {
  text = Source(&context, text);
  char scratch[8];
  while (!text.empty()) {
    const Unit u = NextUnit(context, text, scratch);
    if (!sink(u.piece, u.length)) return;
    text.remove_prefix(u.consumed);
  }
}

}  // namespace

bool LinkSchemeAllowed(std::string_view url) {
  std::string scheme;
  bool started = false;
  for (const char ch : url) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!started && c <= 0x20) continue;  // leading blanks and controls
    started = true;
    if (c == '\t' || c == '\n' || c == '\r') continue;  // dropped anywhere by URL parsers
    if (c == ':') break;
    if (c == '/' || c == '?' || c == '#') return true;  // a path, query or fragment: relative
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  // No colon before the first "/", "?" or "#": relative. A first character that is not a letter
  // cannot start a scheme either ("8r8f898URLRhost:1" is a relative path).
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  if (scheme.empty()) return false;  // ":x" or a blank scheme: no browser reads it as relative
  if (!(scheme[0] >= 'a' && scheme[0] <= 'z')) return true;
  for (const char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return true;  // not a scheme: the colon is part of a relative path
  return scheme == "http" || scheme == "https";
}

size_t EscapedLength(Markup context, std::string_view text) {
  size_t n = 0;
  Walk(context, text, [&](const char*, size_t length) {
    n += length;
    return true;
  });
  return n;
}

void AppendEscaped(std::string* out, Markup context, std::string_view text) {
  out->reserve(out->size() + EscapedLength(context, text));
  Walk(context, text, [&](const char* piece, size_t length) {
    out->append(piece, length);
    return true;
  });
}

std::string Escaped(Markup context, std::string_view text) {
  std::string out;
  AppendEscaped(&out, context, text);
  return out;
}

size_t EscapeInto(Markup context, std::string_view text, char* out, size_t size, bool* whole) {
  size_t at = 0;
  bool all = true;
  if (size > 0) {
    Walk(context, text, [&](const char* piece, size_t length) {
      if (at + length + 1 > size) return all = false;
      memcpy(out + at, piece, length);
      at += length;
      return true;
    });
    out[at] = '\0';
  } else {
    all = text.empty();
  }
  if (whole != nullptr) *whole = all;
  return at;
}
