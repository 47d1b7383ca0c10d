#include "filter/pipeline/file_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

namespace {

// One file per connection: a finished body is emptied into the spare, the next body takes it
// over, and neither step ever overwrites a body that is there.
TEST_F(FileHelpers, SavedFilesAreRecycledThroughTheSpare) {
  const std::string first = dir_ + "/conn/1T1.txt", second = dir_ + "/conn/2T2.txt";
  const std::string spare = dir_ + "/conn/spare";
  ASSERT_TRUE(AppendToFile(first.c_str(), "first body", 10));
  struct stat before {};
  ASSERT_EQ(stat(first.c_str(), &before), 0);

  RecycleSavedFile(first.c_str());
  struct stat kept {};
  ASSERT_EQ(stat(spare.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_size, 0) << "no bytes of a body stay";
  EXPECT_EQ(access(first.c_str(), F_OK), -1);

  TakeOverSpareFile(second.c_str());
  ASSERT_TRUE(AppendToFile(second.c_str(), "second", 6));
  struct stat after {};
  ASSERT_EQ(stat(second.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, not a new one";
  EXPECT_EQ(Read(second), "second");
  EXPECT_EQ(access(spare.c_str(), F_OK), -1);

  // A body already at the path keeps its bytes; a spare stays a spare.
  ASSERT_TRUE(AppendToFile((dir_ + "/conn/3T3.txt").c_str(), "x", 1));
  RecycleSavedFile((dir_ + "/conn/3T3.txt").c_str());
  TakeOverSpareFile(second.c_str());
  EXPECT_EQ(Read(second), "second");
  EXPECT_EQ(access(spare.c_str(), F_OK), 0);

  // Nothing at the path (moved away, never made): nothing happens.
  RecycleSavedFile((dir_ + "/conn/missing.txt").c_str());
  EXPECT_EQ(access(spare.c_str(), F_OK), 0);
}

// A finished body goes whatever else fails: out of descriptors, it is deleted by name.
TEST_F(FileHelpers, SavedFileIsDeletedWithoutADescriptorLeft) {
  const std::string body = dir_ + "/conn/4T4.txt";
  ASSERT_TRUE(AppendToFile(body.c_str(), "a body", 6));
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit few = was;
  few.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  std::vector<int> held;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
  const int openError = errno;
  RecycleSavedFile(body.c_str());
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_EQ(openError, EMFILE);
  EXPECT_EQ(access(body.c_str(), F_OK), -1) << "the body stayed in the scanning folder";
}

}  // namespace
