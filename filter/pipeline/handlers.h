// The three notification handlers that HttpFilterProc calls, the request release that ends
// every request, and the few steps that several handlers share.
#pragma once

#include "filter/pipeline/request_object.h"
#include "platform/isapi/httpfilt.h"

// What a handler, or a step of one, answers: go on with the next step, or end the notification
// with the proxy status it names.
enum class HandlerResult : DWORD {
  kGoOn = 0,  // a step's "not decided here"; ends a notification as kNextNotification
  kNextNotification = SF_STATUS_REQ_NEXT_NOTIFICATION,
  kFinished = SF_STATUS_REQ_FINISHED,  // the answer was written here
  kFinishedKeepConnection = SF_STATUS_REQ_FINISHED_KEEP_CONN,
  kError = SF_STATUS_REQ_ERROR,        // the proxy ends the request (last error set)
};
// The status HttpFilterProc hands the proxy.
inline DWORD ProxyStatus(HandlerResult result) {
  return result == HandlerResult::kGoOn ? SF_STATUS_REQ_NEXT_NOTIFICATION
                                        : static_cast<DWORD>(result);
}
const char* HandlerResultText(HandlerResult result);
// A handler's answer to the object's acquisition: kGoOn when it collects.
inline HandlerResult AcquiredAnswer(Acquired acquired) {
  switch (acquired) {
    case Acquired::kFailed: return HandlerResult::kError;
    case Acquired::kPassOn: return HandlerResult::kNextNotification;
    case Acquired::kCollect: break;
  }
  return HandlerResult::kGoOn;
}

// The notifications the plug-in asks for (GetFilterVersion's flags).
// END_OF_NET_SESSION: a connection's folder of saved bodies goes with the connection.
constexpr DWORD kFilterFlags = SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT |
                               SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_SEND_RAW_DATA |
                               SF_NOTIFY_READ_RAW_DATA | SF_NOTIFY_END_OF_NET_SESSION |
                               SF_NOTIFY_ORDER_HIGH;
static_assert(kFilterFlags == 0x88583);

// Tags handed to the handlers; call sites add small offsets, which FindNoCase prints in its
// misuse lines.
constexpr DWORD kTagClientData = 0xDAFA0000;
constexpr DWORD kTagServerData = 0xDAFAD000;
constexpr DWORD kTagEndOfRequest = 0xDAFAA000;

// READ_RAW_DATA: bytes from the client.
HandlerResult ClientDataHandler(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, DWORD tag);
// SEND_RAW_DATA: bytes on their way to the client.
HandlerResult ServerDataHandler(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, DWORD tag);
// END_OF_REQUEST.
HandlerResult EndOfRequestHandler(HTTP_FILTER_CONTEXT* pfc, DWORD tag);
// END_OF_NET_SESSION: a request still open is released; the connection's spare file and folder
// go (the folder only when empty: a clean download saved for the status window keeps it).
HandlerResult EndOfConnectionHandler(HTTP_FILTER_CONTEXT* pfc);

// Sets a freshly acquired object up for the response: record, URL, source type, address, user,
// content type. kGoOn, or the server data handler's answer (the request was released).
HandlerResult SetUpResponse(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, DWORD tag);

// Ends the request: its record gets its end time and final status text and is freed, the temp
// file is closed, the object becomes Idle for the next request on the connection.
void ReleaseRequest(RequestObject* obj);

// A request that must not reach the client (blocked by its type's action or refused by the
// scan): the chunk in raw (when given) is dropped, every notification turned off, the request
// released, the last error ERROR_ACCESS_DENIED; returns kError, so that the proxy ends it
// (with its refusal page when nothing was sent yet). finding: the scan's verdict when the scan
// refused it; the refusal then also goes into the blocked-request log (unless
// "[BlockedLog]" "AntivirusRefusals" is 0) with the request's reference.
HandlerResult BlockRequest(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw,
                           RequestObject* obj, const char* finding = nullptr);
// The stop command of the monitoring page, seen at a chunk of the request (raw, dropped): the
// proxy is told (its access log says "stopped"); a status window that is showing ends with the
// stop's text and the request ends cleanly (kFinished); any other request is cut (kError with
// ERROR_OPERATION_ABORTED), so that a client that had part of a download cannot take it for the
// whole. Either way the request is released.
HandlerResult StopRequest(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, RequestObject* obj);
// The refusal's part that does not end the request (also for a refusal shown in the status
// window): the proxy's reference into reference ("" without one) and the finding, when given,
// into the blocked-request log as BlockRequest does; a refusal of the gateway's own state
// (obj->gatewayCause) is counted with the others of its cause and minute instead.
void NoteRefusal(HTTP_FILTER_CONTEXT* pfc, const RequestObject* obj, const char* finding,
                 char (&reference)[VENDREL_REFERENCE_MAX]);

// A response that goes to the client without its scan (the administrator's setting for a held
// download over the hold limit): recorded in the blocked-request log as "Passed unscanned: " and
// why, with the reference, and marked for the proxy's access log ("unscanned").
void NotePassedUnscanned(HTTP_FILTER_CONTEXT* pfc, const RequestObject* obj, const char* why);

// The refusal of a download that the scanning folder could not take whole (it is never scanned
// in part): the gateway's own state, counted as such in the blocked-request log.
constexpr char kNotSavedForScanning[] = "The downloaded file could not be saved for scanning.";

// Where a download's end was seen.
enum class DownloadEnd {
  kFinalChunk,    // the body reached its Content-Length
  kEndOfRequest,  // the server closed or the proxy ended the response
};
// The whole response is in: an untyped request is typed and its action chosen (traffic
// scanning on), the body saved and, when it is to be scanned here, scanned. False when it must
// not reach the client: its action blocks it, the file could not take the body whole, or the
// scan refused it. A response without body bytes is neither scanned nor shown in a window.
// Scanned here: traffic scanning on, not skipped, and at the final chunk not
// shown in a status window, at the end of the request with bytes still unsent.
// finding (kVerdictSize bytes) receives the verdict when the scan refused the download, and
// stays empty otherwise. While the scan waits, a held header whose time came goes out (pfc).
bool FinishDownload(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, DWORD tag, DownloadEnd end,
                    char* finding);
