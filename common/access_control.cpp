/*
 * Builds the security descriptor for a channel and reads or extends the DACL of a named kernel
 * object, working on its SDDL text. Both report functions first fetch the current text through
 * ObjectDaclText, which writes the error into the report itself when it fails. The outcome goes
 * back to the caller as that text, in a buffer of DACL_REPORT_SIZE bytes.
 */
#include "common/access_control.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kobj/kobj.h"

// Guests and anonymous logons are denied first, then authenticated users get read, write and
// execute, and administrators and Network Service get full access. The denies stand in front
// because entries are checked in order.
const char SERVICE_CHANNEL_SDDL[] =
    "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)(A;OICI;GA;;;NS)";
// The same list without Network Service; with NETWORK_SERVICE_ACE appended it equals
// SERVICE_CHANNEL_SDDL.
const char FILTER_CHANNEL_SDDL[] =
    "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)";
const char NETWORK_SERVICE_ACE[] = "(A;OICI;GA;;;NS)";

// Leaves bInheritHandle as the caller set it. On success the caller owns the descriptor and
// releases it with LocalFree.
BOOL CreateMyDACL(SECURITY_ATTRIBUTES* sa, const ChannelLog* log) {
  if (!sa) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  sa->nLength = sizeof(SECURITY_ATTRIBUTES);
  sa->lpSecurityDescriptor = nullptr;
  if (ChannelVerbose(log)) ChannelLogText(log, CHANNEL_LOG_INFO, " Creating win2k3 up sec descriptor.");
  return ConvertStringSecurityDescriptorToSecurityDescriptor(
      SERVICE_CHANNEL_SDDL, SDDL_REVISION_1, &sa->lpSecurityDescriptor, nullptr);
}

// Appends to the zero-terminated report without ever going past its buffer.
__attribute__((format(printf, 2, 3))) static void Append(char* report, const char* fmt, ...) {
  // The cap of DACL_REPORT_SIZE - 1 leaves at least one byte for the terminating zero, so
  // appending to a full report adds nothing.
  size_t used = strnlen(report, DACL_REPORT_SIZE - 1);
  va_list args;
  va_start(args, fmt);
  vsnprintf(report + used, DACL_REPORT_SIZE - used, fmt, args);
  va_end(args);
}

// Overwrites the report from its start, so no argument may point into the report.
__attribute__((format(printf, 2, 3))) static void Replace(char* report, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(report, DACL_REPORT_SIZE, fmt, args);
  va_end(args);
}

// Keeps the low 32 bits for the %d in the report: 0x7f0012345678 becomes 305419896, and null stays
// 0.
static int PointerNumber(const void* p) {
  return static_cast<int>(reinterpret_cast<intptr_t>(p));
}

// On success only text is written and the report stays as it was; on failure it is the reverse.
// queryTail ends the message of a failed query, lineEnd the later ones.
bool ObjectDaclText(const char* name, SE_OBJECT_TYPE type, char* report, const char* queryTail,
                    const char* lineEnd, bool nameRevisionError, std::string* text) {
  void* sd = nullptr;
  DWORD rc = GetNamedSecurityInfo(name, type, DACL_SECURITY_INFORMATION, &sd);
  // A success code without a descriptor counts as a failure too.
  if (rc != ERROR_SUCCESS || !sd) {
    Replace(report, "ERROR: Failed to Get GetNamedSecurityInfo Return:%d GetLastError:%d pSecDes:%d%s",
            static_cast<int>(rc), static_cast<int>(GetLastError()), PointerNumber(sd), queryTail);
    if (sd) LocalFree(sd);
    return false;
  }
  if (!IsValidSecurityDescriptor(sd)) {
    Replace(report, "ERROR: returned Security Descriptor is not Valid.%s", lineEnd);
    LocalFree(sd);
    return false;
  }
  char* sddl = nullptr;
  DWORD len = 0;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptor(sd, SDDL_REVISION_1, &sddl, &len)) {
    // Read at once, before another call can change it.
    const DWORD error = GetLastError();
    if (nameRevisionError && error == ERROR_UNKNOWN_REVISION)
      Replace(report, "ERROR: Object Security Desctiptor error:ERROR_UNKNOWN_REVISION%s", lineEnd);
    else
      Replace(report, "ERROR: Object Security Desctiptor error:%d%s", static_cast<int>(error), lineEnd);
    LocalFree(sd);
    return false;
  }
  text->assign(sddl, len);
  LocalFree(sddl);
  LocalFree(sd);
  return true;
}

// Returns null only when memory runs out; otherwise the caller gets a report to release with free,
// also after an error. A null name is treated as an empty one.
char* DescribeObjectDacl(const char* name) {
  char* report = static_cast<char*>(calloc(DACL_REPORT_SIZE, 1));
  if (!report) return nullptr;
  if (!name) name = "";
  std::string text;
  if (!ObjectDaclText(name, SE_KERNEL_OBJECT, report, " object does exist? Or not enough privileges?", "",
                      false, &text))
    return report;
  // The precisions cut long texts, while Length still gives the full size, so a cut can be
  // noticed.
  Replace(report, "HANDLENAME:%.1024s Security Desctriptor:%.15360s Length:%d", name,
          text.c_str(), static_cast<int>(text.size()));
  return report;
}

char* AddAceToObject(const char* name, const char* ace) {
  char* report = static_cast<char*>(calloc(DACL_REPORT_SIZE, 1));
  if (!report) return nullptr;
  if (!name) name = "";
  std::string current;
  if (!ObjectDaclText(name, SE_KERNEL_OBJECT, report, "\r\nDoes object exist? Or not enough privileges?",
                      "\r\n", false, &current))
    return report;
  Replace(report, "HANDLENAME:%.1024s Current DACL:%.15360s Length:%d", name, current.c_str(),
          static_cast<int>(current.size()));
  // Without an ACE the call only reports the current DACL and changes nothing.
  if (!ace || !*ace) return report;

  std::string work = current;
  // Compares plain text, so only an ACE spelled the same way is found. The unchanged DACL is then
  // still set again below.
  if (work.find(ace) != std::string::npos) {
    Append(report, "  Added ACE ALREADY EXIST.");
  } else {
    // Only the DACL was queried, so the end of the text is the end of its list. The new entry
    // comes after the existing ones.
    work += ace;
    Append(report, " SETTING DACL:%.15360s", work.c_str());
  }
  // The limit is for the whole text, not just the new ACE, and is tested before the object is
  // touched.
  if (work.size() > DACL_TEXT_LIMIT) {
    Replace(report, "ERROR: Security descriptor was not added because of its length:%d.",
            static_cast<int>(work.size()));
    return report;
  }

  void* sd = nullptr;
  // This also checks the ACE: a malformed one fails here and the object keeps its old DACL.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptor(work.c_str(), SDDL_REVISION_1, &sd,
                                                           nullptr)) {
    Replace(report,
            "ERROR: Failed convert SecurityDescriptor back. Error:%d\r\nDoes all items appended "
            "to DACL exist? Your added ACE:%s",
            static_cast<int>(GetLastError()), ace);
    return report;
  }
  // Descriptors of this platform are self-contained, so they need no conversion to an
  // absolute form before they are set.
  DWORD rc = SetNamedSecurityInfo(name, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, sd);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) {
    Replace(report, "ERROR: SetNamedSecurityInfo failed: %d", static_cast<int>(rc));
    return report;
  }
  Append(report, " Set OK.");
  return report;
}
