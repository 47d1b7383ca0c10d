// A temporary machine root and a kernel-object namespace of the test's own, with the product's
// principals (service account, product group) mapped onto the running user and group, so that
// descriptors resolve without the "vendrel" account. Header-only, so that the tests of every
// folder (common, service, scanners, filter) can use it whatever part of the tree is built.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/registry/registry.h"

// Makes a folder from the mkdtemp template (".../name-XXXXXX") and sets VENDREL_ROOT to it and
// VENDREL_NAMESPACE to ns, then writes the principals into the root's settings. False, with the
// reason in *error when given, when any of it fails.
inline bool EnterTestRoot(std::string tmpl, const std::string& ns, std::string* root,
                          std::string* error = nullptr) {
  auto fail = [&](const char* why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (mkdtemp(tmpl.data()) == nullptr) return fail("mkdtemp failed");
  *root = tmpl;
  setenv("VENDREL_ROOT", root->c_str(), 1);
  setenv("VENDREL_NAMESPACE", ns.c_str(), 1);
  const passwd* user = getpwuid(geteuid());
  const group* grp = getgrgid(getegid());
  if (user == nullptr || grp == nullptr) return fail("no user or group for this process");
  if (RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "ServiceAccount", user->pw_name) != 0 ||
      RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "ProductGroup", grp->gr_name) != 0)
    return fail("cannot write the principals");
  return true;
}

// A namespace no other test process uses: prefix, the process id and a counter.
inline std::string NewTestNamespace(const char* prefix) {
  static int counter = 0;
  return std::string(prefix) + std::to_string(getpid()) + "x" + std::to_string(++counter) + "-";
}

// "/tmp/<prefix>-XXXXXX" with a namespace made from prefix (NewTestNamespace).
inline bool MakeTestRoot(const char* prefix, std::string* root, std::string* ns,
                         std::string* error = nullptr) {
  *ns = NewTestNamespace(prefix);
  return EnterTestRoot(std::string("/tmp/") + prefix + "-XXXXXX", *ns, root, error);
}

// Removes the root and what the namespace left in /dev/shm.
inline void RemoveTestRoot(const std::string& root, const std::string& ns) {
  if (root.empty()) return;
  std::string command = "rm -rf '" + root + "'";
  if (!ns.empty()) command += " /dev/shm/vendrel" + ns + "*";
  std::system(command.c_str());
}
