/*
 * Exercises the version file code through real files in a temporary root and through texts in
 * memory. Expected times are built from numbers by a helper that bypasses the text parser, so
 * parser errors cannot cancel out. The comparison cases also check what the caller depends on
 * besides the answer: the error flag and an unmoved file position. The last test ties the date
 * constants to the version files in the source tree.
 */
#include "common/version_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/test_env.h"
#include "platform/fs/fs.h"

namespace {

class VersionFileTest : public CommonEnvTest {
 protected:
  // An existing file of that name is replaced, so cases can share one name. Binary mode keeps
  // "\r\n" and embedded NUL bytes as given. The stream is a temporary that closes at the end of
  // its statement, so the content is on file before the path is returned.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

ULONGLONG Time(int y, int mo, int d, int h, int mi, int s) {
  SYSTEMTIME st{};
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  FILETIME ft;
  // A non-fatal check: the helper returns a value, and the ASSERT macros can only be used in
  // functions returning void.
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return FileTimeToU64(ft);
}

struct TextCase {
  const char* why;
  std::string content;
  bool valid;
};

TEST_F(VersionFileTest, ValidAndInvalidTexts) {
  // Every valid case below spells this same moment, so one expected value serves them all.
  const ULONGLONG july4 = Time(2031, 7, 4, 13, 5, 0);
  const TextCase cases[] = {
      {"exact 19 characters", "2031-07-04-13:05:00", true},
      {"anything after the 19th character is ignored", "2031-07-04-13:05:00 build 7\r\n", true},
      {"the text beyond 50 bytes is not read", "2031-07-04-13:05:00" + std::string(100, 'x'), true},
      {"18 bytes are too short", "2031-07-04-13:05:0", false},
      {"a NUL before the 19th character", std::string("2031-07-04\0-13:05:00", 20), false},
      {"slashes and a blank in place of the hyphens", "2031/07/04 13:05:00", false},
      {"colon missing at position 16", "2031-07-04-13:05-00", false},
      {"separators right, month out of range", "2031-13-04-13:05:00", false},
      {"separators right, day 31 of June", "2031-06-31-13:05:00", false},
      {"separators right, hour 24", "2031-07-04-24:05:00", false},
      {"separators right, digits missing", "2031-0x-04-13:05:00", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    std::string path = Write("bitdefender.txt", c.content);
    // Starts out nonzero, so the zero expected after a rejected text proves that the function
    // cleared it.
    FILETIME ft{1, 1};
    EXPECT_EQ(ReadVersionFile(path.c_str(), &ft), c.valid) << c.why;
    EXPECT_EQ(FileTimeToU64(ft), c.valid ? july4 : 0) << c.why;
  }
  FILETIME ft{1, 1};
  EXPECT_FALSE(ReadVersionFile((root_ + "/missing.txt").c_str(), &ft));
  EXPECT_EQ(FileTimeToU64(ft), 0u);
}

TEST(VersionText, FormatReadsBack) {
  SYSTEMTIME st{};
  st.wYear = 2031;
  st.wMonth = 7;
  st.wDay = 4;
  // One-digit values show that the fields are padded with zeros; without the padding the
  // separators would leave their fixed positions.
  st.wHour = 3;
  st.wMinute = 5;
  st.wSecond = 9;
  char text[20];
  FormatVersionText(text, st);
  EXPECT_STREQ(text, "2031-07-04-03:05:09");
  FILETIME ft;
  ASSERT_TRUE(VersionTextToFileTime(text, 19, &ft));
  EXPECT_EQ(FileTimeToU64(ft), Time(2031, 7, 4, 3, 5, 9));
  // Only the bytes that were read count, whatever follows in memory.
  EXPECT_FALSE(IsValidVersionText(text, 18));
}

// One comparison of two version texts, with the answer and the error flag expected from it. A
// false answer alone does not tell "up to date" from "could not compare", so both are checked.
struct NewerCase {
  const char* why;
  const char* downloaded;  // null: no such file
  const char* local;       // null: no such file
  bool newer;
  bool error;
};

TEST_F(VersionFileTest, IsNewerVersionCases) {
  const NewerCase cases[] = {
      {"same text: up to date", "2031-07-04-13:05:00", "2031-07-04-13:05:00", false, false},
      {"one second later: newer", "2031-07-04-13:05:01", "2031-07-04-13:05:00", true, false},
      {"one second earlier: not newer", "2031-07-04-13:04:59", "2031-07-04-13:05:00", false, false},
      {"compared as times, not as texts", "2032-01-01-00:00:00", "2031-12-31-23:59:59", true,
       false},
      {"downloaded with slashes counts as time 0", "2031/07/04 13:05:00", "2001-01-01-00:00:00",
       false, false},
      {"local not in the format: any valid server version is newer", "2031-07-04-13:05:00",
       "this is not a version", true, false},
      {"both not valid: not newer", "garbage garbage garbage", "this is not a version", false,
       false},
      {"local shorter than 19 bytes: up to date", "2031-07-04-13:05:00", "2031-07-04", false,
       false},
      {"downloaded shorter than 19 bytes: up to date", "2031-07", "2001-01-01-00:00:00", false,
       false},
      {"no local file: comparison error", "2031-07-04-13:05:00", nullptr, false, true},
  };
  for (const auto& c : cases) {
    std::string local = root_ + "/kasperskyss.txt";
    // The local file of the previous case would otherwise remain and hide the error expected when
    // there is none.
    FsDelete(local.c_str());
    if (c.local) Write("kasperskyss.txt", c.local);
    std::string downloaded = Write("Skasperskyss.txt", c.downloaded);
    int fd = FsOpen(downloaded.c_str(), FS_READ | FS_WRITE, FS_SHARE_READ | FS_SHARE_WRITE,
                    FS_OPEN_ALWAYS, FS_ATTR_NORMAL);
    ASSERT_GE(fd, 0);
    // Stands at the end of the file, as after writing a download. The comparison must still read
    // from the start and then come back here.
    LONGLONG end = FsSeek(fd, 0, FS_END);
    // Preset to the opposite of what is expected, so the check fails if the function leaves the
    // flag untouched.
    bool error = !c.error;
    EXPECT_EQ(IsNewerVersion(fd, local.c_str(), &error), c.newer) << c.why;
    EXPECT_EQ(error, c.error) << c.why;
    // The caller cuts the file at its position afterwards: it must not have moved.
    EXPECT_EQ(FsSeek(fd, 0, FS_CURRENT), end) << c.why;
    FsClose(fd);
  }
}

// The dates the tools take for "test signatures only" are those of the shipped version files.
TEST(VersionFile, ShippedTestSetsAreKnownByTheirDates) {
  for (bool kaspersky : {true, false}) {
    const std::string path = std::string(VENDREL_SOURCE_DIR) + "/dist/signatures/" +
                             (kaspersky ? "kaspersky/kasperskyss.txt" : "bitdefender/bitdefender.txt");
    FILETIME date{};
    ASSERT_TRUE(ReadVersionFile(path.c_str(), &date)) << path;
    EXPECT_TRUE(IsShippedTestSet(kaspersky, date)) << path;
    EXPECT_FALSE(IsShippedTestSet(!kaspersky, date)) << "the other engine's";
    FILETIME later = date;
    // A FILETIME counts units of 100 ns, so 10,000,000 of them make one second. Only the low half
    // is changed, which is enough to make the value differ.
    later.dwLowDateTime += 10000000;  // a second later: another set
    EXPECT_FALSE(IsShippedTestSet(kaspersky, later));
  }
}

}  // namespace
