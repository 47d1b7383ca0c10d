// End of request, and ReleaseRequest, through which every request ends.
#include <cstdio>
#include <cstring>
#include <string>

#include "filter/pipeline/file_helpers.h"
#include "filter/pipeline/handlers.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/real_type.h"
#include "filter/pipeline/response_buffer.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/scan_client.h"
#include "filter/pipeline/server_variables.h"
#include "filter/pipeline/status_window.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"

namespace {

// The record's last status text, by HTTP status; current is the text the record holds now. Put
// together by hand (formatting cost a fiftieth of a request), cut as snprintf would cut it.
void FinalStatusText(const RequestObject* obj, const char* current, char (&out)[256]) {
  // An answer is described by a fixed phrase, by its bare number, or (for 2xx) by its type. The
  // text is built in out while current may still point into the record, so the two must be
  // different buffers.
  const int status = obj->httpStatus;
  size_t len = 0;
  out[0] = '\0';
  switch (status) {
    case 0: AppendText(out, sizeof out, &len, " "); return;
    case 301: AppendText(out, sizeof out, &len, "Moved Permanently"); return;
    case 302: AppendText(out, sizeof out, &len, "Redirection"); return;
    case 303: AppendText(out, sizeof out, &len, "Moved Temporarily"); return;
    case 304: AppendText(out, sizeof out, &len, "Not Modified"); return;
    case 307: AppendText(out, sizeof out, &len, "Temporary Redirect"); return;
    case 401: AppendText(out, sizeof out, &len, "Auth. Request"); return;
    case 404: AppendText(out, sizeof out, &len, "Not found"); return;
    case 407: AppendText(out, sizeof out, &len, "Proxy Auth. Request"); return;
    default: break;
  }
  // Any other status outside 200 to 299 is shown as its number alone: 500 gives "Http code:500".
  if (status < 200 || status > 299) {
    AppendText(out, sizeof out, &len, "Http code:");
    AppendDecimal(out, sizeof out, &len, static_cast<unsigned>(status));
    return;
  }
  // Turns false when the type did not go in whole, and the code is then left off rather than added
  // to a cut text. It stays true when neither branch runs: a 206 without a real type and with a
  // content type of over 173 bytes gives just " Http code:206".
  bool whole = true;
  if (obj->realType != 0 && strlen(current) < 174)
    whole = AppendText(out, sizeof out, &len, "Real filetype:") &&
            AppendText(out, sizeof out, &len, RealTypeShortName(obj->realType));
  else if (strlen(obj->contentType) <= 173)
    whole = AppendText(out, sizeof out, &len, obj->contentType);
  // A 200 shows only its type, while a 206 with no real type and content type text/plain gives
  // "text/plain Http code:206".
  if (status != 200 && whole) {
    AppendText(out, sizeof out, &len, " Http code:");
    AppendDecimal(out, sizeof out, &len, static_cast<unsigned>(status));
  }
}

// Books the finished request into the site and user histories. r is its own record, whose URL
// and end time are booked.
void BookRequest(const RequestObject* obj, const RtDataRecord* r) {
  // Must run after r->endTime is set and before FreeRecord, because the URL and the end time are
  // read from the record; the rest comes from the object.
  FinishedRequest done{};
  done.number = RequestNumber(obj);
  done.url = r->url;
  done.httpStatus = obj->httpStatus;
  done.realType = obj->realType;
  done.sourceType = obj->sourceType;
  done.contentType = obj->contentType;
  done.userName = obj->userName;
  done.clientAddress = obj->clientAddress;
  done.hasReferer = obj->hasReferer != 0;
  done.received = obj->received;
  done.responseHeaderLength = obj->responseHeaderLength;
  done.clientBytes = obj->clientBytes;
  done.requestHeaderLength = obj->requestHeaderLength;
  done.endTime = r->endTime;
  RecordRequest(&g_plugin.stores, done, g_plugin.settings.resetDailyData);
  const ULONGLONG head = obj->responseHeaderLength;
  // Traffic counts body bytes only. 1500 received with a 300-byte header counts 1200; with no more
  // than the header received it counts 0, where the unsigned subtraction could wrap to a huge
  // number.
  CountTrafficRequest(&g_plugin.traffic, obj->received > head ? obj->received - head : 0);
}

}  // namespace

