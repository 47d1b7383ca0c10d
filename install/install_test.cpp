// Install.so through its exports (loaded as the installer loads it), the mail test against a
// real SMTP server, and vendrel-install-check.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/mail/smtp_test_server.h"

namespace {

struct Exports {
  void* lib = nullptr;
  int (*IsValidNumber)(const char*, int, int);
  int (*IsValidEmailAddress)(const char*);
  int (*IsValidEmailAddressList)(const char*);
  int (*IsValidDomain)(const char*);
  int (*IsValidUser)(const char*, char*, char*);
  int (*GetMailSettings)();
  int (*SetMailSettings)();
  int (*TestMailSettings)(const char*, unsigned, const char*, const char*, const char*,
                          const char*, const char*, char*);
};

std::string g_root;
Exports g_x;

template <typename F>
void Resolve(F* f, const char* name) {
  *f = reinterpret_cast<F>(dlsym(g_x.lib, name));
  ASSERT_NE(*f, nullptr) << name;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string LogPath() { return g_root + "/tmp/qarv6_install_helper.log"; }


class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vendrel-install-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_root = tmpl;
    std::filesystem::create_directories(g_root + "/tmp");
    std::filesystem::create_directories(g_root + "/smtp");
    setenv("VENDREL_ROOT", g_root.c_str(), 1);
    g_x.lib = dlopen(VENDREL_BIN_DIR "/Install.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(g_x.lib, nullptr) << dlerror();
    Resolve(&g_x.IsValidNumber, "IsValidNumber");
    Resolve(&g_x.IsValidEmailAddress, "IsValidEmailAddress");
    Resolve(&g_x.IsValidEmailAddressList, "IsValidEmailAddressList");
    Resolve(&g_x.IsValidDomain, "IsValidDomain");
    Resolve(&g_x.IsValidUser, "IsValidUser");
    Resolve(&g_x.GetMailSettings, "GetMailSettings");
    Resolve(&g_x.SetMailSettings, "SetMailSettings");
    Resolve(&g_x.TestMailSettings, "TestMailSettings");
  }
  static void TearDownTestSuite() {
    if (g_x.lib) dlclose(g_x.lib);
    std::filesystem::remove_all(g_root);
  }
  void SetUp() override {
    std::filesystem::remove(LogPath());
    mailFolder_ = g_root + "/smtp/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(mailFolder_);
  }
  std::string mailFolder_;
};

TEST_F(InstallTest, OnlyTheExportsAreVisible) {
  EXPECT_EQ(dlsym(g_x.lib, "EmailAddressLength"), nullptr);
  EXPECT_EQ(dlsym(g_x.lib, "MailSend"), nullptr);
  EXPECT_EQ(g_x.GetMailSettings(), 0);
  EXPECT_EQ(g_x.SetMailSettings(), 0);
}

TEST_F(InstallTest, IsValidNumber) {
  struct Case {
    const char* text;
    int min, max, expected;
    const char* why;
  } cases[] = {
      {" 25 ", 1, 65535, 1, "blanks are trimmed"},
      {"\t8080\r\n", 1, 65535, 1, "any white space"},
      {"025", 1, 65535, 0, "a leading zero is not the canonical form"},
      {"+25", 1, 65535, 0, "nor is a plus sign"},
      {"-5", -10, 10, 1, "negative numbers"},
      {"-0", -10, 10, 0, "minus zero prints as 0"},
      {"1", 1, 65535, 1, "the minimum is inside"},
      {"65535", 1, 65535, 1, "the maximum is inside"},
      {"65536", 1, 65535, 0, "above the range"},
      {"0", 1, 65535, 0, "below the range"},
      {"2147483647", INT_MIN, INT_MAX, 1, "the largest 32-bit number"},
      {"2147483648", INT_MIN, INT_MAX, 0, "past 32 bits"},
      {"12a", 0, 100, 0, "a letter after the digits"},
      {"1 2", 0, 100, 0, "a blank inside"},
      {"", 0, 100, 0, "empty"},
      {"   ", 0, 100, 0, "only blanks"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(g_x.IsValidNumber(c.text, c.min, c.max), c.expected) << c.why << ": '" << c.text << "'";
}

TEST_F(InstallTest, EmailAddressesAndLists) {
  struct Case {
    const char* text;
    int address, list;
    const char* why;
  } cases[] = {
      {"admin@example.com", 1, 1, "plain address"},
      {"  admin@example.com  ", 1, 1, "trimmed"},
      {"\"john doe\"@example.com", 1, 1, "quoted local part with a blank"},
      {"john doe@example.com", 1, 1, "the blank is an address character"},
      {"first.last+tag@mail.example.com", 1, 1, "dots and plus in the local part"},
      {"a@example.com.", 1, 1, "a dot ends the domain"},
      {"a@b", 1, 1, "a one-label domain"},
      {"a@example.com trailing", 1, 0, "nothing after the domain is looked at by the address"},
      {"@example.com", 0, 0, "no local part"},
      {"admin@", 0, 0, "no domain"},
      {"admin", 0, 0, "no at sign"},
      {"a,b@example.com", 0, 0, "a comma cannot be in the local part"},
      {"\"a,b\"@example.com", 0, 0, "not even quoted"},
      {"a@-x..com", 1, 0, "the domain stops at the second dot"},
      {"a@@example.com", 0, 0, "two at signs"},
      {"adm\xE9n@example.com", 0, 0, "bytes above 127"},
      {"a@ex ample.com", 1, 0, "the domain ends at the blank"},
      {"a@x.com;b@y.com", 1, 1, "semicolon list"},
      {"a@x.com, b@y.com", 1, 1, "comma and blank"},
      {" ;a@x.com;; ,b@y.com; ", 0, 1, "separators lead, repeat and trail"},
      {";", 0, 1, "a single separator is a valid list"},
      {"", 0, 0, "empty"},
      {"  ", 0, 0, "blanks only"},
      {"a@x.com;bad", 1, 0, "one bad entry spoils the list"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(g_x.IsValidEmailAddress(c.text), c.address) << c.why << ": '" << c.text << "'";
    EXPECT_EQ(g_x.IsValidEmailAddressList(c.text), c.list) << c.why << ": '" << c.text << "'";
  }
}

TEST_F(InstallTest, IsValidDomain) {
  struct Case {
    const char* text;
    int expected;
    const char* why;
  } cases[] = {
      {"example.com", 1, "two labels"},
      {"example.com.", 1, "a dot at the end"},
      {"  mail-1.my_corp.example  ", 1, "hyphen, underscore, white space around"},
      {"localhost", 1, "one label"},
      {"example..com", 0, "two dots in a row"},
      {".example.com", 0, "a leading dot"},
      {"example.com..", 0, "two dots at the end"},
      {"exa mple.com", 0, "a blank inside"},
      {"example.com/x", 0, "a slash"},
      {"", 0, "empty"},
      {"192.168.0.1", 1, "digits are label characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(g_x.IsValidDomain(c.text), c.expected) << c.why << ": '" << c.text << "'";
}

TEST_F(InstallTest, IsValidUserSplitsTheAccount) {
  struct Case {
    const char* account;
    int expected;
    const char* domain;
    const char* user;
    const char* why;
  } cases[] = {
      {".\\vendrel", 1, ".", "vendrel", "a local account"},
      {" CORP\\svc-vendrel ", 1, "CORP", "svc-vendrel", "a domain account, trimmed"},
      {"corp.example.com\\svc", 1, "corp.example.com", "svc", "a DNS domain"},
      {"vendrel", 0, "", "", "no backslash"},
      {".\\ven*drel", 0, ".", "ven*drel", "a star in the user part"},
      {".\\a\\b", 0, ".", "a\\b", "a second backslash"},
      {"CORP\\", 0, "CORP", "", "no user part"},
      {"\\vendrel", 0, "", "vendrel", "no domain part"},
      {"..\\vendrel", 0, "..", "vendrel", "two dots are no domain"},
      {"CORP\\user name", 1, "CORP", "user name", "a blank is allowed in the user part"},
  };
  for (const Case& c : cases) {
    char user[64] = "untouched", domain[64] = "untouched";
    EXPECT_EQ(g_x.IsValidUser(c.account, user, domain), c.expected) << c.why;
    if (strchr(c.account, '\\')) {  // both parts are filled once there is a backslash
      EXPECT_STREQ(domain, c.domain) << c.why;
      EXPECT_STREQ(user, c.user) << c.why;
    }
  }
}

TEST_F(InstallTest, NullArgumentsAreInvalidAndLogged) {
  char user[8], domain[8];
  EXPECT_EQ(g_x.IsValidNumber(nullptr, 0, 10), 0);
  EXPECT_EQ(g_x.IsValidEmailAddress(nullptr), 0);
  EXPECT_EQ(g_x.IsValidEmailAddressList(nullptr), 0);
  EXPECT_EQ(g_x.IsValidUser(nullptr, user, domain), 0);
  const std::string log = ReadAll(LogPath());
  for (const char* text : {"Exception caught while validating number",
                           "Exception caught while validating email address\r\n",
                           "Exception caught while validating email address list",
                           "Exception caught while validating user name"})
    EXPECT_NE(log.find(text), std::string::npos) << text;
  // "MM/DD/YYYY hh:mm:ss " before the text, CR LF after it.
  std::istringstream in(log);
  std::string first;
  std::getline(in, first);
  const std::string stamp = "00/00/0000 00:00:00 ";
  bool stamped = first.size() > stamp.size();
  for (size_t i = 0; stamped && i < stamp.size(); ++i)
    stamped = stamp[i] == '0' ? (first[i] >= '0' && first[i] <= '9') : first[i] == stamp[i];
  EXPECT_TRUE(stamped) << first;
  EXPECT_EQ(first.substr(stamp.size()), "Exception caught while validating number\r") << first;
}

TEST_F(InstallTest, TestMailSettingsSendsTheTestMessage) {
  SmtpTestServer smtp;
  ASSERT_TRUE(smtp.Start(mailFolder_));
  char error[256] = "stale";
  EXPECT_EQ(g_x.TestMailSettings("127.0.0.1", smtp.Port(), "installer@vendrel.test",
                                 " ;admin@vendrel.test, second@vendrel.test;", "", "", "NO", error),
            0);
  EXPECT_STREQ(error, "");
  auto got = smtp.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, "installer@vendrel.test");
  EXPECT_EQ(got[0].to, (std::vector<std::string>{"admin@vendrel.test", "second@vendrel.test"}));
  EXPECT_EQ(got[0].Header("Subject"), "Orlenz Vendrel Notification Test");
  EXPECT_EQ(got[0].Header("To"), "admin@vendrel.test ,second@vendrel.test");
  EXPECT_EQ(got[0].Header("Cc"), "");
  EXPECT_EQ(got[0].Header("Content-Type"), "text/plain; charset=\"utf-8\"");
  EXPECT_EQ(got[0].Body(), "This is a test message sent by Orlenz Vendrel Installation Wizard.\r\n");

  const std::string log = ReadAll(LogPath());
  const std::string port = std::to_string(smtp.Port());
  size_t at = 0;
  for (const std::string& text :
       {std::string("===== Entered test mail settings section.\r\n"),
        std::string("Host '127.0.0.1' is reachable\r\n"),
        "Connected to port " + port + " on host '127.0.0.1'\r\n",
        std::string("Successfully instantiated CDO Message object\r\n"),
        std::string("*** Before actual send\r\n"), std::string("Test mail successfully sent.\r\n"),
        std::string("===== Leaving test mail settings section.\r\n")}) {
    const size_t found = log.find(text, at);
    EXPECT_NE(found, std::string::npos) << text << " in order in\n" << log;
    if (found != std::string::npos) at = found;
  }
}

TEST_F(InstallTest, TestMailSettingsResults) {
  SmtpTestServer smtp;
  ASSERT_TRUE(smtp.Start(mailFolder_));
  const unsigned closed = ClosedLoopbackPort();
  struct Case {
    const char* server;
    bool closedPort;
    const char* recipients;
    int expected;
    const char* logLine;
    const char* why;
  } cases[] = {
      {"mail.vendrel.invalid", false, "a@vendrel.test", 1,
       "host name mail.vendrel.invalid is unreachable", "the name does not resolve"},
      {"127.0.0.1", true, "a@vendrel.test", 3, "Can not connect to port ", "nobody listens"},
      {"127.0.0.1", false, "a@vendrel.test;not an address", 8, nullptr, "invalid recipient list"},
      {"127.0.0.1", false, "", 8, nullptr, "empty recipient list"},
      {"127.0.0.1", false, "rejected@vendrel.test", 4, "Failed to send mail the error was: 0x8004020F",
       "the server refuses the recipient"},
      {"::1", false, "a@vendrel.test", 2, nullptr, "an IPv6 address is not 4 bytes long"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(LogPath());
    char error[256] = {};
    EXPECT_EQ(g_x.TestMailSettings(c.server, c.closedPort ? closed : smtp.Port(), "i@vendrel.test",
                                   c.recipients, "", "", "NO", error),
              c.expected)
        << c.why;
    const std::string log = ReadAll(LogPath());
    if (c.logLine) {
      EXPECT_NE(log.find(c.logLine), std::string::npos) << c.why << "\n" << log;
    }
    EXPECT_NE(log.find("===== Leaving test mail settings section.\r\n"), std::string::npos) << c.why;
  }
  EXPECT_EQ(smtp.Messages().size(), 0u);
}

TEST_F(InstallTest, AuthenticationOnlyWithUpperCaseYes) {
  SmtpTestServer smtp;
  ASSERT_TRUE(smtp.Start(mailFolder_, "mailer:Pw-4711"));
  char error[256] = {};
  EXPECT_EQ(g_x.TestMailSettings("127.0.0.1", smtp.Port(), "i@vendrel.test", "a@vendrel.test",
                                 "mailer", "Pw-4711", "yes", error),
            4)
      << "lower case: no logon, the server refuses";
  EXPECT_NE(std::string(error).find("530"), std::string::npos) << error;
  EXPECT_EQ(smtp.Messages().size(), 0u);
  EXPECT_EQ(g_x.TestMailSettings("127.0.0.1", smtp.Port(), "i@vendrel.test", "a@vendrel.test",
                                 "mailer", "Pw-4711", "YES", error),
            0);
  auto got = smtp.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].authenticated);
  EXPECT_EQ(ReadAll(LogPath()).find("Pw-4711"), std::string::npos) << "the password is never logged";
}

TEST_F(InstallTest, RefusedConfigurationGivesNineWithTheText) {
  SmtpTestServer smtp;
  ASSERT_TRUE(smtp.Start(mailFolder_));
  char error[256] = {};
  EXPECT_EQ(g_x.TestMailSettings("127.0.0.1", smtp.Port(), "", "a@vendrel.test", "", "", "NO", error), 9);
  EXPECT_STREQ(error,
               "Could not send test mail. The error was: At least one of the From or Sender fields "
               "is required, and neither was found. (0x8004020D)");
}

// The command-line front end, as a scripted install runs it.
int RunCheck(const std::string& args, std::string* out = nullptr, const std::string& input = "") {
  const std::string file = g_root + "/cli.out";
  const std::string cmd = "printf '%s' '" + input + "' | '" VENDREL_BIN_DIR "/vendrel-install-check' " +
                          args + " > '" + file + "' 2>&1";
  const int status = system(cmd.c_str());
  if (out) *out = ReadAll(file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(InstallTest, CommandLineFrontEnd) {
  std::string out;
  struct Case {
    const char* args;
    int exit;
    const char* output;
  } cases[] = {
      {"number ' 25 ' 1 65535", 0, "valid\n"},
      {"number 025 1 65535", 1, "invalid\n"},
      {"email-list 'a@x.test; b@y.test'", 0, "valid\n"},
      {"email 'nobody'", 1, "invalid\n"},
      {"domain example.com.", 0, "valid\n"},
      {"user 'CORP\\svc'", 0, "domain: CORP\nuser: svc\nvalid\n"},
      {"number 1 x 3", 2, nullptr},
      {"frobnicate", 2, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunCheck(c.args, &out), c.exit) << c.args;
    if (c.output) {
      EXPECT_EQ(out, c.output) << c.args;
    }
  }

  SmtpTestServer smtp;
  ASSERT_TRUE(smtp.Start(mailFolder_, "mailer:Pw-4711"));
  const std::string mail = "mail 127.0.0.1 " + std::to_string(smtp.Port()) + " i@vendrel.test a@vendrel.test";
  EXPECT_EQ(RunCheck(mail + " --auth mailer", &out, "Pw-4711\n"), 0) << out;
  EXPECT_EQ(out, "result 0: test mail sent\n");
  EXPECT_EQ(RunCheck(mail, &out), 4) << out;
  EXPECT_NE(out.find("log: " + LogPath()), std::string::npos) << out;
  ASSERT_EQ(smtp.Messages().size(), 1u);
  EXPECT_TRUE(smtp.Messages()[0].authenticated);
}

}  // namespace
