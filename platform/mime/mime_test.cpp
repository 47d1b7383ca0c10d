#include "platform/mime/mime.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SniffCase {
  const char* why;
  std::string body;
  const char* mime;
};

TEST(FindMimeFromData, NamesTheKnownTypesFromTheFirstBytes) {
  const SniffCase cases[] = {
      {"executable", std::string("MZ\x90\x00\x03", 5), "application/x-msdownload"},
      {"zip", std::string("PK\x03\x04\x14\x00", 6), "application/x-zip-compressed"},
      {"gzip", std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
      {"xml before markup", "<?xml version=\"1.0\"?><html>", "text/xml"},
      {"gif 87", "GIF87a\x01\x00", "image/gif"},
      {"gif 89", "GIF89a\x01\x00", "image/gif"},
      {"jpeg", std::string("\xff\xd8\xff\xe0", 4), "image/pjpeg"},
      {"png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/x-png"},
      {"pdf", "%PDF-1.4\n", "application/pdf"},
      {"markup after blanks, any case", "  \r\n<HtMl><body>", "text/html"},
      {"doctype", "<!DOCTYPE html>\n<p>", "text/html"},
      {"text", "just words,\ttabs and lines\r\n", "text/plain"},
      {"text that is not markup", "<notatag> a < b", "text/plain"},
      {"binary", std::string("\x00\x01\x02\x03", 4), "application/octet-stream"},
      {"MZ needs both bytes", "M", "text/plain"},
  };
  for (const SniffCase& c : cases) {
    char mime[MIME_TYPE_WIDTH] = "unchanged";
    EXPECT_EQ(FindMimeFromData(c.body.data(), static_cast<DWORD>(c.body.size()), mime, sizeof mime),
              MIME_S_OK)
        << c.why;
    EXPECT_STREQ(mime, c.mime) << c.why;
  }
}

TEST(FindMimeFromData, RefusesMissingInputAndCutsToTheField) {
  char mime[MIME_TYPE_WIDTH] = "unchanged";
  EXPECT_EQ(FindMimeFromData(nullptr, 4, mime, sizeof mime), MIME_E_INVALIDARG);
  EXPECT_EQ(FindMimeFromData("MZ", 0, mime, sizeof mime), MIME_E_INVALIDARG);
  EXPECT_STREQ(mime, "unchanged");
  char small[12];
  EXPECT_EQ(FindMimeFromData("MZ", 2, small, sizeof small), MIME_S_OK);
  EXPECT_STREQ(small, "application");
}

TEST(UrlUnescape, DecodesEscapesAndKeepsWhatIsNotOne) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://h/a%20b%2Ejar", "http://h/a b.jar"},
      {"%41%6a", "Aj"},
      {"100%", "100%"},          // no digits after it
      {"%4", "%4"},              // one digit at the end
      {"%zz%4G", "%zz%4G"},      // not hex
      {"a%00b.exe", "a%00b.exe"},  // a zero byte would end the text
  };
  for (const auto& c : cases) {
    char out[64];
    UrlUnescape(c.in, out, sizeof out);
    EXPECT_STREQ(out, c.out) << c.in;
  }
  char small[5];
  EXPECT_EQ(UrlUnescape("%41%42%43%44%45", small, sizeof small), 4u);
  EXPECT_STREQ(small, "ABCD");
}

}  // namespace
