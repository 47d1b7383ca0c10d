// Test helper: a temporary machine root and a kernel-object namespace for this process, with the
// product's principals (service account, product group) mapped onto the running user, so that
// descriptors resolve without the "vendrel" account, and the "debug" switch on.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/registry/registry.h"

// tmpl is a mkdtemp template ("/tmp/vendrel-x-XXXXXX"); fills *root with the folder made.
inline void EnterServiceTestRoot(std::string tmpl, const std::string& ns, std::string* root) {
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  *root = tmpl;
  setenv("VENDREL_ROOT", root->c_str(), 1);
  setenv("VENDREL_NAMESPACE", ns.c_str(), 1);
  const passwd* user = getpwuid(geteuid());
  const group* grp = getgrgid(getegid());
  ASSERT_TRUE(user && grp);
  ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "ServiceAccount", user->pw_name), 0);
  ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "ProductGroup", grp->gr_name), 0);
  ASSERT_EQ(RegWriteDword("SOFTWARE\\Orlenz\\Vendrel", "debug", 1), 0);
}
