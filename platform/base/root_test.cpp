#include "platform/base/root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void SetOrUnset(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

}  // namespace

// Where kernel objects live follows from the two variables: an explicit namespace wins, and
// an installation under its own root gets a namespace of its own.
TEST(VendrelNamespace, FromTheVariablesOrTheRoot) {
  char tmpl[] = "/tmp/vendrel-base-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string a = std::string(tmpl) + "/a", b = std::string(tmpl) + "/b";
  ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
  const std::string link = std::string(tmpl) + "/link";
  ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
  const std::string viaDots = b + "/../a/";

  const std::string derivedA = RootNamespace(a);
  struct Case {
    const char* root;
    const char* ns;
    std::string expected;
    const char* why;
  };
  const Case cases[] = {
      {nullptr, nullptr, "", "the machine's own installation"},
      {"/", nullptr, "", "the root spelled out"},
      {a.c_str(), "t1-", "t1-", "an explicit namespace wins"},
      {a.c_str(), "", derivedA, "an empty namespace counts as unset"},
      {a.c_str(), nullptr, derivedA, "derived from the root"},
      {link.c_str(), nullptr, derivedA, "a link to the root is the same installation"},
      {viaDots.c_str(), nullptr, derivedA, "so is another spelling of its path"},
      {b.c_str(), nullptr, RootNamespace(b), "another root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SetOrUnset("VENDREL_ROOT", c.root);
    SetOrUnset("VENDREL_NAMESPACE", c.ns);
    EXPECT_EQ(VendrelNamespace(), c.expected);
  }
  EXPECT_NE(RootNamespace(a), RootNamespace(b));
  EXPECT_EQ(derivedA.rfind("root", 0), 0u);
  EXPECT_EQ(derivedA.size(), 4u + 16u + 1u);
  unsetenv("VENDREL_ROOT");
  unsetenv("VENDREL_NAMESPACE");
  std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}
