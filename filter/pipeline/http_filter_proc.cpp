// HttpFilterProc: the proxy calls it for every notification on every connection.
#include "filter/pipeline/handlers.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/server_variables.h"

namespace {

// Authentication finished: logged only.
HandlerResult AuthComplete(HTTP_FILTER_CONTEXT* pfc) {
  if (pfc == nullptr) return HandlerResult::kNextNotification;
  PLOG("\r\n AUTHCOMPLETE Called\r\n");
  char user[257];
  char url[1025];
  ReadServerVariable(pfc, "REMOTE_USER", user, sizeof user);
  ReadServerVariable(pfc, "URL", url, sizeof url);
  PLOG("\r\n AUTHCOMPLETE data from proxy client logged as:%s\r\n", user);
  PLOG("\r\n AUTHCOMPLETE data for URL:%s\r\n", url);
  return HandlerResult::kNextNotification;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD HttpFilterProc(
    HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, void* pvNotification) {
  switch (notificationType) {
    case SF_NOTIFY_END_OF_REQUEST:
      return ProxyStatus(EndOfRequestHandler(pfc, kTagEndOfRequest));
    case SF_NOTIFY_SEND_RAW_DATA:
      return ProxyStatus(ServerDataHandler(pfc, static_cast<HTTP_FILTER_RAW_DATA*>(pvNotification),
                                           kTagServerData));
    case SF_NOTIFY_PREPROC_HEADERS:
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    case SF_NOTIFY_READ_RAW_DATA:
      return ProxyStatus(ClientDataHandler(pfc, static_cast<HTTP_FILTER_RAW_DATA*>(pvNotification),
                                           kTagClientData));
    case SF_NOTIFY_AUTH_COMPLETE:
      return ProxyStatus(AuthComplete(pfc));
    case SF_NOTIFY_END_OF_NET_SESSION:
      return ProxyStatus(EndOfConnectionHandler(pfc));
    default:
      PLOG("%%Unknown notification type:%d.\r\n", static_cast<int>(notificationType));
      SetLastError(ERROR_INVALID_PARAMETER);
      return SF_STATUS_REQ_ERROR;
  }
}
