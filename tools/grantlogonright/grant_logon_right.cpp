// GrantLogonRight <Account>: grants the account the right to log on as a service
// ("SeServiceLogonRight") on this computer, so that QvxSrv may run under it.
// Exit 0 granted, 1 no account given, 13 any failure.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/lsa/lsa.h"

namespace {

constexpr size_t kAccountChars = 256;  // buffer; at most 254 characters are taken
constexpr int kExitFailure = 13;

// "<operation> error!" and the system's text for the error, on standard error.
void ReportError(const char* operation, DWORD error) {
  fprintf(stderr, "%s error!\n", operation);
  const char* text = ErrorMessageText(error);
  if (text && text[0]) fprintf(stderr, "%s\r\n", text);
}

}  // namespace

int main(int argc, char** argv) {
  // 1. The account name.
  if (argc < 2) {
    fprintf(stderr, "Usage: %s <Account> \n", argv[0]);
    return 1;
  }
  char account[kAccountChars] = {};
  strncpy(account, argv[1], kAccountChars - 2);

  // 2. The local policy.
  LSA_OBJECT_ATTRIBUTES attributes{};
  LSA_HANDLE policy = nullptr;
  NTSTATUS status = LsaOpenPolicy(nullptr, &attributes, POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES, &policy);
  if (status != STATUS_SUCCESS) {
    ReportError("OpenPolicy", LsaNtStatusToWinError(status));
    return kExitFailure;
  }

  // 3. The account's SID, the buffers grown to what the lookup asks for.
  std::vector<char> sid(128);
  std::vector<char> domain(16);
  bool found = false;
  while (true) {
    DWORD sidSize = static_cast<DWORD>(sid.size());
    DWORD domainSize = static_cast<DWORD>(domain.size());
    SID_NAME_USE use;
    if (LookupAccountName(nullptr, account, sid.data(), &sidSize, domain.data(), &domainSize, &use)) {
      found = true;
      break;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    sid.resize(sidSize);
    domain.resize(domainSize);
  }
  if (!found) {
    const DWORD error = GetLastError();
    ReportError("GetAccountSid", error);
    LsaClose(policy);
    return kExitFailure;
  }
  printf("Referenced domain: %s\r\n", domain.data());

  // 4. The right.
  LSA_UNICODE_STRING right{};
  right.Buffer = SE_SERVICE_LOGON_NAME;
  right.Length = static_cast<WORD>(strlen(SE_SERVICE_LOGON_NAME));
  right.MaximumLength = static_cast<WORD>(right.Length + 2);
  status = LsaAddAccountRights(policy, sid.data(), &right, 1);
  LsaClose(policy);
  if (status != STATUS_SUCCESS) {
    ReportError("SetPrivilegeOnAccount", LsaNtStatusToWinError(status));
    return kExitFailure;
  }
  printf("Privilege set Ok for %s.", account);
  return 0;
}
