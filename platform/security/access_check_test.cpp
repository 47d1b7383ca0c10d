#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "platform/security/security.h"

namespace {

// The event rights: GR query, GW modify, GX synchronize, GA all.
const GENERIC_MAPPING kEvent = {READ_CONTROL | 1, READ_CONTROL | 2, READ_CONTROL | SYNCHRONIZE,
                                0x1F0003};
constexpr uint32_t kNobody = 65534;
constexpr uint32_t kSomeOwner = 4242;

struct Descriptor {
  void* sd = nullptr;
  explicit Descriptor(const char* text) {
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(text, 1, &sd, nullptr)) << text;
  }
  ~Descriptor() { LocalFree(sd); }
};

DWORD ForRoot(const char* text, uint32_t owner = kSomeOwner) {
  Descriptor d(text);
  return GrantedAccessFor(d.sd, &kEvent, owner, 0, nullptr, 0);
}
DWORD ForNobody(const char* text, uint32_t owner = kSomeOwner) {
  Descriptor d(text);
  uint32_t gid = 65534;
  return GrantedAccessFor(d.sd, &kEvent, owner, kNobody, &gid, 1);
}

TEST(AccessCheck, SidsMapOntoLinuxPrincipals) {
  const char* channel = "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)";
  EXPECT_EQ(ForRoot(channel), 0x1F0003u);  // BA: all
  EXPECT_EQ(ForNobody(channel), 0u);       // an outsider is denied by BG/AN
  EXPECT_EQ(ForNobody("D:(A;;GA;;;AN)"), 0x1F0003u);
  EXPECT_EQ(ForNobody("D:(A;;GA;;;BG)"), 0x1F0003u);
  EXPECT_EQ(ForNobody("D:(A;;GA;;;WD)"), 0x1F0003u);
  EXPECT_EQ(ForRoot("D:(A;;GA;;;AN)"), 0u);  // root is in AU, not AN
  EXPECT_EQ(ForRoot("D:(A;;GR;;;AU)"), READ_CONTROL | 1);
  EXPECT_EQ(ForNobody("D:(A;;GA;;;AU)(A;;GA;;;BA)(A;;GA;;;NS)"), 0u);
}

TEST(AccessCheck, DenyEntriesWinWhereverTheyStand) {
  EXPECT_EQ(ForNobody("D:(A;;GA;;;AN)(D;;GW;;;BG)"), 0x1F0003u & ~(READ_CONTROL | 2u));
  EXPECT_EQ(ForNobody("D:(A;;GA;;;WD)(D;;0x100000;;;AN)"), 0x0F0003u);
  // Inherit-only entries do not apply to the object itself.
  EXPECT_EQ(ForNobody("D:(A;OICIIO;GA;;;AN)"), 0u);
}

TEST(AccessCheck, OwnerMayAlwaysReadAndChangeTheDacl) {
  EXPECT_EQ(ForNobody("D:(D;;GA;;;AN)", kNobody), READ_CONTROL | WRITE_DAC);
  EXPECT_EQ(ForNobody("D:(A;;GX;;;OW)", kNobody), READ_CONTROL | SYNCHRONIZE);  // OW replaces it
  EXPECT_EQ(ForNobody("D:", kSomeOwner), 0u);
}

TEST(AccessCheck, CallerCheckSetsAccessDenied) {
  Descriptor none("D:(A;;GA;;;AN)");
  Descriptor all("D:(A;;GA;;;BA)(A;;GA;;;AN)");
  uint32_t me = geteuid();
  SetLastError(0);
  if (me == 0) {
    EXPECT_FALSE(AccessCheck(none.sd, &kEvent, kSomeOwner, SYNCHRONIZE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  EXPECT_TRUE(AccessCheck(all.sd, &kEvent, kSomeOwner, GENERIC_ALL));
  EXPECT_TRUE(AccessCheck(nullptr, &kEvent, kSomeOwner, 0x1F0003));  // no DACL: everything
}

TEST(AccessCheck, FileModeFollowsTheDacl) {
  struct Case {
    const char* sddl;
    uint32_t mode;           // without a product group: the group class gets what others get
    uint32_t modeWithGroup;  // with one: the group class is a plain member's rights
  } cases[] = {
      {"D:(A;;GA;;;WD)", 0666, 0666},
      {"D:(A;;GA;;;BA)(A;;GA;;;OW)", 0600, 0600},
      {"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)", 0600, 0660},
      {"D:(A;;GR;;;AN)(A;;GA;;;OW)", 0644, 0604},
  };
  // Owner is root here.
  const GENERIC_MAPPING section = {READ_CONTROL | 4 | 1, READ_CONTROL | 2, READ_CONTROL | 0x20,
                                   0xF001F};
  for (const Case& c : cases) {
    Descriptor d(c.sddl);
    uint32_t gid = 0;
    uint32_t mode = DescriptorFileMode(d.sd, &section, 0, 4, 2, &gid);
    EXPECT_EQ(mode, gid == static_cast<uint32_t>(-1) ? c.mode : c.modeWithGroup) << c.sddl;
  }
}

}  // namespace

#ifdef VENDREL_HAVE_REGISTRY
#include <cstdlib>

#include "platform/registry/registry.h"

namespace {

// The service account and the product group are settings: point them at nobody / nogroup.
TEST(AccessCheck, ServiceAccountAndProductGroupComeFromTheRegistry) {
  char tmpl[] = "/tmp/vendrel-secreg-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const char* oldRoot = getenv("VENDREL_ROOT");
  std::string saved = oldRoot ? oldRoot : "";
  setenv("VENDREL_ROOT", tmpl, 1);
  const char* sddl = "D:(A;;GX;;;NS)(A;;GR;;;AU)(D;;GA;;;AN)";
  uint32_t nogroup = 65534;
  EXPECT_EQ(ServiceAccountName(), "vendrel");  // defaults without settings
  EXPECT_EQ(ForNobody(sddl), 0u);
  ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "ServiceAccount", "nobody"), ERROR_SUCCESS);
  EXPECT_EQ(ServiceAccountName(), "nobody");
  EXPECT_EQ(ForNobody(sddl), READ_CONTROL | SYNCHRONIZE | 1);  // NS and thereby AU
  ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "ServiceAccount", "vendrel"), ERROR_SUCCESS);
  ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "ProductGroup", "nogroup"), ERROR_SUCCESS);
  Descriptor d(sddl);
  EXPECT_EQ(GrantedAccessFor(d.sd, &kEvent, kSomeOwner, 4243, &nogroup, 1), READ_CONTROL | 1);  // AU
  EXPECT_EQ(GrantedAccessFor(d.sd, &kEvent, kSomeOwner, 4243, nullptr, 0), 0u);  // not a member
  if (oldRoot)
    setenv("VENDREL_ROOT", saved.c_str(), 1);
  else
    unsetenv("VENDREL_ROOT");
  std::system((std::string("rm -rf '") + tmpl + "'").c_str());
}

}  // namespace
#endif
