// Runs the built vendrel-reg program in a temporary machine root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/fs.h"

namespace {

// An exit code of -1 means the program did not exit normally or the pipes could not be made, so it
// never equals the 0, 1 or 2 the tests expect.
struct RunResult {
  int code;
  std::string out;
  std::string err;
};

// Takes over fd and closes it. The loop ends when read reports end of file, which needs all write
// ends of the pipe to be closed.
std::string Slurp(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

// The arguments go straight to execv without a shell, so "/opt/vendrel dir" arrives as one
// argument and "|" stays plain text. The child inherits VENDREL_ROOT as SetUp left it.
RunResult RunTool(const std::vector<std::string>& args) {
  const std::string program = std::string(VENDREL_BIN_DIR) + "/vendrel-reg";
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {-1, "", "pipe"};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]), close(err[0]), close(out[1]), close(err[1]);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers that fork
    // copied from the test process.
    _exit(127);
  }
  // The parent must drop its own write ends before reading, or Slurp would wait forever for an end
  // of file.
  close(out[1]);
  close(err[1]);
  RunResult r{-1, Slurp(out[0]), Slurp(err[0])};
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class VendrelRegTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vendrel-regtool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("VENDREL_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

const char kKey[] = "SOFTWARE\\Orlenz\\Vendrel";

// Values are set under kKey but read back through an HKLM prefix and lower case, so each pass also
// checks that both spellings reach the same key. Numbers print in decimal: 0x4268 is 16384 + 512 +
// 96 + 8 = 17000.
TEST_F(VendrelRegTool, RoundTripsEveryType) {
  struct Case {
    const char* name;
    const char* type;
    const char* data;
    const char* printed;
  } cases[] = {
      {"debug", "REG_DWORD", "1", "1"},
      {"SiteJudgeTimeOut", "REG_DWORD", "0x4268", "17000"},
      {"Max", "REG_DWORD", "4294967295", "4294967295"},
      {"Path", "REG_SZ", "/opt/vendrel dir", "/opt/vendrel dir"},
      {"Empty", "REG_SZ", "", ""},
      {"Hosts", "REG_MULTI_SZ", "a.example|b.example|c", "a.example|b.example|c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult set = RunTool({"set", kKey, c.name, c.type, c.data});
    // A failed set ends the test here, since the listing below expects all six values.
    ASSERT_EQ(set.code, 0) << set.err;
    RunResult get = RunTool({"get", "HKLM\\software\\orlenz\\vendrel", c.name});
    EXPECT_EQ(get.code, 0) << get.err;
    EXPECT_EQ(get.out, std::string(c.printed) + "\n");
  }
  RunResult list = RunTool({"list", kKey});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out,
            "debug REG_DWORD 1\nSiteJudgeTimeOut REG_DWORD 17000\nMax REG_DWORD 4294967295\n"
            "Path REG_SZ /opt/vendrel dir\nEmpty REG_SZ \nHosts REG_MULTI_SZ a.example|b.example|c\n");

  // Deleting with another case must remove the value, after which both reading and deleting it
  // answer 1.
  EXPECT_EQ(RunTool({"delete", kKey, "PATH"}).code, 0);
  EXPECT_EQ(RunTool({"get", kKey, "Path"}).code, 1);
  EXPECT_EQ(RunTool({"delete", kKey, "Path"}).code, 1);
  // The parent is refused while Vendrel exists below it, whereas Vendrel itself may go although it
  // still holds values.
  EXPECT_EQ(RunTool({"delete", "SOFTWARE\\Orlenz"}).code, 1) << "has a subkey";
  EXPECT_EQ(RunTool({"delete", kKey}).code, 0);
  EXPECT_EQ(RunTool({"get", kKey, "debug"}).code, 1);
}

// Malformed calls must exit with 2, distinct from the 1 used for things that are not there. The
// value 5 stored first shows whether a rejected set overwrote anything.
TEST_F(VendrelRegTool, BadInputChangesNothing) {
  ASSERT_EQ(RunTool({"set", kKey, "debug", "REG_DWORD", "5"}).code, 0);
  const std::vector<std::vector<std::string>> bad = {
      {"set", kKey, "debug", "REG_BINARY", "1"},       // unknown type
      {"set", kKey, "debug", "REG_DWORD", "12x"},      // not a number
      {"set", kKey, "debug", "REG_DWORD", "-1"},       // negative
      {"set", kKey, "debug", "REG_DWORD", "4294967296"},  // out of range
      {"set", kKey, "debug", "REG_DWORD", "0x"},       // no digits
      {"set", kKey, "debug", "REG_DWORD", ""},         // empty
      {"set", kKey, "debug", "REG_DWORD"},             // missing data
      {"set", "SOFTWARE\\New", "x", "REG_DWORD", "z"},  // would create a key
      {"get", kKey},                                   // missing name
      {"list"},                                        // missing key
      {"delete"},                                      // missing key
      {"frobnicate", kKey},                            // unknown command
      {},                                              // no command
  };
  for (const auto& args : bad) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult r = RunTool(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("vendrel-reg: "), std::string::npos);
  }
  // The exact listing catches both a changed value and an added one. The second check shows that
  // bad data was rejected before its key was created.
  EXPECT_EQ(RunTool({"list", kKey}).out, "debug REG_DWORD 5\n");
  EXPECT_EQ(RunTool({"list", "SOFTWARE\\New"}).code, 1);
}

}  // namespace
