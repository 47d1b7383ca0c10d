// IsValidNumber, IsValidEmailAddress, IsValidEmailAddressList, IsValidDomain, IsValidUser and
// the two mail-settings stubs.
#include "install/validators.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "install/install.h"
#include "install/install_log.h"

#define INSTALL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Every byte but 0..31, ",", ";", "@" and 128..255; the blank counts.
bool IsAddressChar(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  return c >= 32 && c < 128 && c != ',' && c != ';' && c != '@';
}

bool IsLabelChar(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string Trimmed(const char* text) {
  const char* b = text;
  while (*b && IsBlank(*b)) ++b;
  const char* e = b + strlen(b);
  while (e > b && IsBlank(e[-1])) --e;
  return std::string(b, e);
}

// Length of the domain name at p: labels separated by single dots, a dot at the end accepted.
size_t DomainLength(const char* p) {
  size_t n = 0;
  if (!IsLabelChar(p[0])) return 0;
  while (true) {
    while (IsLabelChar(p[n])) ++n;
    if (p[n] != '.') return n;
    if (!IsLabelChar(p[n + 1])) return n + 1;  // the final dot
    ++n;
  }
}

size_t LocalPartLength(const char* p) {
  size_t n = 0;
  while (IsAddressChar(p[n])) ++n;
  if (n > 0 && p[n] == '@') return n;
  if (p[0] != '"') return 0;
  n = 1;
  while (IsAddressChar(p[n]) && p[n] != '"') ++n;
  return p[n] == '"' ? n + 1 : 0;
}

}  // namespace

size_t EmailAddressLength(const char* text) {
  const size_t local = LocalPartLength(text);
  if (local == 0 || text[local] != '@') return 0;
  const size_t domain = DomainLength(text + local + 1);
  return domain == 0 ? 0 : local + 1 + domain;
}

bool SplitEmailAddressList(const char* text, size_t maxLength, std::vector<std::string>* out) {
  const std::string list = Trimmed(text);
  if (list.empty()) return false;
  const char* p = list.c_str();
  while (*p) {
    if (IsBlank(*p) || *p == ';' || *p == ',') {
      ++p;
      continue;
    }
    const size_t n = EmailAddressLength(p);
    if (n == 0 || n > maxLength) return false;
    if (out) out->emplace_back(p, n);
    p += n;
  }
  return true;
}

INSTALL_EXPORT int IsValidNumber(const char* text, int minimum, int maximum) {
  if (!text) {
    InstallLog("Exception caught while validating number");
    return 0;
  }
  const std::string trimmed = Trimmed(text);
  // The C library's conversion: optional sign, digits up to the first other character; values
  // past 32 bits stay at the nearest limit.
  errno = 0;
  long long v = strtoll(trimmed.c_str(), nullptr, 10);
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  char canonical[16];
  snprintf(canonical, sizeof canonical, "%d", static_cast<int>(v));
  return trimmed == canonical && v >= minimum && v <= maximum ? 1 : 0;
}

INSTALL_EXPORT int IsValidEmailAddress(const char* text) {
  if (!text) {
    InstallLog("Exception caught while validating email address");
    return 0;
  }
  return EmailAddressLength(Trimmed(text).c_str()) > 0 ? 1 : 0;
}

INSTALL_EXPORT int IsValidEmailAddressList(const char* text) {
  if (!text) {
    InstallLog("Exception caught while validating email address list");
    return 0;
  }
  return SplitEmailAddressList(text, SIZE_MAX, nullptr) ? 1 : 0;
}

INSTALL_EXPORT int IsValidDomain(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (IsBlank(*p)) ++p;
  const size_t n = DomainLength(p);
  if (n == 0) return 0;
  p += n;
  while (IsBlank(*p)) ++p;
  return *p == '\0' ? 1 : 0;
}

INSTALL_EXPORT int IsValidUser(const char* account, char* user, char* domain) {
  if (!account || !user || !domain) {
    InstallLog("Exception caught while validating user name");
    return 0;
  }
  const std::string trimmed = Trimmed(account);
  const size_t slash = trimmed.find('\\');
  if (slash == std::string::npos) return 0;
  const std::string domainPart = trimmed.substr(0, slash);
  const std::string userPart = trimmed.substr(slash + 1);
  // Each part is shorter than the account, for which the caller has room.
  memcpy(user, userPart.c_str(), userPart.size() + 1);
  memcpy(domain, domainPart.c_str(), domainPart.size() + 1);
  if (userPart.empty() || userPart.find_first_of("\"/\\[]:;|=,+*?<>") != std::string::npos) return 0;
  return domainPart == "." || IsValidDomain(domainPart.c_str()) ? 1 : 0;
}

INSTALL_EXPORT int GetMailSettings(void) { return 0; }
INSTALL_EXPORT int SetMailSettings(void) { return 0; }
