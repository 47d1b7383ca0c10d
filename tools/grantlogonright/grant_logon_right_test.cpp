// GrantLogonRight as the setup program runs it, and the rights store behind it, in a temporary
// root.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/lsa/lsa.h"

namespace {

// Set anew by SetUp for each test; Tool puts its output files here.
std::string g_root;

// A missing file reads as "", so comparing the rights store with "" also holds when it was never
// created.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ToolRun {
  int exit = -1;
  std::string out, err;
};

// args and prefix reach the shell as they are, so the tests do their own quoting. The shell opens
// both output files before the prefix command runs, hence still as the user of the test. exit is
// -1 when the shell did not end normally.
ToolRun Tool(const std::string& args, const std::string& prefix = "",
             const std::string& program = VENDREL_BIN_DIR "/GrantLogonRight") {
  const std::string out = g_root + "/tool.out", err = g_root + "/tool.err";
  const std::string cmd = prefix + "'" + program + "' " + args + " > '" + out + "' 2> '" + err + "'";
  const int status = system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
}

class GrantLogonRightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vendrel-lsa-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_root = tmpl;
    // mkdtemp creates the folder with mode 0700; the test that runs the tool as uid 65534 needs to
    // get into it.
    chmod(tmpl, 0755);
    // Set in this process and inherited by the tool, so the Lsa calls made here read the store
    // that the tool wrote.
    setenv("VENDREL_ROOT", tmpl, 1);
  }
  void TearDown() override { std::filesystem::remove_all(g_root); }
};

TEST_F(GrantLogonRightTest, NoArgumentPrintsTheUsageAndOpensNothing) {
  ToolRun r = Tool("");
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "Usage: " VENDREL_BIN_DIR "/GrantLogonRight <Account> \n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(g_root + "/etc/vendrel")) << "no policy opened";
}

TEST_F(GrantLogonRightTest, UnknownAccountsFailWithTheLookupError) {
  // The last entry becomes '''' on the command line, an empty argument: argc is 2, so the tool
  // passes its usage check and fails in the lookup with 13, not 1.
  for (const char* account : {"no-such-vendrel-account", "OTHERDOMAIN\\nobody", "''"}) {
    ToolRun r = Tool(std::string("'") + account + "'");
    EXPECT_EQ(r.exit, 13) << account;
    EXPECT_EQ(r.err, "GetAccountSid error!\nNo mapping between account names and security IDs was done.\r\n")
        << account;
    EXPECT_EQ(r.out, "") << account;
  }
  EXPECT_EQ(ReadAll(LsaRightsStorePath()), "");
}

TEST_F(GrantLogonRightTest, ALocalAccountGetsTheRightOnce) {
  const std::string computer = LsaComputerName();
  // Three spellings of one account: bare, with "." for this computer, and with the computer's
  // name. The tool echoes the spelling it was given, but the domain is the same each time.
  for (const std::string& account : {std::string("nobody"), std::string(".\\nobody"), computer + "\\nobody"}) {
    ToolRun r = Tool("'" + account + "'");
    EXPECT_EQ(r.exit, 0) << account << r.err;
    EXPECT_EQ(r.out, "Referenced domain: " + computer + "\r\nPrivilege set Ok for " + account + ".");
    EXPECT_EQ(r.err, "");
  }
  // The whole file is compared, so the second and third grant must not add a line. The fields are
  // SID, right and plain account name, separated by tabs; 65534 is the uid of nobody.
  EXPECT_EQ(ReadAll(LsaRightsStorePath()), "S-1-22-1-65534\tSeServiceLogonRight\tnobody\n");
  EXPECT_TRUE(LsaAccountHasRight("nobody", SE_SERVICE_LOGON_NAME));
  EXPECT_FALSE(LsaAccountHasRight("root", SE_SERVICE_LOGON_NAME));
  // A long name is cut at 254 characters and then not found.
  ToolRun r = Tool(std::string(300, 'n'));
  EXPECT_EQ(r.exit, 13);
}

TEST_F(GrantLogonRightTest, APolicyThatCannotBeOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as nobody";
  // Created by the root user beforehand, so the tool, running as uid 65534, meets a folder it does
  // not own.
  std::filesystem::create_directories(g_root + "/etc/vendrel");
  // A copy in the root, which nobody can reach wherever the build lives; its output files too.
  const std::string copy = g_root + "/GrantLogonRight";
  std::filesystem::copy_file(VENDREL_BIN_DIR "/GrantLogonRight", copy);
  ToolRun r = Tool("nobody", "setpriv --reuid=65534 --regid=65534 --clear-groups ", copy);
  EXPECT_EQ(r.exit, 13) << r.err;
  // The account exists, but the policy is opened before the lookup, so this is the error reported.
  EXPECT_EQ(r.err, "OpenPolicy error!\nAccess is denied.\r\n");
  EXPECT_FALSE(LsaAccountHasRight("nobody", SE_SERVICE_LOGON_NAME));
}

