#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/time/systime.h"

namespace {

// Waits (bounded) until pid has exited.
bool WaitGone(DWORD pid) { return WaitForProcessExit(pid, 10000); }

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) return true;
    usleep(10000);
  }
  return false;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vendrel-process-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (DWORD pid : started_) TerminateProcessById(pid);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  DWORD Start(const std::string& commandLine, const char* folder) {
    DWORD pid = 0;
    EXPECT_EQ(StartProcess(commandLine.c_str(), folder, &pid), 0u) << commandLine;
    if (pid) started_.push_back(pid);
    return pid;
  }
  std::string dir_;
  std::vector<DWORD> started_;
};

}  // namespace

TEST(SplitCommandLine, QuotesAndBackslashes) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
    const char* why;
  };
  const Case cases[] = {
      {"\"/opt/my folder/QvxAvKScan\" Av1", {"/opt/my folder/QvxAvKScan", "Av1"},
       "a quoted program path keeps its blank"},
      {"  a\t b  ", {"a", "b"}, "blanks and tabs separate, leading and trailing ignored"},
      {"a\"b c\"d", {"ab cd"}, "quotes inside an argument group and vanish"},
      {"\"\"", {""}, "an empty quoted argument stays"},
      {"a\\\\\"b c\"", {"a\\b c"}, "two backslashes before a quote give one, the quote groups"},
      {"a\\\"b", {"a\"b"}, "one backslash before a quote gives a literal quote"},
      {"C:\\path\\x", {"C:\\path\\x"}, "backslashes not before a quote stand"},
      {"", {}, "nothing"},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.why;
}

TEST_F(ProcessTest, StartsInTheFolderWithTheArgumentsAndCanBeFoundAndEnded) {
  DWORD pid = Start("/bin/sh -c \"pwd > where.txt; echo $0 >> where.txt; exec sleep 60\" 'x'", dir_.c_str());
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(WaitForFile(dir_ + "/where.txt"));
  // Give the shell time to exec sleep, then look at the process by its image.
  char image[1024] = {};
  char resolved[4096] = {};
  ASSERT_NE(realpath("/bin/sleep", resolved), nullptr);
  std::string expected = resolved;
  bool found = false;
  for (int i = 0; i < 500 && !found; ++i) {
    found = GetProcessImagePath(pid, image, sizeof image) && expected == image;
    if (!found) usleep(10000);
  }
  EXPECT_TRUE(found) << image;
  EXPECT_EQ(ReadAll(dir_ + "/where.txt").substr(0, dir_.size()), dir_);
  std::vector<DWORD> all = EnumProcesses();
  EXPECT_NE(std::find(all.begin(), all.end(), pid), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), GetCurrentProcessId()), all.end());
  // The new process is not our child: nothing here reaps it, yet it counts as ended.
  EXPECT_TRUE(IsProcessRunning(pid));
  EXPECT_TRUE(TerminateProcessById(pid));
  EXPECT_TRUE(WaitGone(pid));
  EXPECT_FALSE(GetProcessImagePath(pid, image, sizeof image) && expected == image);
}

TEST_F(ProcessTest, StartFailuresComeBackAsErrorNumbers) {
  std::string plain = dir_ + "/plain";
  std::ofstream(plain) << "not a program\n";
  struct Case {
    std::string line;
    DWORD error;
    const char* why;
  };
  const Case cases[] = {
      {dir_ + "/missing", ERROR_FILE_NOT_FOUND, "no such program"},
      {plain, ERROR_ACCESS_DENIED, "a file without execute permission"},
      {"", ERROR_INVALID_PARAMETER, "an empty command line"},
      {"   ", ERROR_INVALID_PARAMETER, "blanks only"},
  };
  for (const Case& c : cases) {
    DWORD pid = 77;
    EXPECT_EQ(StartProcess(c.line.c_str(), nullptr, &pid), c.error) << c.why;
    EXPECT_EQ(GetLastError(), c.error) << c.why;
    EXPECT_EQ(pid, 0u) << c.why;
  }
  EXPECT_EQ(StartProcess("/bin/true", (dir_ + "/no-folder").c_str(), nullptr), ERROR_PATH_NOT_FOUND);
}

// A program that blocks its control signals (as the service does) must not hand that mask
// to the processes it starts: they would ignore being stopped.
TEST_F(ProcessTest, StartedProcessDoesNotInheritBlockedSignals) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  DWORD pid = Start("sleep 60", nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
  EXPECT_TRUE(WaitGone(pid));
}

// A fork handler in the child of a threaded caller can wait for ever on a lock that another
// thread held at the fork (the service's start hung so, in the allocator): the go-between and
// the new process run none.
static std::atomic<int> g_forkHandlerPipe{-1};
static void NoteForkHandler() {
  int fd = g_forkHandlerPipe.load();
  if (fd >= 0) {
    ssize_t ignored = write(fd, "!", 1);
    (void)ignored;
  }
}

TEST_F(ProcessTest, StartingRunsNoForkHandlers) {
  static bool registered = pthread_atfork(nullptr, nullptr, NoteForkHandler) == 0;
  ASSERT_TRUE(registered);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  g_forkHandlerPipe.store(fds[1]);
  DWORD pid = Start("/bin/true", nullptr);
  EXPECT_NE(pid, 0u);
  EXPECT_TRUE(WaitGone(pid));
  g_forkHandlerPipe.store(-1);
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), -1) << "a fork handler ran in the started process's go-between";
  close(fds[0]);
  close(fds[1]);
}

TEST(ProcessInfo, OwnPathAndParent) {
  std::string path = OwnExecutablePath();
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "process_test");
  EXPECT_EQ(OwnExecutableFolder() + "/process_test", path);
  std::string name;
  EXPECT_TRUE(GetProcessName(GetCurrentProcessId(), &name));
  EXPECT_EQ(name, "process_test");
  EXPECT_EQ(GetParentProcessId(), static_cast<DWORD>(getppid()));
  EXPECT_FALSE(TerminateProcessById(0));
  EXPECT_FALSE(IsProcessRunning(0));
}
