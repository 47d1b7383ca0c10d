// Test fixture of this folder: a temporary machine root and a kernel-object namespace of
// the test's own, and the product's principals mapped onto the account running the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/test_root.h"

class CommonEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(EnterTestRoot("/tmp/vendrel-common-XXXXXX", NewTestNamespace("vt"), &root_, &error))
        << error;
  }
  void TearDown() override { RemoveTestRoot(root_, ""); }
  // A fresh namespace: the objects of earlier steps are out of sight.
  void NewNamespace() { setenv("VENDREL_NAMESPACE", NewTestNamespace("vt").c_str(), 1); }
  std::string root_;
};
