// Test helper: a temporary machine root and a kernel-object namespace for this process, with the
// product's principals (service account, product group) mapped onto the running user, so that
// descriptors resolve without the "vendrel" account, and the "debug" switch on.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/registry/registry.h"
#include "tests/support/test_root.h"

// tmpl is a mkdtemp template ("/tmp/vendrel-x-XXXXXX"); fills *root with the folder made.
inline void EnterServiceTestRoot(std::string tmpl, const std::string& ns, std::string* root) {
  std::string error;
  ASSERT_TRUE(EnterTestRoot(tmpl, ns, root, &error)) << error;
  ASSERT_EQ(RegWriteDword("SOFTWARE\\Orlenz\\Vendrel", "debug", 1), 0);
}
