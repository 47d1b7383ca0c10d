#include "platform/lsa/lsa.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/base/root.h"
#include "platform/fs/fs.h"

struct LsaPolicy {
  DWORD access;
};

namespace {

const char* const kKnownRights[] = {SE_SERVICE_LOGON_NAME};

struct Entry {
  std::string sid, right, account;
};

std::string StoreFolder() { return RootPath("/etc/vendrel"); }

bool ReadStore(std::vector<Entry>* out) {
  std::string text;
  if (!FsReadFile(LsaRightsStorePath().c_str(), &text)) return GetLastError() == ERROR_FILE_NOT_FOUND;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find('\t');
    const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    out->push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return true;
}

// Applies change to the store's entries under its lock and writes them back atomically.
template <typename Change>
NTSTATUS UpdateStore(Change change) {
  const std::string path = LsaRightsStorePath();
  FsCreateFolders(StoreFolder().c_str());
  const int fd = FsLockForUpdate(path.c_str(), 0644);
  if (fd < 0) return GetLastError() == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_UNSUCCESSFUL;
  std::vector<Entry> entries;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (ReadStore(&entries)) {
    status = change(&entries);
    if (status == STATUS_SUCCESS) {
      std::string text;
      for (const Entry& e : entries) text += e.sid + "\t" + e.right + "\t" + e.account + "\n";
      if (!FsReplaceFile(path.c_str(), text.data(), text.size()))
        status = GetLastError() == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_UNSUCCESSFUL;
    }
  }
  FsClose(fd);
  return status;
}

bool KnownRight(const std::string& right) {
  for (const char* known : kKnownRights)
    if (right == known) return true;
  return false;
}

// A SID text of this system: "S-1-22-1-<n>" or "S-1-22-2-<n>".
bool SidText(const void* sid, std::string* out) {
  if (!sid) return false;
  const char* s = static_cast<const char*>(sid);
  const size_t n = strnlen(s, 64);
  if (n == 0 || n == 64 || (strncmp(s, "S-1-22-1-", 9) != 0 && strncmp(s, "S-1-22-2-", 9) != 0))
    return false;
  for (size_t i = 9; i < n; ++i)
    if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
  out->assign(s, n);
  return n > 9;
}

// The name of the account a SID names, for the store's readers.
std::string AccountOf(const std::string& sid) {
  const unsigned long id = strtoul(sid.c_str() + 9, nullptr, 10);
  std::vector<char> buf(16384);
  if (sid[7] == '1') {
    passwd pw, *r = nullptr;
    if (getpwuid_r(static_cast<uid_t>(id), &pw, buf.data(), buf.size(), &r) == 0 && r) return r->pw_name;
  } else {
    group gr, *r = nullptr;
    if (getgrgid_r(static_cast<gid_t>(id), &gr, buf.data(), buf.size(), &r) == 0 && r) return r->gr_name;
  }
  return "";
}

bool Writable(const LSA_HANDLE policy) { return policy && (policy->access & POLICY_CREATE_ACCOUNT); }

}  // namespace

std::string LsaRightsStorePath() { return StoreFolder() + "/rights"; }

std::string LsaComputerName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "LOCALHOST";
  std::string s(name);
  s = s.substr(0, s.find('.'));
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

NTSTATUS LsaOpenPolicy(const char* systemName, const LSA_OBJECT_ATTRIBUTES*, DWORD access,
                       LSA_HANDLE* policy) {
  if (!policy) return STATUS_INVALID_PARAMETER;
  *policy = nullptr;
  if (systemName && systemName[0] && strcasecmp(systemName, LsaComputerName().c_str()) != 0)
    return STATUS_ACCESS_DENIED;  // only this computer's policy is reachable
  if (access & POLICY_CREATE_ACCOUNT) {
    // Changing rights is for whoever may write the store.
    const std::string folder = StoreFolder();
    FsCreateFolders(folder.c_str());
    const std::string path = LsaRightsStorePath();
    const bool ok = geteuid() == 0 ||
                    (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 &&
                     (faccessat(AT_FDCWD, path.c_str(), F_OK, 0) != 0 ||
                      faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0));
    if (!ok) return STATUS_ACCESS_DENIED;
  }
  *policy = new LsaPolicy{access};
  return STATUS_SUCCESS;
}

NTSTATUS LsaClose(LSA_HANDLE policy) {
  delete policy;
  return STATUS_SUCCESS;
}

NTSTATUS LsaAddAccountRights(LSA_HANDLE policy, const void* sid, const LSA_UNICODE_STRING* rights,
                             ULONGLONG count) {
  std::string sidText;
  if (!SidText(sid, &sidText) || (!rights && count)) return STATUS_INVALID_PARAMETER;
  if (!Writable(policy)) return STATUS_ACCESS_DENIED;
  std::vector<std::string> names;
  for (ULONGLONG i = 0; i < count; ++i) {
    if (!rights[i].Buffer) return STATUS_INVALID_PARAMETER;
    names.emplace_back(rights[i].Buffer, rights[i].Length);
    if (!KnownRight(names.back())) return STATUS_NO_SUCH_PRIVILEGE;
  }
  const std::string account = AccountOf(sidText);
  return UpdateStore([&](std::vector<Entry>* entries) {
    for (const std::string& right : names) {
      bool present = false;
      for (const Entry& e : *entries) present = present || (e.sid == sidText && e.right == right);
      if (!present) entries->push_back({sidText, right, account});
    }
    return STATUS_SUCCESS;
  });
}

