// Test fixture: a namespace of its own per test. Once a test has closed its handles and reaped its
// children nothing of its namespace may be left in /dev/shm; whatever is left fails the test and
// is removed.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/kobj/kobj.h"

class KobjTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    ns_ = std::string("kt") + std::to_string(getpid()) + info->name();
    setenv("VENDREL_NAMESPACE", ns_.c_str(), 1);
  }
  void TearDown() override {
    std::string left = Leftovers();
    EXPECT_EQ(left, "") << "left in /dev/shm";
    std::string prefix = "vendrel" + ns_ + ".";
    if (DIR* d = opendir("/dev/shm")) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0)
          unlink(("/dev/shm/" + std::string(e->d_name)).c_str());
      closedir(d);
    }
  }

  // The namespace's files in /dev/shm, space separated.
  std::string Leftovers() const {
    std::string prefix = "vendrel" + ns_ + ".";
    std::string out;
    if (DIR* d = opendir("/dev/shm")) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) {
          if (!out.empty()) out += ' ';
          out += e->d_name;
        }
      closedir(d);
    }
    return out;
  }

  // Runs body in a forked child; the child's exit code is body's result.
  static pid_t Spawn(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body() & 0xFF);
    return pid;
  }
  static int Reap(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static void Kill(pid_t pid) {
    kill(pid, SIGKILL);
    Reap(pid);
  }
  // Waits, with a generous bound, until pred holds.
  static bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  std::string ns_;
};
