#include "root.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

std::string VendrelRoot() {
  const char* root = getenv("VENDREL_ROOT");
  std::string r = (root && *root) ? root : "/";
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

std::string RootPath(const char* absolute) {
  std::string p = VendrelRoot();
  if (absolute[0] != '/') p += '/';
  p += absolute;
  return p;
}

std::string RootNamespace(const std::string& root) {
  if (root.empty()) return "";
  // The folder as the system resolves it, so "./var" and its full path give one namespace.
  char resolved[PATH_MAX];
  std::string canonical = realpath(root.c_str(), resolved) ? resolved : root;
  if (canonical == "/") return "";
  uint64_t hash = 14695981039346656037ULL;  // FNV-1a over the path's bytes
  for (unsigned char c : canonical) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char text[32];
  snprintf(text, sizeof text, "root%016llx-", static_cast<unsigned long long>(hash));
  return text;
}

std::string VendrelNamespace() {
  const char* ns = getenv("VENDREL_NAMESPACE");
  if (ns && *ns) return ns;
  // Kernel objects are looked up by every call: remember the namespace of each root seen.
  static std::mutex lock;
  static std::map<std::string, std::string>* derived = new std::map<std::string, std::string>();
  std::string root = VendrelRoot();
  std::lock_guard<std::mutex> hold(lock);
  auto it = derived->find(root);
  if (it != derived->end()) return it->second;
  std::string result = RootNamespace(root);
  (*derived)[root] = result;
  return result;
}
