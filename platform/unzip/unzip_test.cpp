/*
 * Builds small zip packages with libzip, runs UnzipPackage on them and compares the result codes
 * and the files on disk. Each test gets a fresh temporary directory with an empty target folder
 * beside the packages, and the whole directory is deleted afterwards. The tests cover entries that
 * unpack, names that are refused, and packages or target folders that are damaged or missing.
 */
#include "platform/unzip/unzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/vendrel-unzip-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    target_ = dir_ + "/target";
    ASSERT_EQ(mkdir(target_.c_str(), 0755), 0);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // A zip of (name, content) entries; a name ending in "/" is a folder, "@link" makes the
  // entry a symbolic link.
  std::string Zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string path = dir_ + "/" + name;
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(z, nullptr);
    for (const auto& [entry, content] : entries) {
      // rfind with position 0 is a prefix test: "@linkpointer" becomes a link entry named
      // "pointer".
      bool link = entry.rfind("@link", 0) == 0;
      std::string n = link ? entry.substr(5) : entry;
      zip_int64_t i;
      if (!n.empty() && n.back() == '/') {
        i = zip_dir_add(z, n.c_str(), ZIP_FL_ENC_RAW);
      } else {
        // Bytes, not a C string: the content may hold NULs.
        void* bytes = memcpy(malloc(content.size() + 1), content.data(), content.size());
        // The final 1 hands the buffer to libzip, which releases it with free, hence malloc. The
        // data is read only when zip_close writes the archive, so it has to outlive this loop.
        zip_source_t* src = zip_source_buffer(z, bytes, content.size(), 1);
        i = zip_file_add(z, n.c_str(), src, ZIP_FL_ENC_RAW);
      }
      EXPECT_GE(i, 0) << n;
      if (link)
        zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777) << 16);
    }
    EXPECT_EQ(zip_close(z), 0);
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string Listing() {
    std::string out;
    FILE* p = popen(("cd '" + dir_ + "' && find . | sort").c_str(), "r");
    char line[512];
    while (fgets(line, sizeof line, p)) out += line;
    pclose(p);
    return out;
  }

  std::string dir_, target_;
};

}  // namespace

TEST_F(UnzipTest, EveryEntryIntoTheFolder) {
  // The "rules/" entry makes the folder first, so the file below it finds it present; "./dot.txt"
  // loses its dot part.
  std::string pkg = Zip("set.zip", {{"vendrel.hdb", "44d88612fea8a8f36de82e1278abb02f:68:Eicar\n"},
                                    {"rules/", ""},
                                    {"rules/extra.ndb", "Extra:0:*:414243\n"},
                                    {"./dot.txt", "dot"}});
  EXPECT_EQ(UnzipPackage(pkg.c_str(), target_.c_str()), UNZIP_OK);
  EXPECT_EQ(Read(target_ + "/vendrel.hdb"), "44d88612fea8a8f36de82e1278abb02f:68:Eicar\n");
  EXPECT_EQ(Read(target_ + "/rules/extra.ndb"), "Extra:0:*:414243\n");
  EXPECT_EQ(Read(target_ + "/dot.txt"), "dot");
}

// Names that climb out of the folder fail the unpack before anything is written, wherever
// they stand in the package.
TEST_F(UnzipTest, NoEntryOutsideTheFolder) {
  const std::string before = Listing();
  struct Case {
    const char* name;
    const char* why;
  };
  const Case cases[] = {
      {"../evil.txt", "the parent folder"},
      {"sub/../../evil.txt", "climbing out through a subfolder"},
      {"..\\evil.txt", "backslash as the separator"},
      {"/tmp/vendrel-unzip-evil.txt", "an absolute path"},
      {"C:/evil.txt", "a drive letter"},
      {"@linkpointer", "a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The harmless entry comes first, so an unpack that checked names while writing would leave
    // first.txt behind and fail here.
    std::string pkg = Zip("bad.zip", {{"first.txt", "a"}, {c.name, "/etc/passwd"}});
    EXPECT_EQ(UnzipPackage(pkg.c_str(), target_.c_str()), UNZIP_UNSAFE_ENTRY);
    EXPECT_FALSE(std::ifstream(target_ + "/first.txt").good()) << "nothing written at all";
    // bad.zip lies inside the listed directory, so it has to go before the listings are compared.
    std::remove(pkg.c_str());
    EXPECT_EQ(Listing(), before);
  }
  // This path is outside dir_, where Listing cannot see it.
  EXPECT_FALSE(std::ifstream("/tmp/vendrel-unzip-evil.txt").good());
}

TEST_F(UnzipTest, DamagedAndMissing) {
  std::string content(200000, 'x');
  // The values start 0, 138, 25 and repeat every 251 bytes; the full content is longer than one
  // 65536-byte read in Extract.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 251);
  std::string good = Zip("good.zip", {{"big.bin", content}});
  std::string data = Read(good);
  // The temporary stream closes at the end of its statement, so the file is complete when its path
  // is returned.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    return dir_ + "/" + name;
  };
  std::string flipped = data;
  // XOR with a non-zero value is sure to change the byte. The length and the directory stay
  // intact, so the damage shows only when Extract reads the data.
  flipped[data.size() / 2] ^= 0x55;  // inside the compressed data
  struct Case {
    std::string package;
    std::string folder;
    int result;
    const char* why;
  };
  const Case cases[] = {
      {write("cut.zip", data.substr(0, data.size() / 2)), target_, UNZIP_DAMAGED, "cut short"},
      {write("flipped.zip", flipped), target_, UNZIP_DAMAGED, "data changed: CRC or inflate error"},
      {write("text.zip", "not a zip at all"), target_, UNZIP_DAMAGED, "not a zip"},
      {write("empty.zip", ""), target_, UNZIP_DAMAGED, "empty file"},
      {dir_ + "/missing.zip", target_, UNZIP_NO_PACKAGE, "no package"},
      {good, dir_ + "/no-such-folder", UNZIP_NO_FOLDER, "no target folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(UnzipPackage(c.package.c_str(), c.folder.c_str()), c.result);
  }
  EXPECT_STREQ(UnzipResultText(UNZIP_DAMAGED), "damaged archive");
}
