// vendrel-install-check: the installer helper's validators and mail test for scripted installs.
//   vendrel-install-check number TEXT MIN MAX
//   vendrel-install-check email TEXT | email-list TEXT | domain TEXT | user DOMAIN\USER
//   vendrel-install-check mail SERVER PORT SENDER RECIPIENTS [--auth USER]
// Validators print "valid" (exit 0) or "invalid" (exit 1); "user" also prints both parts. "mail"
// reads the password from the first line of standard input when --auth is given (never from
// the command line, where other users could see it) and exits with TestMailSettings' result.
// Exit 2: bad command line.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "install/install.h"
#include "install/install_log.h"

namespace {

int Usage() {
  fputs("usage: vendrel-install-check number TEXT MIN MAX\n"
        "       vendrel-install-check email TEXT | email-list TEXT | domain TEXT | user DOMAIN\\USER\n"
        "       vendrel-install-check mail SERVER PORT SENDER RECIPIENTS [--auth USER]"
        "   (password: first line of standard input)\n",
        stderr);
  return 2;
}

bool ParseInt(const char* text, long long low, long long high, long long* out) {
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

int Verdict(int valid) {
  puts(valid ? "valid" : "invalid");
  return valid ? 0 : 1;
}

const char* kResultTexts[] = {
    "test mail sent",
    "the server name cannot be resolved",
    "no IPv4 address for the server, or no socket",
    "cannot connect to the port",
    "sending failed",
    "", "", "",
    "the recipient list is not a valid address list",
    "the mail component refused the message",
    "unknown failure",
};

int Mail(const std::vector<std::string>& a) {
  if (a.size() != 4 && !(a.size() == 6 && a[4] == "--auth")) return Usage();
  long long port;
  if (!ParseInt(a[1].c_str(), 0, 65535, &port)) return Usage();
  std::string password;
  if (a.size() == 6) {
    char* line = nullptr;
    size_t size = 0;
    ssize_t n = getline(&line, &size, stdin);
    if (n > 0) password.assign(line, static_cast<size_t>(n));
    if (line) {
      explicit_bzero(line, size);
      free(line);
    }
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
      password.pop_back();
  }
  char errorText[256] = {};
  const int rc = TestMailSettings(a[0].c_str(), static_cast<unsigned>(port), a[2].c_str(),
                                  a[3].c_str(), a.size() == 6 ? a[5].c_str() : "",
                                  password.c_str(), a.size() == 6 ? "YES" : "NO", errorText);
  explicit_bzero(password.data(), password.size());
  const char* meaning = rc >= 0 && rc <= 10 ? kResultTexts[rc] : "";
  printf("result %d: %s\n", rc, meaning);
  if (errorText[0]) printf("%s\n", errorText);
  if (rc != 0) printf("log: %s\n", InstallLogPath());
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  std::vector<std::string> a(argv + 2, argv + argc);
  if (command == "number") {
    long long low, high;
    if (a.size() != 3 || !ParseInt(a[1].c_str(), INT_MIN, INT_MAX, &low) ||
        !ParseInt(a[2].c_str(), INT_MIN, INT_MAX, &high))
      return Usage();
    return Verdict(IsValidNumber(a[0].c_str(), static_cast<int>(low), static_cast<int>(high)));
  }
  if (a.size() == 1 && command == "email") return Verdict(IsValidEmailAddress(a[0].c_str()));
  if (a.size() == 1 && command == "email-list") return Verdict(IsValidEmailAddressList(a[0].c_str()));
  if (a.size() == 1 && command == "domain") return Verdict(IsValidDomain(a[0].c_str()));
  if (a.size() == 1 && command == "user") {
    std::vector<char> user(a[0].size() + 1), domain(a[0].size() + 1);
    const int valid = IsValidUser(a[0].c_str(), user.data(), domain.data());
    printf("domain: %s\nuser: %s\n", domain.data(), user.data());
    return Verdict(valid);
  }
  if (command == "mail") return Mail(a);
  return Usage();
}
