// Test fixture of this folder: a temporary machine root and a kernel-object namespace of
// the test's own, and the product's principals mapped onto the account running the test.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/registry/registry.h"

class CommonEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vendrel-common-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("VENDREL_ROOT", root_.c_str(), 1);
    NewNamespace();
    const passwd* user = getpwuid(geteuid());
    const group* grp = getgrgid(getegid());
    ASSERT_TRUE(user && grp);
    ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "ServiceAccount", user->pw_name), 0);
    ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "ProductGroup", grp->gr_name), 0);
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
  // A fresh namespace: the objects of earlier steps are out of sight.
  void NewNamespace() {
    static int counter = 0;
    std::string ns = "vt" + std::to_string(getpid()) + "x" + std::to_string(++counter) + "-";
    setenv("VENDREL_NAMESPACE", ns.c_str(), 1);
  }
  std::string root_;
};
