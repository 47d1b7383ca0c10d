// The registration's access-control routines on a folder tree, a file and a registry key.
#include "filter/isareg/registration_acl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/registry/registry.h"
#include "platform/security/security.h"

namespace {

// Gives each test a fresh directory, named in VENDREL_ROOT, and removes it with everything in it
// afterwards.
class RegistrationAclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/vendrel-regacl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("VENDREL_ROOT", tmpl, 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Takes over the report and frees it. A null report becomes an empty string, so the comparison
  // fails instead of crashing.
  std::string Report(char* report) {
    std::string text = report ? report : "";
    free(report);
    return text;
  }
  std::string root_;
};

TEST_F(RegistrationAclTest, FolderEntriesReachWhatItHolds) {
  const std::string folder = root_ + "/product";
  std::filesystem::create_directories(folder + "/Proc");
  std::ofstream(folder + "/VedraCfg.txt") << "x";
  // Takes all rights from group and others, which gives the later check for "WD" (Everyone in
  // SDDL) its meaning: the parent's entries must not replace these.
  std::filesystem::permissions(folder + "/Proc", std::filesystem::perms::owner_all);
  std::string before;
  // Read before the change, because the expected report quotes the old DACL and its length.
  ASSERT_TRUE(GetFileSddl(folder.c_str(), &before));

  std::string r = Report(AddAceToFolder(folder.c_str(), "(A;OICI;GA;;;NS)"));
  EXPECT_EQ(r, "Directory:" + folder + "\r\nSecurity Desctriptor:\r\n" + before + "\r\nLength:" +
                   std::to_string(before.size()) + "\r\n\r\n CHANGED DACL:\r\n" + before +
                   "(A;OICI;GA;;;NS)\r\n\r\nObject Security Desctriptor Set OK.\r\n");
  // Adding the same entry again must report the duplicate and still end with the DACL being set.
  r = Report(AddAceToFolder(folder.c_str(), "(A;OICI;GA;;;NS)"));
  EXPECT_NE(r.find("\r\n Added ACE ALREADY EXISTS!\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("Object Security Desctriptor Set OK."), std::string::npos) << r;

  std::string text;
  ASSERT_TRUE(GetFileSddl((folder + "/VedraCfg.txt").c_str(), &text));
  // ID marks an inherited entry. A file has nothing to pass on, so OI and CI are gone there, while
  // the subfolder keeps them and shows OICIID.
  EXPECT_NE(text.find("(A;ID;GA;;;NS)"), std::string::npos) << "carried down to a file: " << text;
  ASSERT_TRUE(GetFileSddl((folder + "/Proc").c_str(), &text));
  EXPECT_NE(text.find("(A;OICIID;GA;;;NS)"), std::string::npos) << "and to a folder: " << text;
  EXPECT_EQ(text.find("WD"), std::string::npos) << "the folder's own entries stay its own: " << text;

  r = Report(AddAceToFile((folder + "/VedraCfg.txt").c_str(), "(A;OICI;GA;;;NS)"));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.rfind("File:" + folder + "/VedraCfg.txt\r\nSecurity Desctriptor:\r\n", 0), 0u) << r;
}

TEST_F(RegistrationAclTest, RegistryKeysAndFailures) {
  // Creates the key whose access rights are changed next; the write takes its name without the
  // "MACHINE\" root.
  ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "Path", "/opt/vendrel"), 0);
  std::string r = Report(AddAceToRegistryKey("MACHINE\\SOFTWARE\\Orlenz\\Vendrel", "(A;OICI;GA;;;NS)"));
  EXPECT_EQ(r.rfind("Registry:MACHINE\\SOFTWARE\\Orlenz\\Vendrel\r\nSecurity Desctriptor:\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("Object Security Desctriptor Set OK."), std::string::npos) << r;
  std::string folder, text;
  ASSERT_TRUE(RegKeyFolder("SOFTWARE\\Orlenz\\Vendrel", &folder));
  // The inherited entry must also reach the file that lies in the key's folder.
  ASSERT_TRUE(GetFileSddl((folder + "/.values").c_str(), &text));
  EXPECT_NE(text.find("(A;ID;GA;;;NS)"), std::string::npos) << text;
  char value[64] = {};
  EXPECT_TRUE(RegReadString("SOFTWARE\\Orlenz\\Vendrel", "Path", value, sizeof value)) << "still readable";

  // expected is only a part of the report. The first two objects do not exist under this test's
  // root or on disk, so reading fails with code 2. The third is the key made above: its DACL can
  // be read, and the unknown account XX fails only at the conversion back.
  struct Case {
    char* (*routine)(const char*, const char*);
    const char* name;
    const char* ace;
    const char* expected;
  } cases[] = {
      {AddAceToRegistryKey, "MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup", "(A;OICI;GA;;;NS)",
       "ERROR: Failed to Get GetNamedSecurityInfo Return:2 GetLastError:2 pSecDes:0\r\nDoes object exist? Or "
       "not enough privileges?"},
      {AddAceToFolder, "/no/such/folder", "(A;OICI;GA;;;NS)",
       "ERROR: Failed to Get GetNamedSecurityInfo Return:2 GetLastError:2 pSecDes:0\r\nDoes object exist? Or "
       "not enough privileges?"},
      {AddAceToRegistryKey, "MACHINE\\SOFTWARE\\Orlenz\\Vendrel", "(A;OICI;GA;;;XX)", "ERROR: Failed convert"},
  };
  for (const Case& c : cases) {
    r = Report(c.routine(c.name, c.ace));
    EXPECT_NE(r.find(c.expected), std::string::npos) << c.name << "\n" << r;
  }
}

}  // namespace