NTSTATUS LsaRemoveAccountRights(LSA_HANDLE policy, const void* sid, BOOL allRights,
                                const LSA_UNICODE_STRING* rights, ULONGLONG count) {
  std::string sidText;
  if (!SidText(sid, &sidText) || (!allRights && !rights && count)) return STATUS_INVALID_PARAMETER;
  if (!Writable(policy)) return STATUS_ACCESS_DENIED;
  std::vector<std::string> names;
  for (ULONGLONG i = 0; !allRights && i < count; ++i) names.emplace_back(rights[i].Buffer, rights[i].Length);
  return UpdateStore([&](std::vector<Entry>* entries) {
    std::vector<Entry> kept;
    for (const Entry& e : *entries) {
      bool drop = e.sid == sidText && allRights;
      for (const std::string& right : names) drop = drop || (e.sid == sidText && e.right == right);
      if (!drop) kept.push_back(e);
    }
    entries->swap(kept);
    return STATUS_SUCCESS;
  });
}

NTSTATUS LsaEnumerateAccountRights(LSA_HANDLE policy, const void* sid, std::vector<std::string>* rights) {
  std::string sidText;
  if (!policy || !rights || !SidText(sid, &sidText)) return STATUS_INVALID_PARAMETER;
  rights->clear();
  std::vector<Entry> entries;
  if (!ReadStore(&entries)) return STATUS_UNSUCCESSFUL;
  for (const Entry& e : entries)
    if (e.sid == sidText) rights->push_back(e.right);
  return rights->empty() ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
}

DWORD LsaNtStatusToWinError(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_NO_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_NO_SUCH_PRIVILEGE: return ERROR_NO_SUCH_PRIVILEGE;
    default: return ERROR_GEN_FAILURE;
  }
}

BOOL LookupAccountName(const char*, const char* accountName, void* sid, DWORD* sidSize, char* domain,
                       DWORD* domainSize, SID_NAME_USE* use) {
  if (!accountName || !sidSize || !domainSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // 1. The name, without a domain part that names this computer.
  std::string name = accountName;
  const std::string computer = LsaComputerName();
  const size_t slash = name.find('\\');
  if (slash != std::string::npos) {
    const std::string part = name.substr(0, slash);
    if (part != "." && strcasecmp(part.c_str(), computer.c_str()) != 0) {
      SetLastError(ERROR_NONE_MAPPED);  // no other domain is known here
      return FALSE;
    }
    name = name.substr(slash + 1);
  }
  // 2. A user, else a group, from the system's database.
  std::string sidText;
  SID_NAME_USE kind = SidTypeUser;
  std::vector<char> buf(16384);
  passwd pw, *pr = nullptr;
  group gr, *gp = nullptr;
  if (!name.empty() && getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &pr) == 0 && pr) {
    sidText = "S-1-22-1-" + std::to_string(pr->pw_uid);
  } else if (!name.empty() && getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &gp) == 0 && gp) {
    sidText = "S-1-22-2-" + std::to_string(gp->gr_gid);
    kind = SidTypeGroup;
  } else {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  // 3. Into the caller's buffers, or the sizes they need.
  const DWORD sidNeeded = static_cast<DWORD>(sidText.size() + 1);
  const DWORD domainNeeded = static_cast<DWORD>(computer.size() + 1);
  if (!sid || !domain || *sidSize < sidNeeded || *domainSize < domainNeeded) {
    *sidSize = sidNeeded;
    *domainSize = domainNeeded;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(sid, sidText.c_str(), sidNeeded);
  memcpy(domain, computer.c_str(), domainNeeded);
  *sidSize = sidNeeded;
  *domainSize = domainNeeded - 1;
  if (use) *use = kind;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

bool LsaAccountHasRight(const char* accountName, const char* right) {
  char sid[64], domain[256];
  DWORD sidSize = sizeof sid, domainSize = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountName(nullptr, accountName, sid, &sidSize, domain, &domainSize, &use)) return false;
  LSA_HANDLE policy = nullptr;
  if (LsaOpenPolicy(nullptr, nullptr, POLICY_LOOKUP_NAMES, &policy) != STATUS_SUCCESS) return false;
  std::vector<std::string> rights;
  const NTSTATUS status = LsaEnumerateAccountRights(policy, sid, &rights);
  LsaClose(policy);
  if (status != STATUS_SUCCESS) return false;
  for (const std::string& r : rights)
    if (r == right) return true;
  return false;
}
