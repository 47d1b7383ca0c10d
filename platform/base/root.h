// The machine root and the kernel-object namespace: the only two environment
// variables that steer behaviour (VENDREL_ROOT, default "/"; VENDREL_NAMESPACE, default "").
#pragma once

#include <string>

// The root folder without a trailing "/" ("" for "/"), read at each call so tests can switch it.
std::string VendrelRoot();
// Joins the root with an absolute path below it: RootPath("/etc/vendrel") -> "$VENDREL_ROOT/etc/vendrel".
std::string RootPath(const char* absolute);
// Prefix for named kernel objects.
std::string VendrelNamespace();
