/*
 * Checks the source lookup against real files in a temporary product folder, then the date text.
 * Each case picks an engine, an instance and a set date. The dates are built with the version text
 * parser, so a fault there would show up here too.
 */
#include "common/signature_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/version_file.h"

namespace {

// The parser's return value is dropped: a text it rejects gives a zero date.
FILETIME Date(const char* text) {
  FILETIME date{};
  VersionTextToFileTime(text, VERSION_TEXT_LENGTH, &date);
  return date;
}

}  // namespace

// The recorded line wins; without one, only the shipped test set's date says so.
TEST(SignatureSourceTest, RecordedLineOrWhatTheDateTells) {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array.
  char folder[] = "/tmp/vendrel-source-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string product = folder;
  // Only these two instance folders exist, so cases for other instances find no source file and
  // rest on the date alone.
  ASSERT_EQ(std::system(("mkdir -p '" + product + "/AvK1' '" + product + "/Av2'").c_str()), 0);
  std::ofstream(product + "/AvK1/" + SIGNATURE_SOURCE_FILE) << "folder /var/lib/clamav\nmore\n";
  std::ofstream(product + "/Av2/" + SIGNATURE_SOURCE_FILE) << "";
  struct Case {
    ChannelEngine engine;
    int instance;
    const char* date;
    const char* source;
    const char* why;
  };
  const Case cases[] = {
      {ENGINE_KAV, 1, SHIPPED_KASPERSKY_SET_DATE, "folder /var/lib/clamav",
       "the deployment's line, whatever the date"},
      {ENGINE_KAV, 2, SHIPPED_KASPERSKY_SET_DATE, "test signatures only", "as installed"},
      {ENGINE_BD, 2, SHIPPED_BITDEFENDER_SET_DATE, "test signatures only", "an empty file"},
      {ENGINE_BD, 1, SHIPPED_KASPERSKY_SET_DATE, "source not recorded", "the other engine's date"},
      {ENGINE_KAV, 2, "2031-07-04-13:05:00", "source not recorded", "a set put there by hand"},
  };
  for (const Case& c : cases) {
    char out[SIGNATURE_SOURCE_WIDTH];
    ReadSignatureSource(out, product.c_str(), c.engine, c.instance, Date(c.date));
    EXPECT_STREQ(out, c.source) << c.why;
  }
  char date[20];
  FormatSetDate(date, Date("2031-07-04-13:05:00"));
  EXPECT_STREQ(date, "2031-07-04-13:05:00");
  FormatSetDate(date, FILETIME{0, 0});
  EXPECT_STREQ(date, "none");
  std::system(("rm -rf '" + product + "'").c_str());
}
