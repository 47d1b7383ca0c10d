// The local security authority's account calls: account lookup through the system's user
// database (NSS), and account rights ("SeServiceLogonRight") kept in a rights store under the
// machine root. A SID here is text: "S-1-22-1-<uid>" for a user, "S-1-22-2-<gid>" for a group.
#pragma once

#include <string>
#include <vector>

#include "platform/base/wintypes.h"

using NTSTATUS = LONG;
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS STATUS_NO_SUCH_PRIVILEGE = static_cast<NTSTATUS>(0xC0000060);

// Policy access rights.
constexpr DWORD POLICY_VIEW_LOCAL_INFORMATION = 0x1;
constexpr DWORD POLICY_CREATE_ACCOUNT = 0x10;
constexpr DWORD POLICY_LOOKUP_NAMES = 0x800;

constexpr char SE_SERVICE_LOGON_NAME[] = "SeServiceLogonRight";

enum SID_NAME_USE { SidTypeUser = 1, SidTypeGroup = 2 };

struct LSA_OBJECT_ATTRIBUTES {
  ULONGLONG reserved;  // nothing is read from it
};

// A counted string: Length in bytes without a terminator, MaximumLength the room behind Buffer.
struct LSA_UNICODE_STRING {
  WORD Length;
  WORD MaximumLength;
  const char* Buffer;
};

using LSA_HANDLE = struct LsaPolicy*;

// Opens the local policy (systemName null or empty: this computer). Changing rights
// (POLICY_CREATE_ACCOUNT) needs the super-user or write access to the rights store's folder;
// otherwise STATUS_ACCESS_DENIED.
NTSTATUS LsaOpenPolicy(const char* systemName, const LSA_OBJECT_ATTRIBUTES* attributes, DWORD access,
                       LSA_HANDLE* policy);
NTSTATUS LsaClose(LSA_HANDLE policy);

// Adds rights to an account's entry (kept once each). STATUS_NO_SUCH_PRIVILEGE for a right this
// system does not know, STATUS_ACCESS_DENIED for a policy not opened with POLICY_CREATE_ACCOUNT.
NTSTATUS LsaAddAccountRights(LSA_HANDLE policy, const void* sid, const LSA_UNICODE_STRING* rights,
                             ULONGLONG count);
// Takes rights off (all of them with allRights).
NTSTATUS LsaRemoveAccountRights(LSA_HANDLE policy, const void* sid, BOOL allRights,
                                const LSA_UNICODE_STRING* rights, ULONGLONG count);
// The account's rights; STATUS_OBJECT_NAME_NOT_FOUND when it has none.
NTSTATUS LsaEnumerateAccountRights(LSA_HANDLE policy, const void* sid, std::vector<std::string>* rights);

// The system error number for an NT status (ERROR_ACCESS_DENIED for STATUS_ACCESS_DENIED ...).
DWORD LsaNtStatusToWinError(NTSTATUS status);

// Looks an account up: "name", ".\name" or "COMPUTER\name" (this computer's name, any case); a
// user first, then a group. On success the SID text (with its terminator) is in sid and the
// referenced domain, this computer's name, in domain. When a buffer is too small: FALSE, last
// error ERROR_INSUFFICIENT_BUFFER, *sidSize and *domainSize (characters with the terminator)
// set to what is needed. An unknown account: FALSE with ERROR_NONE_MAPPED.
BOOL LookupAccountName(const char* systemName, const char* accountName, void* sid, DWORD* sidSize,
                       char* domain, DWORD* domainSize, SID_NAME_USE* use);

// This computer's name as the lookup reports it (the host name's first label, upper case).
std::string LsaComputerName();

// True when the account (looked up as above) holds the right in the rights store.
bool LsaAccountHasRight(const char* accountName, const char* right);

// The rights store: one "SID<TAB>right<TAB>account" line per right held.
std::string LsaRightsStorePath();
