#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/security/run_as.h"
#include "platform/security/security.h"

namespace {

class FileSddl : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vendrel-sec-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    file_ = dir_ + "/file.txt";
    int fd = open(file_.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // 0 when user nobody can open the file for reading, 1 when refused.
  int NobodyCannotRead() {
    return RunAsUser(65534, 65534, [&] {
      int fd = open(file_.c_str(), O_RDONLY);
      if (fd >= 0) close(fd);
      return fd >= 0 ? 0 : 1;
    });
  }

  std::string dir_, file_;
};

TEST_F(FileSddl, TextSetIsTextRead) {
  const char* folder = "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GA;;;AU)(A;OICI;GA;;;BA)";
  ASSERT_TRUE(SetFileSddl(dir_.c_str(), folder));
  std::string back;
  ASSERT_TRUE(GetFileSddl(dir_.c_str(), &back));
  EXPECT_EQ(back, folder);
  SetLastError(0);
  EXPECT_FALSE(SetFileSddl(dir_.c_str(), "D:(A;;GA;;;XX)"));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  EXPECT_FALSE(GetFileSddl((dir_ + "/missing").c_str(), &back));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileSddl, DaclDecidesWhetherAnotherUserMayRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  ASSERT_TRUE(SetFileSddl(file_.c_str(), "D:(D;;GA;;;BG)(D;;GA;;;AN)(A;;GA;;;BA)"));
  EXPECT_EQ(NobodyCannotRead(), 1);
  ASSERT_TRUE(SetFileSddl(file_.c_str(), "D:(A;;GR;;;AN)(A;;GA;;;BA)"));
  EXPECT_EQ(NobodyCannotRead(), 0);
}

TEST_F(FileSddl, InheritableEntriesReachNewFilesOfAFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  ASSERT_TRUE(SetFileSddl(dir_.c_str(), "D:(A;OICI;GR;;;AN)(A;OICI;GA;;;BA)"));
  file_ = dir_ + "/new.txt";
  int fd = open(file_.c_str(), O_CREAT | O_WRONLY, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(NobodyCannotRead(), 0);
  ASSERT_TRUE(SetFileSddl(dir_.c_str(), "D:(A;;GR;;;AN)(A;OICI;GA;;;BA)"));
  file_ = dir_ + "/newer.txt";
  fd = open(file_.c_str(), O_CREAT | O_WRONLY, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(NobodyCannotRead(), 1);
}

}  // namespace
