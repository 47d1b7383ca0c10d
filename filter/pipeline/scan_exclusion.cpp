#include "filter/pipeline/scan_exclusion.h"

#include <cstring>

#include "filter/pipeline/pipeline_log.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"

namespace {

constexpr size_t kHostWidth = sizeof(RequestObject::host);

// The host, "*." + host, then "*" + the host from each of its dots on, tried in that order.
bool HostExcluded(const char* list, const char* host) {
  if (host[0] == '\0') return false;
  if (InList(list, host, TRUE)) return true;
  char entry[kHostWidth + 2];
  entry[0] = '*';
  entry[1] = '.';
  CopyText(entry + 2, kHostWidth, host);
  if (InList(list, entry, TRUE)) return true;
  for (const char* dot = strchr(host, '.'); dot != nullptr; dot = strchr(dot + 1, '.')) {
    CopyText(entry + 1, kHostWidth, dot);
    if (InList(list, entry, TRUE)) return true;
  }
  return false;
}

}  // namespace

BOOL IsScanExcluded(const RequestObject* obj, DWORD /*tag*/) {
  const Settings& s = g_plugin.settings;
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
