// Server data: every chunk on its way to the client. Sets the object up for each response,
// counts the bytes into the request's record and honours a stop from the monitoring page; the
// chunk itself passes on unchanged.
#include "filter/pipeline/handlers.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/rt_data_table.h"

DWORD ServerDataHandler(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, DWORD tag) {
  if (pfc == nullptr) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  if (pfc->pFilterContext == kDropContext) {
    if (raw != nullptr) raw->cbInData = 0;
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  if (PipelineLogOn()) {
    RequestObject* current = ConnectionObject(pfc);
    if (current != nullptr && raw != nullptr)
      PLOG("%d <<<<<<<<  <<<<<<<< Reading %d bytes FROM WEB SERVER processing...\r\n",
           RequestNumber(current), static_cast<int>(raw->cbInData));
    else
      PipelineLogText("000000 <<<<<<<<  <<<<<<<< Reading even FROM WEB SERVER processing...\r\n");
    PipelineLogText("__________________________________________________B\r\n");
  }

  RequestObject* obj = nullptr;
  bool setUp = false;
  switch (AcquireForServerData(pfc, &obj, &setUp)) {
    case Acquired::kFailed:
      return SF_STATUS_REQ_ERROR;
    case Acquired::kPassOn:
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    case Acquired::kCollect:
      break;
  }
  if (setUp) {
    DWORD status = SetUpResponse(pfc, obj, tag);
    if (status != 0) return status;
  }
  if (raw == nullptr || raw->pvInData == nullptr) {
    PLOG("!!!ERROR pInRawData->pvInData NULL\r\n");
    obj->skip = 1;
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }

  obj->received += raw->cbInData;
  obj->lastChunkSize = static_cast<LONG>(raw->cbInData);
  if (RtDataRecord* r = RecordOf(obj)) r->serverBytes = obj->received;
  if (StopRequested(obj)) {
    PLOG("\r\nConnections killed by web request!\r\n");
    ReleaseRequest(obj, pfc, kReleaseStopOrFailure);
    return SF_STATUS_REQ_ERROR;
  }
  obj->sent += raw->cbInData;
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
