// SDDL text <-> descriptor for the DACL subset the system uses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/security/descriptor.h"
#include "platform/security/security.h"

namespace {

struct SidName {
  const char* alias;
  const char* numeric;
};
// Indexed by sd::Sid.
const SidName kSids[] = {
    {"", ""},
    {"AU", "S-1-5-11"},
    {"BA", "S-1-5-32-544"},
    {"NS", "S-1-5-20"},
    {"BG", "S-1-5-32-546"},
    {"AN", "S-1-5-7"},
    {"WD", "S-1-1-0"},
    {"SY", "S-1-5-18"},
    {"OW", "S-1-3-4"},
};
static_assert(sizeof(kSids) / sizeof(kSids[0]) == sd::kSidLast);

struct Token {
  const char* text;
  DWORD value;
};
const Token kAceFlags[] = {{"OI", sd::kObjectInherit},
                           {"CI", sd::kContainerInherit},
                           {"NP", sd::kNoPropagate},
                           {"IO", sd::kInheritOnly},
                           {"ID", sd::kInherited}};
const Token kRights[] = {
    {"GA", GENERIC_ALL}, {"GR", GENERIC_READ}, {"GW", GENERIC_WRITE}, {"GX", GENERIC_EXECUTE}};
const Token kDaclFlags[] = {
    {"P", sd::kProtected}, {"AR", sd::kAutoInheritReq}, {"AI", sd::kAutoInherited}};

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Splits "tok1tok2..." into known tokens; false when something is left over.
bool ParseTokens(const std::string& s, const Token* table, size_t n, DWORD* out) {
  DWORD v = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t k = 0;
    for (; k < n; ++k) {
      size_t len = strlen(table[k].text);
      if (s.compare(i, len, table[k].text) == 0) break;
    }
    if (k == n) return false;
    v |= table[k].value;
    i += strlen(table[k].text);
  }
  *out = v;
  return true;
}

bool ParseRights(const std::string& s, DWORD* out) {
  if (s.empty()) return false;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    if (s.size() > 10) return false;
    for (size_t i = 2; i < s.size(); ++i)
      if (!isxdigit(static_cast<unsigned char>(s[i]))) return false;
    *out = static_cast<DWORD>(strtoul(s.c_str() + 2, nullptr, 16));
    return true;
  }
  return ParseTokens(s, kRights, sizeof(kRights) / sizeof(kRights[0]), out);
}

// ERROR_SUCCESS with *sid, or ERROR_NONE_MAPPED / ERROR_INVALID_SID.
DWORD ParseSid(const std::string& s, BYTE* sid) {
  if (s.empty()) return ERROR_INVALID_SID;
  bool numeric = s.size() >= 2 && (s[0] == 'S' || s[0] == 's') && s[1] == '-';
  if (numeric) {
    // S-<revision>-<authority>-<sub>... with decimal parts; revision 1.
    std::vector<std::string> parts = Split(s.substr(2), '-');
    if (parts.size() < 3 || parts.size() > 17 || parts[0] != "1") return ERROR_INVALID_SID;
    for (const std::string& p : parts) {
      if (p.empty() || p.size() > 10) return ERROR_INVALID_SID;
      for (char c : p)
        if (c < '0' || c > '9') return ERROR_INVALID_SID;
    }
    std::string canon = "S";
    for (const std::string& p : parts) canon += "-" + std::to_string(strtoull(p.c_str(), nullptr, 10));
    for (BYTE i = 1; i < sd::kSidLast; ++i)
      if (canon == kSids[i].numeric) {
        *sid = i;
        return ERROR_SUCCESS;
      }
    return ERROR_NONE_MAPPED;
  }
  for (BYTE i = 1; i < sd::kSidLast; ++i)
    if (s == kSids[i].alias) {
      *sid = i;
      return ERROR_SUCCESS;
    }
  // Two capitals look like an alias this platform does not know; anything else is an account
  // name that names nobody here.
  return ERROR_NONE_MAPPED;
}

void AppendRights(std::string* out, DWORD mask) {
  const DWORD generic = GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE;
  if (mask != 0 && (mask & ~generic) == 0) {
    for (const Token& t : kRights)
      if (mask & t.value) *out += t.text;
    return;
  }
  char hex[16];
  snprintf(hex, sizeof hex, "0x%x", mask);
  *out += hex;
}

}  // namespace

