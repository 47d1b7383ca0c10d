// A small recording filter for the proxy's own smoke tests: logs each notification to
// $VENDREL_ROOT/smoke_filter.log, keeps the raw client stream per connection in
// $VENDREL_ROOT/sent-<conn>.bin, and refuses URLs that contain "/deny" with ERROR_ACCESS_DENIED.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/root.h"
#include "platform/isapi/httpfilt.h"

namespace {

void Append(const std::string& path, const void* data, size_t len) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  if (write(fd, data, len) < 0) {
  }
  close(fd);
}

std::string Variable(HTTP_FILTER_CONTEXT* pfc, const char* name) {
  char buf[1025];
  DWORD size = sizeof buf;
  if (!pfc->GetServerVariable(pfc, name, buf, &size)) return "?";
  return buf;
}

DWORD ConnId(HTTP_FILTER_CONTEXT* pfc) {
  DWORD id = 0;
  pfc->ServerSupportFunction(pfc, SF_REQ_GET_CONNID, &id, 0, 0);
  return id;
}

void Log(HTTP_FILTER_CONTEXT* pfc, const std::string& text) {
  std::string line = std::to_string(ConnId(pfc)) + " " + text + "\n";
  Append(RootPath("/smoke_filter.log"), line.data(), line.size());
}

}  // namespace

extern "C" BOOL GetFilterVersion(HTTP_FILTER_VERSION* version) {
  version->dwFilterVersion = HTTP_FILTER_REVISION;
  snprintf(version->lpszFilterDesc, SF_MAX_FILTER_DESC_LEN, "smoke filter");
  version->dwFlags = SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT | SF_NOTIFY_READ_RAW_DATA |
                     SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_AUTH_COMPLETE |
                     SF_NOTIFY_ORDER_HIGH;
  return TRUE;
}

extern "C" DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD type, void* notification) {
  auto* raw = static_cast<HTTP_FILTER_RAW_DATA*>(notification);
  switch (type) {
    case SF_NOTIFY_READ_RAW_DATA:
      Log(pfc, "read " + std::to_string(raw->cbInData));
      break;
    case SF_NOTIFY_SEND_RAW_DATA:
      if (Variable(pfc, "URL").find("/deny") != std::string::npos) {
        raw->cbInData = 0;
        SetLastError(ERROR_ACCESS_DENIED);
        pfc->ServerSupportFunction(pfc, SF_REQ_DISABLE_NOTIFICATIONS, nullptr, 0xFFFFFFFF, 0);
        Log(pfc, "deny");
        return SF_STATUS_REQ_ERROR;
      }
      Append(RootPath(("/sent-" + std::to_string(ConnId(pfc)) + ".bin").c_str()), raw->pvInData,
             raw->cbInData);
      break;
    case SF_NOTIFY_AUTH_COMPLETE:
      Log(pfc, "auth " + Variable(pfc, "REMOTE_USER"));
      break;
    case SF_NOTIFY_END_OF_REQUEST:
      Log(pfc, "end " + Variable(pfc, "URL") + " user=" + Variable(pfc, "REMOTE_USER") +
                   " https=" + Variable(pfc, "HTTPS"));
      break;
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

extern "C" BOOL TerminateFilter(DWORD) { return TRUE; }
