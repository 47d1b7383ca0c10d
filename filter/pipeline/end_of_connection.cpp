// END_OF_NET_SESSION: the client connection is over, after the last END_OF_REQUEST on it (or
// without one, when the proxy cut the request short).
#include "filter/pipeline/handlers.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/scanning_folder.h"

HandlerResult EndOfConnectionHandler(HTTP_FILTER_CONTEXT* pfc) {
  RequestObject* obj = ConnectionObject(pfc);
  if (obj == nullptr) return HandlerResult::kNextNotification;
  PLOG("%d END OF CONNECTION state:%d\r\n", RequestNumber(obj), static_cast<int>(obj->state));
  // A request the proxy ended without END_OF_REQUEST still holds its record and its body.
  if (obj->state != kStateIdle) ReleaseRequest(obj);
  RemoveConnectionFolder(obj->connectionKey);
  obj->connectionKey = 0;
  return HandlerResult::kNextNotification;
}
