// Text from outside (URLs, host and user names, header values, findings, rating texts, settings)
// written into markup. The caller names the context; each context has one encoder, and every
// page, data block, refusal page and status window value goes through it. No dependencies, so
// the proxy and the plug-in both link it (library vendrel_escape).
//
// Every encoder reads bytes, not C strings: a NUL, a control character or a byte that is not
// part of valid UTF-8 is written as the replacement character U+FFFD (as a reference in markup,
// as \uFFFD in a script string), never dropped and never passed on raw. Valid UTF-8 passes as it
// is (the pages are UTF-8).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class Markup {
  // Text between tags: & < > " ' as references; CR, LF and TAB stay.
  kHtmlText,
  // A quoted attribute value (either quote): as text, and CR, LF and TAB as references so
  // that the value keeps them.
  kHtmlAttribute,
  // XML text and attribute values: as an HTML attribute; the result is also well-formed XML.
  kXml,
  // The inside of a JavaScript string literal in a script block: every character that could end
  // the string, the block or a CDATA section (" ' ` \ < > & /), the control characters, U+2028
  // and U+2029 as \xHH or \uHHHH escapes. "</script>" and "]]>" cannot appear in the result.
  kJsString,
  // A link (href, src) in a quoted attribute: only http:, https: and relative references are
  // kept, anything else (javascript:, data:, vbscript:, ... however spelt) becomes "#"; the kept
  // link is then written as an attribute value.
  kUrlAttribute,
};

// Bytes the escaped form of text takes.
size_t EscapedLength(Markup context, std::string_view text);
// Appends the escaped form of text to out; the room is reserved once, from EscapedLength.
void AppendEscaped(std::string* out, Markup context, std::string_view text);
std::string Escaped(Markup context, std::string_view text);
// Writes as much of the escaped form of text as fits into out[0..size-1], never cutting a
// reference or escape in the middle, and a terminating NUL when size > 0. Returns the bytes
// written (without the NUL); *whole (when given) tells whether all of text fitted.
size_t EscapeInto(Markup context, std::string_view text, char* out, size_t size,
                  bool* whole = nullptr);

// The length of a text in a fixed field of at most limit bytes (up to its first NUL).
inline std::string_view FieldText(const char* text, size_t limit) {
  size_t n = 0;
  while (text != nullptr && n < limit && text[n] != '\0') ++n;
  return std::string_view(text == nullptr ? "" : text, n);
}

// True when a link may stand in an href as it is: http:, https: or no scheme (relative). Tabs,
// line ends and leading blanks or control characters, which browsers drop before they read the
// scheme, are dropped here too.
bool LinkSchemeAllowed(std::string_view url);
