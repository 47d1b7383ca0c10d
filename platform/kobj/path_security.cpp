#include "platform/kobj/path_security.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "platform/security/security.h"
#ifdef VENDREL_HAVE_REGISTRY
#include "platform/registry/registry.h"
#endif

namespace {

struct Ace {
  std::string type, flags, rest;  // rest: rights;object;inherited object;sid
  bool Has(const char* flag) const {
    for (size_t i = 0; i + 1 < flags.size(); i += 2)
      if (flags.compare(i, 2, flag) == 0) return true;
    return false;
  }
  std::string FlagsWithout(const char* flag) const {
    std::string out;
    for (size_t i = 0; i + 1 < flags.size(); i += 2)
      if (flags.compare(i, 2, flag) != 0) out += flags.substr(i, 2);
    return out;
  }
  std::string Text() const { return "(" + type + ";" + flags + ";" + rest + ")"; }
};

// The entries of "D:flags(...)(...)"; false when the text has another shape.
bool Entries(const std::string& sddl, std::vector<Ace>* out) {
  size_t at = sddl.find('(');
  while (at != std::string::npos) {
    const size_t end = sddl.find(')', at);
    if (end == std::string::npos) return false;
    const std::string body = sddl.substr(at + 1, end - at - 1);
    const size_t a = body.find(';');
    const size_t b = a == std::string::npos ? a : body.find(';', a + 1);
    if (b == std::string::npos) return false;
    out->push_back({body.substr(0, a), body.substr(a + 1, b - a - 1), body.substr(b + 1)});
    at = sddl.find('(', end);
  }
  return true;
}

bool SameEntry(const Ace& a, const Ace& b) {
  return a.type == b.type && a.rest == b.rest && a.FlagsWithout("ID") == b.FlagsWithout("ID");
}

bool Contains(const std::vector<Ace>& list, const Ace& e) {
  for (const Ace& x : list)
    if (SameEntry(x, e)) return true;
  return false;
}

// Gives every entry below folder the inherited forms of entries, depth first.
void CarryDown(const std::string& folder, const std::vector<Ace>& entries) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* d = readdir(dir))
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.push_back(d->d_name);
  closedir(dir);
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) continue;
    const bool isFolder = S_ISDIR(st.st_mode);
    std::vector<Ace> inherited;
    for (const Ace& e : entries) {
      if (e.Has("NP") && !isFolder && !e.Has("OI")) continue;
      if (isFolder ? !e.Has("CI") : !e.Has("OI")) continue;
      Ace child = e;
      // A file keeps no inheritance flags; a folder keeps them unless they stop here (NP).
      child.flags = (isFolder && !e.Has("NP") ? e.FlagsWithout("ID") : std::string()) + "ID";
      inherited.push_back(child);
    }
    if (inherited.empty()) continue;
    std::string current;
    std::vector<Ace> have;
    if (!GetFileSddl(path.c_str(), &current) || !Entries(current, &have)) continue;
    std::string next = current;
    for (const Ace& e : inherited)
      if (!Contains(have, e)) next += e.Text();
    if (next != current) SetFileSddl(path.c_str(), next.c_str());
    if (isFolder) {
      std::vector<Ace> further;
      for (const Ace& e : inherited)
        if (!e.Has("NP")) further.push_back(e);
      if (!further.empty()) CarryDown(path, further);
    }
  }
}

}  // namespace

BOOL SecuredPath(const char* name, bool registryKey, std::string* path) {
  if (!registryKey) {
    *path = name;
    return TRUE;
  }
#ifdef VENDREL_HAVE_REGISTRY
  constexpr char kMachine[] = "MACHINE\\";
  if (strncasecmp(name, kMachine, sizeof kMachine - 1) == 0)
    return RegKeyFolder(name + sizeof kMachine - 1, path);
  SetLastError(ERROR_FILE_NOT_FOUND);
#else
  SetLastError(ERROR_NOT_SUPPORTED);
#endif
  return FALSE;
}

DWORD SetPathSecurity(const std::string& path, const std::string& sddl) {
  std::string before;
  std::vector<Ace> old;
  if (GetFileSddl(path.c_str(), &before)) Entries(before, &old);
  if (!SetFileSddl(path.c_str(), sddl.c_str())) return GetLastError();
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::vector<Ace> now, added;
    Entries(sddl, &now);
    for (const Ace& e : now)
      if ((e.Has("OI") || e.Has("CI")) && !Contains(old, e)) added.push_back(e);
    if (!added.empty()) CarryDown(path, added);
  }
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}
