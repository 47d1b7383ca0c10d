/*
 * Adds one access entry, given as SDDL text, to an object's DACL and returns a running report. The
 * three public routines pass their own AclKind to AddAce, which reads the DACL as text, appends
 * the entry if it is missing, converts the text back and sets it on the object. Each stage adds to
 * the same buffer, which the caller owns, also after a failure.
 */
#include "filter/isareg/registration_acl.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/access_control.h"
#include "platform/kobj/kobj.h"

namespace {

// What differs between the three routines.
struct AclKind {
  SE_OBJECT_TYPE type;
  // Used as a printf format, so it must take two strings and an int, in that order.
  const char* firstLine;      // name, descriptor text, its length
  bool revisionText;          // a revision error is named rather than numbered
};

const AclKind kFolder{SE_FILE_OBJECT,
                      "Directory:%.1024s\r\nSecurity Desctriptor:\r\n%.15360s\r\nLength:%d\r\n", true};
const AclKind kFile{SE_FILE_OBJECT, "File:%.1024s\r\nSecurity Desctriptor:\r\n%.15360s\r\nLength:%d\r\n",
                    false};
const AclKind kRegistryKey{SE_REGISTRY_KEY,
                           "Registry:%.1024s\r\nSecurity Desctriptor:\r\n%.15360s\r\nLength:%d\r\n", false};

__attribute__((format(printf, 2, 3))) void Append(char* report, const char* fmt, ...) {
  // Capping the length at one below the buffer size leaves room for at least the terminator, so
  // text that does not fit is cut.
  const size_t used = strnlen(report, DACL_REPORT_SIZE - 1);
  va_list args;
  va_start(args, fmt);
  vsnprintf(report + used, DACL_REPORT_SIZE - used, fmt, args);
  va_end(args);
}

char* AddAce(const AclKind& kind, const char* name, const char* ace) {
  char* report = static_cast<char*>(calloc(DACL_REPORT_SIZE, 1));
  if (!report) return nullptr;
  if (!name) name = "";
  if (!ace) ace = "";
  // 1. The object's DACL as text.
  std::string dacl;
  // Receives the report as well, so the reason for a failed read is already in it on return.
  if (!ObjectDaclText(name, kind.type, report, "\r\nDoes object exist? Or not enough privileges?", "\r\n",
                      kind.revisionText, &dacl))
    return report;
  Append(report, kind.firstLine, name, dacl.c_str(), static_cast<int>(dacl.size()));

  // 2. The entry, unless it is there already.
  if (dacl.find(ace) != std::string::npos) {
    // The run goes on from here and sets the unchanged DACL again.
    Append(report, "\r\n Added ACE ALREADY EXISTS!\r\n");
  } else {
    dacl += ace;
    Append(report, "\r\n CHANGED DACL:\r\n%.15360s\r\n", dacl.c_str());
  }

  // 3. Back into a descriptor and onto the object. Descriptors here are self-contained, so the
  // absolute form needs no step of its own.
  void* sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptor(dacl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    Append(report,
           "ERROR: Failed convert SecurityDescriptor back. Error:%d\r\nDoes all items appended to "
           "DACL exist? Your added ACE:%s",
           static_cast<int>(GetLastError()), ace);
    return report;
  }
  // The error code is the return value itself, so freeing the descriptor before testing it loses
  // nothing.
  const DWORD rc = SetNamedSecurityInfo(name, kind.type, DACL_SECURITY_INFORMATION, sd);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) {
    Append(report, "ERROR: SetNamedSecurityInfo failed: %d\r\n", static_cast<int>(rc));
    return report;
  }
  Append(report, "\r\nObject Security Desctriptor Set OK.\r\n");
  return report;
}

}  // namespace

char* AddAceToFolder(const char* path, const char* ace) { return AddAce(kFolder, path, ace); }
char* AddAceToFile(const char* path, const char* ace) { return AddAce(kFile, path, ace); }
char* AddAceToRegistryKey(const char* name, const char* ace) { return AddAce(kRegistryKey, name, ace); }
