/*
 * Builds small archives in memory, writes each one to a temporary file and compares what
 * CheckZipFile returns and names with the table's row. A second test gives StartsAsZip bare header
 * bytes. The rows share kLimits, so their sizes are chosen against 4096 bytes per member, 16384
 * bytes together and 8 members.
 */
#include "engines/kavssdi/zip_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <string>

#include "engines/kavssdi/test_zip.h"

namespace {

// Small limits so that each limit is passed by a few kilobytes.
const ZipCheckLimits kLimits = {4096, 16384, 8, 16, 1 << 20};

// A zip keeps its central directory at the end, so the first half of the bytes is an archive
// without one.
std::string Truncated(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

// Changes the middle byte of the first place where inside stands. The text must occur unchanged in
// the archive, so the member has to be stored, not deflated. With 1000 times 'a', byte 500 of the
// data turns from 'a' to 'A' and the length stays the same.
std::string FlipByteOf(std::string bytes, const std::string& inside) {
  size_t at = bytes.find(inside);
  bytes[at + inside.size() / 2] ^= 0x20;
  return bytes;
}

struct ZipCase {
  const char* Why;
  std::string Bytes;
  bool Stop;
  ZipCheck Expected;
  const char* LimitName;
};

std::vector<ZipCase> Cases() {
  std::string text(1000, 'a');
  // Each limit row passes just one limit: five members of 4000 bytes make 20000, above 16384,
  // while each stays under 4096 and five is under the count of 8.
  std::vector<ZipCase> cases = {
      {"two intact members", BuildZip({{"a.txt", text}, {"b.txt", "bee"}}), false, ZipCheck::Intact, nullptr},
      {"nested zips that are whole", BuildNestedZip(5), false, ZipCheck::Intact, nullptr},
      {"cut before the central directory", Truncated(BuildZip({{"a.txt", text, true}})), false,
       ZipCheck::Damaged, nullptr},
      {"a stored member with a changed byte fails its CRC",
       FlipByteOf(BuildZip({{"a.txt", text, true}}), text), false, ZipCheck::Damaged, nullptr},
      {"a whole archive holding a cut zip",
       BuildZip({{"inner.zip", Truncated(BuildZip({{"a.txt", text, true}}))}}), false,
       ZipCheck::Damaged, nullptr},
      {"not a zip at all", "plain text, no archive here", false, ZipCheck::Damaged, nullptr},
      {"a member above the file size limit", BuildZip({{"big.bin", std::string(5000, 'b')}}), false,
       ZipCheck::OverLimit, "Heuristics.Limits.Exceeded.MaxFileSize"},
      {"more members than the file count limit",
       BuildZip({{"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}, {"5", "5"}, {"6", "6"}, {"7", "7"},
                 {"8", "8"}, {"9", "9"}}),
       false, ZipCheck::OverLimit, "Heuristics.Limits.Exceeded.MaxFiles"},
      {"members together above the scan size limit",
       BuildZip({{"1", std::string(4000, '1')}, {"2", std::string(4000, '2')}, {"3", std::string(4000, '3')},
                 {"4", std::string(4000, '4')}, {"5", std::string(4000, '5')}}),
       false, ZipCheck::OverLimit, "Heuristics.Limits.Exceeded.MaxScanSize"},
      {"a raised stop flag ends the check", BuildZip({{"a.txt", text}}), true, ZipCheck::Canceled, nullptr},
  };
  // The test encrypts this archive itself, so the row needs a libzip that can write AES-256; the
  // argument 1 asks about encrypting.
  if (zip_encryption_method_supported(ZIP_EM_AES_256, 1))
    cases.push_back({"an encrypted member is left alone, not called damaged",
                     BuildZip({{"secret.txt", text, false, "password"}}), false, ZipCheck::Intact, nullptr});
  return cases;
}

TEST(ZipCheck, TableOfArchives) {
  std::string folder = MakeTempFolder();
  for (const ZipCase& c : Cases()) {
    SCOPED_TRACE(c.Why);
    std::string path = folder + "/case.zip";
    WriteFileBytes(path, c.Bytes);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The flag has its value before the call, so the canceled row meets a stop that is already
    // raised.
    std::atomic<bool> stop{c.Stop};
    const char* limitName = nullptr;
    EXPECT_EQ(CheckZipFile(fd, kLimits, &stop, &limitName), c.Expected);
    if (c.LimitName) {
      ASSERT_NE(limitName, nullptr);
      EXPECT_STREQ(limitName, c.LimitName);
    }
    // The caller's descriptor stays open and usable.
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    close(fd);
  }
  RemoveTree(folder);
}

TEST(ZipCheck, StartsAsZipLooksAtTheLocalHeader) {
  EXPECT_TRUE(StartsAsZip("PK\x03\x04rest", 8));
  EXPECT_FALSE(StartsAsZip("PK\x05\x06", 4));  // an empty archive has no member to hide anything
  // Three bytes are too few for the four-byte signature, although they match its start.
  EXPECT_FALSE(StartsAsZip("PK\x03", 3));
}

}  // namespace