const char* HandlerResultText(HandlerResult result) {
  switch (result) {
    case HandlerResult::kGoOn: return "go on";
    case HandlerResult::kNextNotification: return "next notification";
    case HandlerResult::kFinished: return "finished";
    case HandlerResult::kFinishedKeepConnection: return "finished, keep the connection";
    case HandlerResult::kError: return "error";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

// May run again on an object already released, as happens when END_OF_REQUEST follows a block: the
// slot and the descriptor are reset here, and RecycleSavedFile returns quietly when the file is
// gone.
void ReleaseRequest(RequestObject* obj) {
  if (obj == nullptr) return;
  PLOG("%d REMOVING RESOURCES MMF:%d source type:%d httpcode:%d realfiletype:%d skipped:%d "
       "filehandle:%d\r\n",
       RequestNumber(obj), static_cast<int>(obj->slot), obj->sourceType, obj->httpStatus,
       static_cast<int>(obj->realType), static_cast<int>(obj->skip), obj->tempFile);
  // With no table attached there is nothing to book or free, but the file and the stream below are
  // still cleaned up.
  if (RtData() != nullptr) {
    // One reading of the clock for the booking and the record (each takes the C library's
    // time-zone lock).
    SYSTEMTIME now;
    GetLocalTime(&now);
    RtDataRecord* r = RecordOf(obj);
    // A 407 answer, or a record that never got a URL, stays out of the histories; its record is
    // freed all the same.
    if (r != nullptr && obj->httpStatus != 407 && r->url[0] != '\0') {
      r->endTime = now;
      BookRequest(obj, r);
    }
    char text[256];
    // The text is made before FreeRecord because it may depend on the status text the record still
    // holds.
    FinalStatusText(obj, r != nullptr ? r->statusText : "", text);
    FreeRecord(obj, text, &now);
    PLOG("%d REMOVING MMF RESOURCES FINISHED MMF:%d source type:%d httpcode:%d skipped:%d "
         "filehandle:%d\r\n",
         RequestNumber(obj), static_cast<int>(obj->slot), obj->sourceType, obj->httpStatus,
         static_cast<int>(obj->skip), obj->tempFile);
  }
  // The record is the request's no longer: a second release must not free it again once another
  // request has claimed it.
  obj->slot = kRtSlotCount;
  // Closed before the file is emptied or deleted by name. The -1 keeps a second release from
  // closing a descriptor number that meanwhile belongs to another file.
  if (obj->tempFile >= 0) {
    FsClose(obj->tempFile);
    obj->tempFile = -1;
  }
  // The saved body is left on disk while the pipeline log is on and for skipped requests.
  // Recycling empties the file in place and lets the next body write into it, so a file whose scan
  // was left running is deleted instead.
  if (!PipelineLogOn() && !obj->skip && obj->tempFilePath[0] != '\0') {
    if (obj->scanLeftRunning)
      FsDelete(obj->tempFilePath);
    else
      RecycleSavedFile(obj->tempFilePath);
  }
  ClearStream(obj);
  // EndOfConnectionHandler takes kStateIdle to mean that nothing is left to release, and
  // EndOfRequestHandler goes on only from kStateResponse.
  obj->state = kStateIdle;
}

namespace {

// The refusal in the blocked-request log, with the user and address of the request's record and
// the reference the proxy shows on its refusal page and in its access log.
void LogAntivirusRefusal(const RequestObject* obj, const char* finding, const char* reference) {
  if (g_plugin.settings.logAntivirusRefusals == 0) return;
  const RtDataRecord* r = RecordOf(obj);
  AppendAntivirusRefusal(&g_plugin.blockedLog,
                         {obj->url, r ? r->userName : "", r ? r->clientAddress : "", finding},
                         reference);
}

}  // namespace

// Needs the request's record, so it has to come before ReleaseRequest, which gives the record up.
void NoteRefusal(HTTP_FILTER_CONTEXT* pfc, const RequestObject* obj, const char* finding,
                 char (&reference)[VENDREL_REFERENCE_MAX]) {
  if (!ReadServerVariable(pfc, VENDREL_REFERENCE_VARIABLE, reference, sizeof reference))
    reference[0] = '\0';
  PLOG("%d Refused. Reference:%s\r\n", RequestNumber(obj), reference);
  if (RtDataRecord* r = RecordOf(obj)) r->refused = 1;
  // A block without a verdict, such as one by the type's action, ends here: it is marked in the
  // record but neither counted nor logged as a scan refusal.
  if (finding == nullptr || finding[0] == '\0') return;
  CountTrafficRefusal(&g_plugin.traffic);
  if (obj->gatewayCause == GatewayCause::kNone) {
    LogAntivirusRefusal(obj, finding, reference);
    return;
  }
  // An outage refuses every download alike: counted per cause and minute, not one record each.
  const RtDataRecord* r = RecordOf(obj);
  // Called even when refusal logging is off; the setting is passed along as the last member.
  TallyGatewayRefusal(&g_plugin.blockedLog,
                      {obj->gatewayCause, obj->gatewayEngines,
                       {obj->url, r ? r->userName : "", r ? r->clientAddress : "", finding},
                       reference, g_plugin.settings.logAntivirusRefusals != 0});
}

void NotePassedUnscanned(HTTP_FILTER_CONTEXT* pfc, const RequestObject* obj, const char* why) {
  char reference[VENDREL_REFERENCE_MAX];
  if (!ReadServerVariable(pfc, VENDREL_REFERENCE_VARIABLE, reference, sizeof reference))
    reference[0] = '\0';
  // A named string, so that the pointer from c_str() stays valid through the call below.
  const std::string text = std::string("Passed unscanned: ") + why;
  const RtDataRecord* r = RecordOf(obj);
  AppendAntivirusRefusal(&g_plugin.blockedLog,
                         {obj->url, r ? r->userName : "", r ? r->clientAddress : "", text.c_str()},
                         reference);
  pfc->ServerSupportFunction(pfc, SF_REQ_VENDREL_PASSED_UNSCANNED, nullptr, 0, 0);
}

HandlerResult BlockRequest(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw,
                           RequestObject* obj, const char* finding) {
  if (raw != nullptr) raw->cbInData = 0;
  char reference[VENDREL_REFERENCE_MAX];
  // Comes before the release, while the record can still be marked and its user and address read.
  NoteRefusal(pfc, obj, finding, reference);
  DisableNotifications(pfc, kAllNotifications);
  ReleaseRequest(obj);
  // Set last, since the file calls in ReleaseRequest can change the last error that goes with
  // kError.
  SetLastError(ERROR_ACCESS_DENIED);
  return HandlerResult::kError;
}

HandlerResult StopRequest(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, RequestObject* obj) {
  PLOG("\r\nConnections killed by web request!\r\n");
  if (raw != nullptr) raw->cbInData = 0;
  // Told before the branch, so that the proxy learns of the stop whether or not a status window is
  // showing.
  pfc->ServerSupportFunction(pfc, SF_REQ_VENDREL_STOPPED, nullptr, 0, 0);
  if (obj->statusWindow == kStatusWindowSent) return EndStoppedWindow(pfc, obj);
  DisableNotifications(pfc, kAllNotifications);
  ReleaseRequest(obj);
  SetLastError(ERROR_OPERATION_ABORTED);
  return HandlerResult::kError;
}

// Settles whatever the data handlers left open: it finishes the download, then blocks it, hands it
// to the status window or sends the unsent rest, and releases the request.
HandlerResult EndOfRequestHandler(HTTP_FILTER_CONTEXT* pfc, DWORD tag) {
  RequestObject* obj = ConnectionObject(pfc);
  if (obj == nullptr) {
    PLOG("END REQUEST WITH EMPTY DATA. POSSIBLE BROKEN or SKIPPED CONNECTION. PContext:%u\r\n",
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(pfc ? pfc->pFilterContext : nullptr)));
    return HandlerResult::kNextNotification;
  }
  const int n = RequestNumber(obj);
  PLOG("%d _ _ _ _ _ _ END OF REQUEST OBJECT_ _ _ _ _ _%d file:%s|URL:%s| POINTERTOISAOBJECT:%d "
       "SIZE:%d\r\n",
       n, static_cast<int>(tag), obj->tempFilePath, obj->url,
       static_cast<int>(reinterpret_cast<uintptr_t>(pfc)), static_cast<int>(obj->held));
  if (obj->state != kStateResponse) {
    // Released already (blocked, failed, answered by the interface): nothing is pending.
    ReleaseRequest(obj);
    return HandlerResult::kNextNotification;
  }
  // The end came before a final chunk was seen, for example 300000 body bytes under a
  // Content-Length of 300001. The response counts as complete from here on.
  if (!obj->skip && !obj->finalChunk) {
    obj->finalChunk = 1;
    PLOG("%d ____________END OF REQUEST OBJECT_____________\r\n", n);
    DisableNotifications(pfc, kResponseNotifications);
  }
  // Recomputed from the totals, header included: with 300200 bytes received and 200 sent, 300000
  // are still held back.
  obj->unsent = obj->received - obj->sent;
  if (obj->statusWindow != kStatusWindowNone || obj->unsent != 0 || obj->postponeSize != 0) {
    PLOG("%d END OF REQUEST OBJECT Postponed data from last sending:%d Total data unsent:%d "
         "Statussending:%d\r\n",
         n, static_cast<int>(obj->postponeSize), static_cast<int>(obj->unsent),
         static_cast<int>(obj->statusWindow));
    PLOG("%d END OF REQUEST OBJECT Sending LAST:%dBytes to client\r\n", n,
         static_cast<int>(obj->unsent));
    // Only a postponed size led here: every received byte is sent and no window is open, so
    // FinishDownload is not called.
    if (obj->unsent == 0 && obj->statusWindow == kStatusWindowNone) {
      ReleaseRequest(obj);
      return HandlerResult::kNextNotification;
    }
    // Filled only when the scan refused the download. A block for another reason may leave it
    // empty, and NoteRefusal then logs no verdict.
    char finding[kVerdictSize];
    if (!FinishDownload(pfc, obj, tag + 0x10, DownloadEnd::kEndOfRequest, finding))
      return BlockRequest(pfc, nullptr, obj, finding);
    // With a window open the held bytes are not sent from here; RunStatusWindow decides the answer
    // and what becomes of the request.
    if (obj->statusWindow != kStatusWindowNone) return RunStatusWindow(pfc, obj, nullptr, tag + 0x20);
    HandlerResult result = obj->unsent != 0 ? SendToClient(pfc, obj, obj->unsent)
                                            : HandlerResult::kNextNotification;
    // The send may have ended the request itself; a state other than kStateResponse means there is
    // nothing more to release here.
    if (obj->state == kStateResponse) ReleaseRequest(obj);
    return result;
  }
  PLOG("%d END OF REQUEST OBJECT Closing Object pfc:%u pcontext:%u\r\n", n,
       static_cast<unsigned>(reinterpret_cast<uintptr_t>(pfc)),
       static_cast<unsigned>(reinterpret_cast<uintptr_t>(pfc->pFilterContext)));
  ReleaseRequest(obj);
  return HandlerResult::kNextNotification;
}
