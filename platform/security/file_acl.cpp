// Descriptors of files and folders as mode bits and POSIX ACLs.
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/security/descriptor.h"
#include "platform/security/principals.h"
#include "platform/security/security.h"

namespace {

// The SDDL text as set, kept beside the ACL.
const char kSddlAttribute[] = "user.vendrel.sddl";

const GENERIC_MAPPING kFileMapping = {0x120089, 0x120116, 0x1200A0, 0x1F01FF};
constexpr DWORD kFileRead = 0x1;      // FILE_READ_DATA / FILE_LIST_DIRECTORY
constexpr DWORD kFileWrite = 0x2;     // FILE_WRITE_DATA / FILE_ADD_FILE
constexpr DWORD kFileExecute = 0x20;  // FILE_EXECUTE / FILE_TRAVERSE

std::string Perm(uint32_t bits) {
  std::string s = "---";
  if (bits & 4) s[0] = 'r';
  if (bits & 2) s[1] = 'w';
  if (bits & 1) s[2] = 'x';
  return s;
}

struct ClassRights {
  uint32_t owner, service, group, other;
};

ClassRights Evaluate(const void* d, const GENERIC_MAPPING* mapping, const Principals& p,
                     uint32_t ownerUid, bool inheritable, DWORD r, DWORD w, DWORD x, bool dir) {
  auto bits = [&](DWORD granted) {
    uint32_t b = ClassBits(granted, r, w, x);
    if (dir && (b & 4)) b |= 1;  // listing a folder implies entering it
    return b;
  };
  ClassRights c{};
  std::vector<uint32_t> og = UserGroups(ownerUid);
  c.owner = bits(EvaluateDacl(d, mapping, SidMembership(p, ownerUid, ownerUid, og.data(), og.size()),
                              true, inheritable));
  if (p.haveService && p.serviceUid != ownerUid) {
    std::vector<uint32_t> sg = UserGroups(p.serviceUid);
    c.service = bits(EvaluateDacl(
        d, mapping, SidMembership(p, ownerUid, p.serviceUid, sg.data(), sg.size()), false, inheritable));
  }
  if (p.haveGroup)
    c.group = bits(EvaluateDacl(d, mapping, SidMembership(p, ownerUid, kStrangerUid, &p.groupGid, 1),
                                false, inheritable));
  c.other = bits(EvaluateDacl(d, mapping, SidMembership(p, ownerUid, kStrangerUid, nullptr, 0), false,
                              inheritable));
  return c;
}

std::string AclText(const ClassRights& c, const Principals& p, uint32_t ownerUid) {
  std::string t = "u::" + Perm(c.owner);
  uint32_t mask = c.other;
  if (p.haveService && p.serviceUid != ownerUid) {
    t += ",u:" + std::to_string(p.serviceUid) + ":" + Perm(c.service);
    mask |= c.service;
  }
  t += ",g::" + Perm(c.other);
  if (p.haveGroup) {
    t += ",g:" + std::to_string(p.groupGid) + ":" + Perm(c.group);
    mask |= c.group;
  }
  t += ",m::" + Perm(mask) + ",o::" + Perm(c.other);
  return t;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL ApplyDescriptorToFile(int fd, const void* d, const GENERIC_MAPPING* mapping, DWORD r, DWORD w,
                           DWORD x) {
  if (d && !IsValidSecurityDescriptor(d)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(ErrorFromErrno(errno));
  bool dir = S_ISDIR(st.st_mode);
  Principals p = LoadPrincipals();
  ClassRights c = Evaluate(d, mapping, p, st.st_uid, false, r, w, x, dir);
  mode_t mode = static_cast<mode_t>((c.owner << 6) | (c.other << 3) | c.other);
  std::string text = AclText(c, p, st.st_uid);
  acl_t acl = acl_from_text(text.c_str());
  bool aclSet = false;
  if (acl) {
    aclSet = acl_set_fd(fd, acl) == 0;
    acl_free(acl);
  }
  if (!aclSet && fchmod(fd, mode) != 0) return Fail(ErrorFromErrno(errno));
  if (dir && aclSet) {
    // What new entries of the folder start with.
    ClassRights ci = Evaluate(d, mapping, p, st.st_uid, true, r, w, x, true);
    std::string dt = AclText(ci, p, st.st_uid);
    acl_t def = acl_from_text(dt.c_str());
    if (def) {
      std::string self = "/proc/self/fd/" + std::to_string(fd);
      acl_set_file(self.c_str(), ACL_TYPE_DEFAULT, def);
      acl_free(def);
    }
  }
  return TRUE;
}

BOOL SetFileSddl(const char* path, const char* sddl) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER);
  void* d = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptor(sddl, SDDL_REVISION_1, &d, nullptr))
    return FALSE;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    DWORD e = ErrorFromErrno(errno);
    LocalFree(d);
    return Fail(e);
  }
  BOOL ok = ApplyDescriptorToFile(fd, d, &kFileMapping, kFileRead, kFileWrite, kFileExecute);
  if (ok) {
    std::string text;
    SddlToText(d, &text);
    fsetxattr(fd, kSddlAttribute, text.data(), text.size(), 0);  // best effort
  }
  LocalFree(d);
  close(fd);
  if (ok) SetLastError(ERROR_SUCCESS);
  return ok;
}

BOOL GetFileSddl(const char* path, std::string* sddl) {
  if (!path || !sddl) return Fail(ERROR_INVALID_PARAMETER);
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(ErrorFromErrno(errno));
  char buf[16384];
  ssize_t n = fgetxattr(fd, kSddlAttribute, buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    void* d = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptor(buf, SDDL_REVISION_1, &d, nullptr)) {
      LocalFree(d);
      close(fd);
      *sddl = buf;
      return TRUE;
    }
  }
  // No text kept: describe the mode bits (super-user, owner, product group, everyone).
  struct stat st;
  int rc = fstat(fd, &st);
  close(fd);
  if (rc != 0) return Fail(ErrorFromErrno(errno));
  auto rights = [](uint32_t bits) {
    if ((bits & 7) == 7) return std::string("GA");
    std::string s;
    if (bits & 4) s += "GR";
    if (bits & 2) s += "GW";
    if (bits & 1) s += "GX";
    return s;
  };
  Principals p = LoadPrincipals();
  // A folder's permissions are also what new entries in it start with (as without a default
  // ACL), so a folder's entries are inheritable: adding one entry keeps that for the others.
  const std::string f = S_ISDIR(st.st_mode) ? "OICI" : "";
  std::string s = "D:(A;" + f + ";GA;;;BA)";
  if (uint32_t b = (st.st_mode >> 6) & 7) s += "(A;" + f + ";" + rights(b) + ";;;OW)";
  if (uint32_t b = (st.st_mode >> 3) & 7; b && p.haveGroup && st.st_gid == p.groupGid)
    s += "(A;" + f + ";" + rights(b) + ";;;AU)";
  if (uint32_t b = st.st_mode & 7) s += "(A;" + f + ";" + rights(b) + ";;;WD)";
  *sddl = s;
  return TRUE;
}
