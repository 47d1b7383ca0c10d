#include "filter/pipeline/scan_exclusion.h"

#include <strings.h>

#include <cstring>

#include "filter/pipeline/pipeline_log.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"

namespace {

// The host, "*." + host, or "*" + the host from one of its dots on, as an entry of the list
// (without case). One pass over the list: an entry of the list never holds ";", so no form that
// holds one can match.
bool HostExcluded(const char* list, const char* host) {
  const size_t n = strlen(host);
  if (n == 0) return false;
  const char* at = list;
  const char* entry;
  size_t length;
  while (NextListEntry(&at, &entry, &length)) {
    if (length == n && strncasecmp(entry, host, n) == 0) return true;
    if (length < 2 || entry[0] != '*' || entry[1] != '.') continue;
    const char* dotted = entry + 1;  // ".rest"
    const size_t m = length - 1;
    if (m == n + 1 && strncasecmp(dotted + 1, host, n) == 0) return true;
    if (m <= n && host[n - m] == '.' && strncasecmp(dotted, host + n - m, m) == 0) return true;
  }
  return false;
}

}  // namespace

BOOL IsScanExcluded(const RequestObject* obj, DWORD /*tag*/) {
  const Settings& s = g_plugin.settings;
  if (s.updateServer[0] != '\0' && strcasecmp(obj->host, s.updateServer) == 0) {
    PLOG("%d The update server's packages are verified by the service: not scanned\r\n", RequestNumber(obj));
    return 1;
  }
  if (strlen(s.scanExcludedURLs) > 4 && HostExcluded(s.scanExcludedURLs, obj->host)) {
    PLOG("%d URL IS WHITE LISTED From scanning bypassing... \r\n", RequestNumber(obj));
    return 1;
  }
  const size_t ipsLength = strlen(s.scanExcludedIPs);
  if (ipsLength < 5 || ipsLength > 4097) return 0;
  if (InList(s.scanExcludedIPs, obj->clientAddress, TRUE)) {
    PLOG("%d User's IP is whitelisted from scanning. Bypassing... \r\n", RequestNumber(obj));
    return 1;
  }
  if (strlen(obj->userName) >= 3 && InList(s.scanExcludedIPs, obj->userName, TRUE)) {
    PLOG("%d User's logging name  is whitelisted from scanning. Bypassing... \r\n",
         RequestNumber(obj));
    return 1;
  }
  return 0;
}
