// Who a SID names on this machine, and the access check of a descriptor against a process.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/security/descriptor.h"
#include "platform/security/principals.h"
#include "platform/security/security.h"

#ifdef VENDREL_HAVE_REGISTRY
#include "platform/registry/registry.h"
#endif

namespace {

const char kProductKey[] = "SOFTWARE\\Orlenz\\Vendrel";

std::string Setting(const char* name, const char* fallback) {
#ifdef VENDREL_HAVE_REGISTRY
  DWORD saved = GetLastError();
  char value[256] = "";
  BOOL ok = RegReadString(kProductKey, name, value, sizeof value);
  SetLastError(saved);
  if (ok && value[0]) return value;
#else
  (void)kProductKey;
  (void)name;
#endif
  return fallback;
}

}  // namespace

std::string ServiceAccountName() { return Setting("ServiceAccount", "vendrel"); }
std::string ProductGroupName() { return Setting("ProductGroup", "vendrel"); }

Principals LoadPrincipals() {
  Principals p{};
  std::string account = ServiceAccountName();
  std::string groupName = ProductGroupName();
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* pwr = nullptr;
  if (getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &pwr) == 0 && pwr) {
    p.haveService = true;
    p.serviceUid = pw.pw_uid;
  }
  struct group gr{};
  struct group* grr = nullptr;
  if (getgrnam_r(groupName.c_str(), &gr, buf.data(), buf.size(), &grr) == 0 && grr) {
    p.haveGroup = true;
    p.groupGid = gr.gr_gid;
  }
  return p;
}

std::vector<uint32_t> UserGroups(uint32_t uid) {
  std::vector<uint32_t> out;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* pwr = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &pwr) != 0 || !pwr) return out;
  int n = 64;
  std::vector<gid_t> g(n);
  if (getgrouplist(pw.pw_name, pw.pw_gid, g.data(), &n) == -1) {
    g.resize(n);
    if (getgrouplist(pw.pw_name, pw.pw_gid, g.data(), &n) == -1) n = 0;
  }
  for (int i = 0; i < n; ++i) out.push_back(g[i]);
  return out;
}

uint32_t SidMembership(const Principals& p, uint32_t ownerUid, uint32_t uid, const uint32_t* gids,
                       size_t gidCount) {
  uint32_t m = 1u << sd::kSidWD;
  bool root = uid == 0;
  bool service = p.haveService && uid == p.serviceUid;
  bool member = false;
  if (p.haveGroup)
    for (size_t i = 0; i < gidCount; ++i)
      if (gids[i] == p.groupGid) member = true;
  if (root) m |= (1u << sd::kSidBA) | (1u << sd::kSidSY);
  if (service) m |= 1u << sd::kSidNS;
  if (root || service || member)
    m |= 1u << sd::kSidAU;
  else
    m |= (1u << sd::kSidBG) | (1u << sd::kSidAN);
  if (uid == ownerUid) m |= 1u << sd::kSidOW;
  return m;
}

DWORD MapRights(DWORD mask, const GENERIC_MAPPING* mapping) {
  DWORD out = mask & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
  if (mask & GENERIC_ALL) out |= mapping->GenericAll;
  if (mask & GENERIC_READ) out |= mapping->GenericRead;
  if (mask & GENERIC_WRITE) out |= mapping->GenericWrite;
  if (mask & GENERIC_EXECUTE) out |= mapping->GenericExecute;
  return out;
}

DWORD EvaluateDacl(const void* d, const GENERIC_MAPPING* mapping, uint32_t membership, bool isOwner,
                   bool inheritableOnly) {
  if (!d) return mapping->GenericAll | STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE;
  if (!IsValidSecurityDescriptor(d)) return 0;
  const sd::Header* h = static_cast<const sd::Header*>(d);
  const sd::Ace* a = sd::Aces(d);
  DWORD allowed = 0, denied = 0;
  bool ownerAce = false;
  for (DWORD k = 0; k < h->AceCount; ++k) {
    if (inheritableOnly) {
      if (!(a[k].Flags & (sd::kObjectInherit | sd::kContainerInherit))) continue;
    } else if (a[k].Flags & sd::kInheritOnly) {
      continue;
    }
    if (a[k].Sid == sd::kSidOW) ownerAce = true;
    if (!(membership & (1u << a[k].Sid))) continue;
    DWORD mask = MapRights(a[k].Mask, mapping);
    if (a[k].Type == sd::kDeny)
      denied |= mask;
    else
      allowed |= mask;
  }
  DWORD granted = allowed & ~denied;
  if (isOwner && !ownerAce && !inheritableOnly) granted |= READ_CONTROL | WRITE_DAC;
  return granted;
}

DWORD GrantedAccessFor(const void* d, const GENERIC_MAPPING* mapping, uint32_t ownerUid, uint32_t uid,
                       const uint32_t* gids, size_t gidCount) {
  Principals p = LoadPrincipals();
  uint32_t m = SidMembership(p, ownerUid, uid, gids, gidCount);
  return EvaluateDacl(d, mapping, m, uid == ownerUid, false);
}

DWORD GrantedAccess(const void* d, const GENERIC_MAPPING* mapping, uint32_t ownerUid) {
  std::vector<uint32_t> gids;
  gids.push_back(getegid());
  int n = getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> g(n);
    n = getgroups(n, g.data());
    for (int i = 0; i < n; ++i) gids.push_back(g[i]);
  }
  return GrantedAccessFor(d, mapping, ownerUid, geteuid(), gids.data(), gids.size());
}

BOOL AccessCheck(const void* d, const GENERIC_MAPPING* mapping, uint32_t ownerUid, DWORD desired) {
  DWORD want = MapRights(desired, mapping);
  if ((GrantedAccess(d, mapping, ownerUid) & want) != want) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

uint32_t ClassBits(DWORD granted, DWORD readRight, DWORD writeRight, DWORD executeRight) {
  uint32_t bits = 0;
  if (granted & readRight) bits |= 4;
  if (granted & writeRight) bits |= 2;
  if (executeRight && (granted & executeRight)) bits |= 1;
  return bits;
}

uint32_t DescriptorFileMode(const void* d, const GENERIC_MAPPING* mapping, uint32_t ownerUid,
                            DWORD readRight, DWORD writeRight, uint32_t* groupGid) {
  Principals p = LoadPrincipals();
  if (groupGid) *groupGid = p.haveGroup ? p.groupGid : static_cast<uint32_t>(-1);
  std::vector<uint32_t> ownerGroups = UserGroups(ownerUid);
  uint32_t mo = SidMembership(p, ownerUid, ownerUid, ownerGroups.data(), ownerGroups.size());
  uint32_t user = ClassBits(EvaluateDacl(d, mapping, mo, true, false), readRight, writeRight, 0);
  uint32_t mx = SidMembership(p, ownerUid, kStrangerUid, nullptr, 0);
  uint32_t other = ClassBits(EvaluateDacl(d, mapping, mx, false, false), readRight, writeRight, 0);
  // Without a product group the file's group is nobody in particular: it gets what others get.
  uint32_t group = other;
  if (p.haveGroup) {
    uint32_t mg = SidMembership(p, ownerUid, kStrangerUid, &p.groupGid, 1);
    group = ClassBits(EvaluateDacl(d, mapping, mg, false, false), readRight, writeRight, 0);
  }
  return (user << 6) | (group << 3) | other;
}
