#include "filter/pipeline/file_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class FileHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vendrel-filehelpers-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(FileHelpers, ProbeFile) {
  const std::string file = dir_ + "/present.txt";
  std::ofstream(file) << "x";
  EXPECT_EQ(ProbeFile(file.c_str()), 1);
  EXPECT_EQ(ProbeFile((dir_ + "/missing.txt").c_str()), 0);
  EXPECT_EQ(ProbeFile((dir_ + "/no/such/folder/f").c_str()), 0);
  if (geteuid() != 0) {  // the super-user opens anything
    chmod(file.c_str(), 0400);
    EXPECT_EQ(ProbeFile(file.c_str()), 5) << "read-only file cannot be opened for writing";
  }
}

TEST_F(FileHelpers, AppendCreatesFoldersAndAppends) {
  const std::string file = dir_ + "/a/b/body.txt";
  ASSERT_TRUE(AppendToFile(file.c_str(), "first ", 6));
  ASSERT_TRUE(AppendToFile(file.c_str(), std::string("se\0nd", 5).data(), 5));
  EXPECT_EQ(Read(file), std::string("first se\0nd", 11));
}

TEST_F(FileHelpers, AppendFailsWhereNoFileCanBe) {
  const std::string blocker = dir_ + "/plain";
  std::ofstream(blocker) << "x";
  EXPECT_FALSE(AppendToFile((blocker + "/under/file").c_str(), "x", 1));
  EXPECT_EQ(Read(blocker), "x");
}

}  // namespace
