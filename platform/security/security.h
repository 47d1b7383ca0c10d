// Security descriptors as SDDL text (DACL only) and the access check against the
// calling process, with the Windows call names and error numbers the callers use.
// SIDs map onto Linux principals:
//   BA (and SY)  the super-user, uid 0
//   NS           the service account (registry "ServiceAccount" under SOFTWARE\Orlenz\Vendrel,
//                default user "vendrel")
//   AU           members of the product group ("ProductGroup", default group "vendrel"),
//                together with BA and NS
//   BG, AN       every local user that is not in AU
//   WD           everyone
//   OW           the owner of the object (its creator)
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/wintypes.h"

struct SECURITY_ATTRIBUTES {
  DWORD nLength;  // sizeof(SECURITY_ATTRIBUTES), 12 on the original platform
  void* lpSecurityDescriptor;  // from ConvertStringSecurityDescriptorToSecurityDescriptor, or null
  BOOL bInheritHandle;  // kept for callers; handles are never inherited across exec here
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_DESCRIPTOR = void*;

constexpr DWORD SDDL_REVISION_1 = 1;
constexpr DWORD DACL_SECURITY_INFORMATION = 0x4;

// Access rights.
constexpr DWORD DELETE = 0x00010000;
constexpr DWORD READ_CONTROL = 0x00020000;
constexpr DWORD WRITE_DAC = 0x00040000;
constexpr DWORD WRITE_OWNER = 0x00080000;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_READ = 0x80000000;

// How the generic rights of an ACE expand for one kind of object.
struct GENERIC_MAPPING {
  DWORD GenericRead;
  DWORD GenericWrite;
  DWORD GenericExecute;
  DWORD GenericAll;
};

// Parses SDDL text ("D:" with optional flags P, AI, AR, then ACEs "(type;flags;rights;;;sid)",
// types A and D, flags OI CI NP IO ID, rights GA GR GW GX or a hex mask such as 0x1f0003) into a
// self-contained descriptor that the caller frees with LocalFree. *size may be null.
// Errors (last error): ERROR_INVALID_PARAMETER for a malformed string, ERROR_UNKNOWN_REVISION
// for a revision other than SDDL_REVISION_1, ERROR_NONE_MAPPED for a SID that names nobody here,
// ERROR_INVALID_SID for a malformed SID.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptor(const char* sddl, DWORD revision,
                                                         void** sd, DWORD* size);
// Prints a descriptor as SDDL text (the DACL only), freed with LocalFree; *len (may be null) gets
// the length without the terminator. ERROR_UNKNOWN_REVISION for a bad revision,
// ERROR_INVALID_SECURITY_DESCR for a damaged descriptor.
BOOL ConvertSecurityDescriptorToStringSecurityDescriptor(const void* sd, DWORD revision,
                                                         char** text, DWORD* len);
// Frees what the calls above (and GetNamedSecurityInfo) returned; returns null.
void* LocalFree(void* mem);
// TRUE when sd is a descriptor made by this layer and intact.
BOOL IsValidSecurityDescriptor(const void* sd);
// Size in bytes of a valid descriptor, 0 otherwise.
DWORD GetSecurityDescriptorLength(const void* sd);

// Parses and prints in one step, for callers that keep SDDL text.
BOOL SddlToText(const void* sd, std::string* out);

// The rights a descriptor grants the calling process (effective uid and groups), generic rights
// expanded through mapping: deny entries first, then allow entries. The owner (ownerUid) is
// always granted READ_CONTROL | WRITE_DAC. A null descriptor grants everything (no DACL).
DWORD GrantedAccess(const void* sd, const GENERIC_MAPPING* mapping, uint32_t ownerUid);
// TRUE when every right of desired is granted; else FALSE with ERROR_ACCESS_DENIED.
BOOL AccessCheck(const void* sd, const GENERIC_MAPPING* mapping, uint32_t ownerUid, DWORD desired);

// The same check for a process that runs as uid with the groups given (for tests and for
// computing file rights): the groups decide AU membership.
DWORD GrantedAccessFor(const void* sd, const GENERIC_MAPPING* mapping, uint32_t ownerUid,
                       uint32_t uid, const uint32_t* gids, size_t gidCount);

// Permission bits (rw- per class) that a descriptor implies for a kernel object's backing file
// owned by the creator: user from what the owner is granted, group from what a plain product
// group member is granted, other from what any other local user is granted. Read maps to r, write
// to w. *groupGid gets the product group's gid, or (uint32_t)-1 when that group does not exist.
uint32_t DescriptorFileMode(const void* sd, const GENERIC_MAPPING* mapping, uint32_t ownerUid,
                            DWORD readRight, DWORD writeRight, uint32_t* groupGid);

// Gives an open file or folder the permission bits and POSIX ACL that a descriptor implies
// (rights readRight -> r, writeRight -> w, executeRight -> x): the owner class from what the
// owner is granted, a named-user entry for the service account, a named-group entry for the
// product group, other from what any other local user is granted. Inheritable entries (OI/CI)
// of a folder become its default ACL. Without ACL support only the mode bits are set.
BOOL ApplyDescriptorToFile(int fd, const void* sd, const GENERIC_MAPPING* mapping, DWORD readRight,
                           DWORD writeRight, DWORD executeRight);

// Descriptors of files and folders as POSIX ACLs (owner, the service account as a named user,
// the product group, other; OI/CI entries on a folder become its default ACL). The SDDL text is
// kept beside the ACL so that GetFileSddl gives back what was set; a file without it is described
// from its ACL. FALSE with the last error on failure.
BOOL SetFileSddl(const char* path, const char* sddl);
BOOL GetFileSddl(const char* path, std::string* sddl);

// Principals as configured (registry, else the defaults "vendrel"/"vendrel").
std::string ServiceAccountName();
std::string ProductGroupName();
