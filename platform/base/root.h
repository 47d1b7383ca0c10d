// The machine root and the kernel-object namespace: the only two environment
// variables that steer behaviour (VENDREL_ROOT, default "/"; VENDREL_NAMESPACE, default derived
// from the root).
#pragma once

#include <string>

// The root folder without a trailing "/" ("" for "/"), read at each call so tests can switch it.
std::string VendrelRoot();
// Joins the root with an absolute path below it: RootPath("/etc/vendrel") -> "$VENDREL_ROOT/etc/vendrel".
std::string RootPath(const char* absolute);
// Prefix for named kernel objects: VENDREL_NAMESPACE when set and not empty; else, under a root
// other than "/", one derived from the resolved root folder, so that two installations on one
// machine never meet; else "".
std::string VendrelNamespace();
// The namespace derived from a root folder ("root" + 16 hex digits + "-"; "" for "/").
std::string RootNamespace(const std::string& root);
