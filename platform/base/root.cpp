#include "root.h"

#include <cstdlib>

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

std::string VendrelNamespace() {
  const char* ns = getenv("VENDREL_NAMESPACE");
  return ns ? ns : "";
}