TEST_F(GrantLogonRightTest, TheAccountCalls) {
  // The lookup tells the sizes it needs.
  char sid[64], domain[64];
  // Zero sizes with null buffers ask for the needed lengths, the same answer the tool's loop uses
  // to grow its buffers.
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  EXPECT_FALSE(LookupAccountName(nullptr, "root", nullptr, &sidSize, nullptr, &domainSize, &use));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(sidSize, 11u);  // "S-1-22-1-0" and its terminator
  EXPECT_EQ(domainSize, LsaComputerName().size() + 1);
  // The sizes are both input and output: each call overwrites them, so they are set back to the
  // full buffers before the next one.
  sidSize = sizeof sid;
  domainSize = sizeof domain;
  ASSERT_TRUE(LookupAccountName(nullptr, "root", sid, &sidSize, domain, &domainSize, &use));
  EXPECT_STREQ(sid, "S-1-22-1-0");
  EXPECT_EQ(use, SidTypeUser);
  sidSize = sizeof sid;
  domainSize = sizeof domain;
  // User and group may share a number: nobody is S-1-22-1-65534 and nogroup S-1-22-2-65534, so the
  // part before the number tells them apart.
  ASSERT_TRUE(LookupAccountName(nullptr, "nogroup", sid, &sidSize, domain, &domainSize, &use));
  EXPECT_STREQ(sid, "S-1-22-2-65534");
  EXPECT_EQ(use, SidTypeGroup);

  LSA_HANDLE readOnly = nullptr, policy = nullptr;
  ASSERT_EQ(LsaOpenPolicy(nullptr, nullptr, POLICY_LOOKUP_NAMES, &readOnly), STATUS_SUCCESS);
  ASSERT_EQ(LsaOpenPolicy(nullptr, nullptr, POLICY_CREATE_ACCOUNT, &policy), STATUS_SUCCESS);
  // Length counts the characters without the terminator, 19 for "SeServiceLogonRight", and the
  // maximum is two more, as the tool computes it.
  LSA_UNICODE_STRING service{19, 21, SE_SERVICE_LOGON_NAME};
  LSA_UNICODE_STRING unknown{13, 15, "SeDebugRights"};
  // Each refused row differs from the accepted last row in one argument, so its status can be
  // traced to that argument.
  struct Case {
    LSA_HANDLE policy;
    const char* sid;
    LSA_UNICODE_STRING* right;
    NTSTATUS expected;
    const char* why;
  } cases[] = {
      {readOnly, "S-1-22-1-0", &service, STATUS_ACCESS_DENIED, "not opened for changes"},
      {policy, "S-1-22-1-0", &unknown, STATUS_NO_SUCH_PRIVILEGE, "an unknown right"},
      {policy, "S-1-5-32-544", &service, STATUS_INVALID_PARAMETER, "not a SID of this system"},
      {policy, "S-1-22-1-0", &service, STATUS_SUCCESS, "root"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LsaAddAccountRights(c.policy, c.sid, c.right, 1), c.expected) << c.why;
  std::vector<std::string> rights;
  // Read through the other handle, which could not add rights: the change made through policy is
  // visible there, and the refused rows left nothing behind.
  EXPECT_EQ(LsaEnumerateAccountRights(readOnly, "S-1-22-1-0", &rights), STATUS_SUCCESS);
  EXPECT_EQ(rights, std::vector<std::string>{SE_SERVICE_LOGON_NAME});
  // FALSE removes just the listed rights, not all of them.
  EXPECT_EQ(LsaRemoveAccountRights(policy, "S-1-22-1-0", FALSE, &service, 1), STATUS_SUCCESS);
  // With its last right gone the account has no entry, which is reported as not found rather than
  // as success with an empty list.
  EXPECT_EQ(LsaEnumerateAccountRights(readOnly, "S-1-22-1-0", &rights), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(LsaNtStatusToWinError(STATUS_ACCESS_DENIED), ERROR_ACCESS_DENIED);
  LsaClose(readOnly);
  LsaClose(policy);
}

}  // namespace
