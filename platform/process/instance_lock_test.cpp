#include "platform/process/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/process/process.h"

namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vendrel-lock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("VENDREL_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VENDREL_ROOT");
    std::system(("rm -rf '" + root_ + "'").c_str());
  }
  // A process that takes the role's lock and sleeps; it tells through a pipe that it holds it.
  pid_t HolderProcess(const char* role) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      InstanceLock lock;
      const char answer = TakeInstanceLock(role, &lock) == InstanceLockResult::kTaken ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1) _exit(2);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char answer = 0;
    const bool took = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
    return took ? pid : -1;
  }
  std::string root_;
};

}  // namespace

// The second copy on a root is told the first one's pid; the lock goes with the process however
// it ends, so a copy killed with SIGKILL leaves the root free; roles do not block each other.
TEST_F(InstanceLockTest, OneCopyPerRootAndRole) {
  const pid_t first = HolderProcess("QvxSrv");
  ASSERT_GT(first, 0);
  InstanceLock lock;
  EXPECT_EQ(TakeInstanceLock("QvxSrv", &lock), InstanceLockResult::kHeld);
  EXPECT_EQ(lock.holder, static_cast<DWORD>(first));
  EXPECT_EQ(lock.fd, -1);
  EXPECT_EQ(lock.path, root_ + "/var/lib/vendrel/QvxSrv.lock");
  EXPECT_EQ(InstanceLockRefusal("QvxSrv", InstanceLockResult::kHeld, lock),
            "QvxSrv: already running (pid " + std::to_string(first) + ")");

  InstanceLock other;
  EXPECT_EQ(TakeInstanceLock("vendrel-proxy", &other), InstanceLockResult::kTaken)
      << "another role on the same root";
  std::string written;
  std::getline(std::ifstream(other.path), written);
  EXPECT_EQ(written, std::to_string(GetCurrentProcessId()));
  InstanceLock again;
  EXPECT_EQ(TakeInstanceLock("vendrel-proxy", &again), InstanceLockResult::kHeld)
      << "also a second take within one process";
  EXPECT_EQ(again.holder, GetCurrentProcessId());
  ReleaseInstanceLock(&other);
  EXPECT_EQ(TakeInstanceLock("vendrel-proxy", &again), InstanceLockResult::kTaken);
  ReleaseInstanceLock(&again);

  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  EXPECT_EQ(TakeInstanceLock("QvxSrv", &lock), InstanceLockResult::kTaken) << "never stale";
  ReleaseInstanceLock(&lock);

  // Another root is another installation.
  const std::string elsewhere = root_ + "/elsewhere";
  setenv("VENDREL_ROOT", elsewhere.c_str(), 1);
  const pid_t here = HolderProcess("QvxSrv");
  ASSERT_GT(here, 0);
  setenv("VENDREL_ROOT", root_.c_str(), 1);
  EXPECT_EQ(TakeInstanceLock("QvxSrv", &lock), InstanceLockResult::kTaken);
  ReleaseInstanceLock(&lock);
  kill(here, SIGKILL);
  waitpid(here, nullptr, 0);
}

// A root where the lock folder cannot be made: the failure names the path and the reason.
TEST_F(InstanceLockTest, FolderThatCannotBeMadeFails) {
  std::ofstream(root_ + "/var") << "a file where the folder belongs";
  InstanceLock lock;
  EXPECT_EQ(TakeInstanceLock("QvxSrv", &lock), InstanceLockResult::kFailed);
  EXPECT_EQ(InstanceLockRefusal("QvxSrv", InstanceLockResult::kFailed, lock),
            "QvxSrv: cannot take the lock of its installation: " + root_ + "/var/lib: Not a directory");
  EXPECT_EQ(lock.fd, -1);
}
