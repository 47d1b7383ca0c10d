/*
 * Checks that text from outside stays data in each markup context. A table fixes the exact output
 * for chosen inputs, a second test looks for forbidden characters in the output for every byte
 * value, and the rest cover cutting at a buffer's end, long text and fixed-width fields. Escaped,
 * EscapedLength and EscapeInto share one walk over the input, so the table also compares the
 * counted length with the real one.
 */
#include "common/markup_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(MarkupEscape, EachContextWritesOutsideTextAsData) {
  const struct {
    const char* why;
    Markup context;
    // A std::string, so that inputs written with the s suffix keep their NUL bytes instead of
    // ending there.
    std::string text;
    std::string want;
  } cases[] = {
      {"markup characters in text", Markup::kHtmlText, "\"><svg onload=x('1')>&",
       "&quot;&gt;&lt;svg onload=x(&#39;1&#39;)&gt;&amp;"},
      {"line ends stay in text", Markup::kHtmlText, "a\r\nb\tc", "a\r\nb\tc"},
      {"line ends kept as references in an attribute", Markup::kHtmlAttribute, "a\r\nb\tc",
       "a&#13;&#10;b&#9;c"},
      {"both quotes end an attribute", Markup::kHtmlAttribute, "x\" y='z'", "x&quot; y=&#39;z&#39;"},
      {"NUL and controls are replaced, not dropped", Markup::kHtmlText, "a\0b\x01\x1F"s,
       "a&#xFFFD;b&#xFFFD;&#xFFFD;"},
      {"a CDATA end in XML", Markup::kXml, "]]><script>", "]]&gt;&lt;script&gt;"},
      {"controls XML does not allow", Markup::kXml, "\x0B\x0C", "&#xFFFD;&#xFFFD;"},
      {"valid UTF-8 passes", Markup::kHtmlText, "M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80",
       "M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a stray byte, an overlong slash, a cut sequence", Markup::kHtmlText,
       "\xFF\xC0\xAF\xE2\x82", "&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;"},
      {"a surrogate is not UTF-8", Markup::kXml, "\xED\xA0\x80", "&#xFFFD;&#xFFFD;&#xFFFD;"},
      {"a script end in a script string", Markup::kJsString, "</script><!--",
       "\\x3C\\x2Fscript\\x3E\\x3C!--"},
      {"quotes, backslash and template quote", Markup::kJsString, "\"'\\`", "\\x22\\x27\\x5C\\x60"},
      {"line ends, NUL and the separators", Markup::kJsString,
       "\r\n\0\xE2\x80\xA8\xE2\x80\xA9"s, "\\x0D\\x0A\\x00\\u2028\\u2029"},
      {"a CDATA end in a script string", Markup::kJsString, "]]>&", "]]\\x3E\\x26"},
      {"invalid UTF-8 in a script string", Markup::kJsString, "a\x80z", "a\\uFFFDz"},
      {"an http link is kept and escaped", Markup::kUrlAttribute, "http://h/a?b=1&c=\"2\"",
       "http://h/a?b=1&amp;c=&quot;2&quot;"},
      {"a relative link is kept", Markup::kUrlAttribute, "8r8f898URLRhost:80", "8r8f898URLRhost:80"},
      {"javascript: is neutralised", Markup::kUrlAttribute, "javascript:alert(1)", "#"},
      {"however it is spelt", Markup::kUrlAttribute, " \x01JaVa\tScRiPt\n:alert(1)", "#"},
      {"other schemes too", Markup::kUrlAttribute, "data:text/html,<script>", "#"},
      {"and an empty scheme", Markup::kUrlAttribute, ":x", "#"},
  };
  // An invalid sequence is replaced byte by byte: the cut "\xE2\x82" gives two replacements,
  // because E2 consumes one byte and 82 is then a stray continuation.
  for (const auto& c : cases) {
    EXPECT_EQ(Escaped(c.context, c.text), c.want) << c.why;
    EXPECT_EQ(EscapedLength(c.context, c.text), c.want.size()) << c.why;
  }
}

TEST(MarkupEscape, NoContextLetsHostileTextOutOfItsPlace) {
  std::string every;
  // In ascending order no lead byte is followed by a continuation byte, so each of the 128 bytes
  // from 0x80 up is invalid and gets replaced.
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  const std::string texts[] = {every, "</script>]]><!--" + every, std::string(2000, '<')};
  for (const std::string& text : texts) {
    for (Markup context : {Markup::kHtmlText, Markup::kHtmlAttribute, Markup::kXml}) {
      const std::string out = Escaped(context, text);
      // "&" is not in this set, because the references themselves begin with it.
      EXPECT_EQ(out.find_first_of("<>\"'", 0), std::string::npos);
      EXPECT_EQ(out.find('\0'), std::string::npos);
    }
    const std::string js = Escaped(Markup::kJsString, text);
    // The backslash is left out, because each escape starts with one. CR and LF are included here,
    // while text between tags may keep them.
    EXPECT_EQ(js.find_first_of("<>\"'`&/\r\n", 0), std::string::npos);
    EXPECT_EQ(js.find('\0'), std::string::npos);
  }
}

TEST(MarkupEscape, FixedBufferIsCutBetweenEscapesOnly) {
  char out[16];
  bool whole = true;
  // "a" then "&lt;" four times: 1 + 16 bytes; 15 fit, and only whole references are written.
  EXPECT_EQ(EscapeInto(Markup::kHtmlText, "a<<<<", out, sizeof out, &whole), 13u);
  // After "a" and three references 13 bytes are used; a fourth would need 13 + 4 + 1 = 18 of the
  // 16.
  EXPECT_STREQ(out, "a&lt;&lt;&lt;");
  EXPECT_FALSE(whole);
  EXPECT_EQ(EscapeInto(Markup::kJsString, "\"\"\"\"", out, sizeof out, &whole), 12u);
  EXPECT_STREQ(out, "\\x22\\x22\\x22");
  EXPECT_EQ(EscapeInto(Markup::kHtmlText, "ok", out, sizeof out, &whole), 2u);
  EXPECT_TRUE(whole);
  // With size 0 not even the NUL is written, and whole is true only for an empty text.
  EXPECT_EQ(EscapeInto(Markup::kHtmlText, "x", out, 0, &whole), 0u) << "no room at all";
  EXPECT_FALSE(whole);
  // A UTF-8 sequence is never cut either.
  EXPECT_EQ(EscapeInto(Markup::kHtmlText, "abc\xE2\x82\xAC", out, 6, &whole), 3u);
  // The three-byte sequence would need 3 + 3 + 1 = 7 bytes, one more than the 6 given.
  EXPECT_STREQ(out, "abc");
}

TEST(MarkupEscape, LongTextIsWrittenWhole) {
  const std::string text(100000, '&');
  std::string out = "head:";
  AppendEscaped(&out, Markup::kHtmlText, text);
  // Each "&" grows to 5 bytes behind the 5 of "head:", which must survive the append: 500,005 in
  // all.
  EXPECT_EQ(out.size(), 5 + 5 * text.size());
  EXPECT_EQ(out.compare(out.size() - 5, 5, "&amp;"), 0);
}

TEST(MarkupEscape, FieldTextStopsAtTheFirstNulOrTheLimit) {
  const char field[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  EXPECT_EQ(FieldText(field, sizeof field), "abcdefgh") << "a full field has no NUL";
  // The limit of 5 would take in "cd", but the NUL at index 2 ends the text first.
  EXPECT_EQ(FieldText("ab\0cd", 5), "ab");
  EXPECT_EQ(FieldText(nullptr, 5), "");
}

}  // namespace
