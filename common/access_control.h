// The access-control routines of the service and the scanner workers: the descriptor of
// the channel objects they create, and the reports on (and the extension of) a named
// kernel object's DACL. The reports are only ever logged; they never fail their callers.
#pragma once

#include "common/channel_log.h"
#include "platform/base/wintypes.h"
#include "platform/kobj/kobj.h"
#include "platform/security/security.h"

#include <string>

constexpr size_t DACL_REPORT_SIZE = 32768;
constexpr size_t DACL_TEXT_LIMIT = 1000;  // longest DACL text AddAceToObject will set

// The descriptors of the channel objects, as SDDL. The service and workers' one gives
// Network Service full access; the filter's lacks that entry.
extern const char SERVICE_CHANNEL_SDDL[];
extern const char FILTER_CHANNEL_SDDL[];
// The entry the service and the workers add to every channel object they create or open.
extern const char NETWORK_SERVICE_ACE[];  // "(A;OICI;GA;;;NS)"

// Fills sa (length and descriptor; the inherit flag is the caller's) from the service and
// workers' SDDL. Logs " Creating win2k3 up sec descriptor." when verbose. Nonzero on
// success; on failure the last error tells why and sa has no descriptor.
BOOL CreateMyDACL(SECURITY_ATTRIBUTES* sa, const ChannelLog* log);

// Newly allocated, zero-filled DACL_REPORT_SIZE-byte texts (free() them), or null when the
// buffer cannot be had. DescribeObjectDacl describes the named object's DACL;
// AddAceToObject appends ace (SDDL text such as "(A;OICI;GA;;;NS)") to it and reports
// what it did; with a null or empty ace it only reports the current DACL.
char* DescribeObjectDacl(const char* name);
char* AddAceToObject(const char* name, const char* ace);

// The DACL of a named object of the given kind as SDDL text. On failure the report (a
// DACL_REPORT_SIZE buffer) is replaced by the error text, queryTail after the query failure and
// lineEnd after the others (a revision error by name with nameRevisionError), and false comes
// back. Shared with the registration's routines for folders, files and registry keys.
bool ObjectDaclText(const char* name, SE_OBJECT_TYPE type, char* report, const char* queryTail,
                    const char* lineEnd, bool nameRevisionError, std::string* text);