BOOL ConvertStringSecurityDescriptorToSecurityDescriptor(const char* sddl, DWORD revision,
                                                         void** out, DWORD* size) {
  if (!sddl || !out) return Fail(ERROR_INVALID_PARAMETER);
  *out = nullptr;
  if (revision != SDDL_REVISION_1) return Fail(ERROR_UNKNOWN_REVISION);
  std::string s = sddl;
  if (s.compare(0, 2, "D:") != 0) return Fail(ERROR_INVALID_PARAMETER);
  size_t i = 2;
  size_t flagsEnd = s.find('(', i);
  if (flagsEnd == std::string::npos) flagsEnd = s.size();
  DWORD control = 0;
  if (!ParseTokens(s.substr(i, flagsEnd - i), kDaclFlags, 3, &control))
    return Fail(ERROR_INVALID_PARAMETER);
  i = flagsEnd;
  std::vector<sd::Ace> aces;
  while (i < s.size()) {
    if (s[i] != '(') return Fail(ERROR_INVALID_PARAMETER);
    size_t close = s.find(')', i);
    if (close == std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
    std::string body = s.substr(i + 1, close - i - 1);
    std::vector<std::string> f = Split(body, ';');
    if (f.size() != 6 || !f[3].empty() || !f[4].empty()) return Fail(ERROR_INVALID_PARAMETER);
    sd::Ace ace{};
    if (f[0] == "A")
      ace.Type = sd::kAllow;
    else if (f[0] == "D")
      ace.Type = sd::kDeny;
    else
      return Fail(ERROR_INVALID_PARAMETER);
    DWORD flags = 0;
    if (!ParseTokens(f[1], kAceFlags, 5, &flags)) return Fail(ERROR_INVALID_PARAMETER);
    ace.Flags = static_cast<BYTE>(flags);
    if (!ParseRights(f[2], &ace.Mask)) return Fail(ERROR_INVALID_PARAMETER);
    DWORD sidError = ParseSid(f[5], &ace.Sid);
    if (sidError != ERROR_SUCCESS) return Fail(sidError);
    aces.push_back(ace);
    if (aces.size() > 0xFFFF) return Fail(ERROR_INVALID_PARAMETER);
    i = close + 1;
  }
  DWORD total = static_cast<DWORD>(sizeof(sd::Header) + aces.size() * sizeof(sd::Ace));
  BYTE* blob = static_cast<BYTE*>(calloc(1, total));
  if (!blob) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  sd::Header h{};
  h.Revision = SDDL_REVISION_1;
  h.Control = static_cast<WORD>(control);
  h.Magic = sd::kMagic;
  h.Size = total;
  h.AceCount = static_cast<DWORD>(aces.size());
  memcpy(blob, &h, sizeof h);
  if (!aces.empty()) memcpy(blob + sizeof h, aces.data(), aces.size() * sizeof(sd::Ace));
  *out = blob;
  if (size) *size = total;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL IsValidSecurityDescriptor(const void* d) {
  if (!d) return FALSE;
  sd::Header h;
  memcpy(&h, d, sizeof h);
  if (h.Magic != sd::kMagic || h.Revision != SDDL_REVISION_1) return FALSE;
  if (h.Size != sizeof(sd::Header) + static_cast<uint64_t>(h.AceCount) * sizeof(sd::Ace)) return FALSE;
  const sd::Ace* a = sd::Aces(d);
  for (DWORD k = 0; k < h.AceCount; ++k) {
    if (a[k].Type > sd::kDeny || a[k].Sid == 0 || a[k].Sid >= sd::kSidLast) return FALSE;
  }
  return TRUE;
}

DWORD GetSecurityDescriptorLength(const void* d) {
  if (!IsValidSecurityDescriptor(d)) return 0;
  return static_cast<const sd::Header*>(d)->Size;
}

BOOL ConvertSecurityDescriptorToStringSecurityDescriptor(const void* d, DWORD revision, char** text,
                                                         DWORD* len) {
  if (!d || !text) return Fail(ERROR_INVALID_PARAMETER);
  *text = nullptr;
  if (revision != SDDL_REVISION_1) return Fail(ERROR_UNKNOWN_REVISION);
  std::string out;
  if (!SddlToText(d, &out)) return FALSE;
  char* copy = static_cast<char*>(malloc(out.size() + 1));
  if (!copy) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  memcpy(copy, out.c_str(), out.size() + 1);
  *text = copy;
  if (len) *len = static_cast<DWORD>(out.size());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SddlToText(const void* d, std::string* out) {
  if (!IsValidSecurityDescriptor(d) || !out) return Fail(ERROR_INVALID_SECURITY_DESCR);
  const sd::Header* h = static_cast<const sd::Header*>(d);
  std::string s = "D:";
  for (const Token& t : kDaclFlags)
    if (h->Control & t.value) s += t.text;
  const sd::Ace* a = sd::Aces(d);
  for (DWORD k = 0; k < h->AceCount; ++k) {
    s += a[k].Type == sd::kAllow ? "(A;" : "(D;";
    for (const Token& t : kAceFlags)
      if (a[k].Flags & t.value) s += t.text;
    s += ';';
    AppendRights(&s, a[k].Mask);
    s += ";;;";
    s += kSids[a[k].Sid].alias;
    s += ')';
  }
  *out = s;
  return TRUE;
}

void* LocalFree(void* mem) {
  free(mem);
  return nullptr;
}
