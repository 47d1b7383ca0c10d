// Per-connection state of the plug-in: one RequestObject per proxy connection, taken from the
// proxy's connection memory (AllocMem), reused for every request on the connection and freed by
// the proxy with the connection. The connection's context word holds its address; the value 1
// in the context word means "drop everything" (kDropContext).
#pragma once

#include "filter/pipeline/content_coding.h"
#include "filter/state/refusal_tally.h"
#include "platform/base/wintypes.h"
#include "platform/isapi/httpfilt.h"
#include "platform/time/systime.h"

// Life states of a RequestObject.
enum RequestState : LONG {
  kStateResponse = 0,     // the server's response is being handled
  kStateIdle = 1,         // the last request was released; waits for the next one
  kStateGet = 2,          // request parsed, GET (also after a request buffer overflow)
  kStatePost = 3,         // request parsed, POST
  kStateCollecting = 4,   // the request header is being collected
  kStateConnect = 5,      // request parsed, CONNECT
  kStateOtherMethod = 6,  // another method; not tracked
};

// SourceType
enum SourceType : BYTE {
  kSourceHttp = 0,
  kSourceOther = 1,  // another scheme through the proxy (FTP)
  kSourceTunnel = 2,  // SSL tunnel
};

// StatusWindowState
enum StatusWindowState : LONG {
  kStatusWindowNone = 0,
  kStatusWindowRequested = 1,
  kStatusWindowSent = 2,
};

constexpr DWORD kRequestBufferSize = 65535;
// Value of the context word that drops all further data of the connection.
inline void* const kDropContext = reinterpret_cast<void*>(static_cast<uintptr_t>(1));
// Placeholder of the client address until REMOTE_ADDR is read: shown when it cannot be read.
constexpr char kClientAddressPlaceholder[] = "\\\\000.000.000.000";

// Field order and widths are fixed; text fields are zero-terminated within their width. Stream
// positions and lengths are 64-bit: a response may be larger than any 32-bit count.
//
// How long a field lives (applied by the three functions below the record, nowhere else):
// - the connection: data, capacity (the buffer is the connection's memory), connectionKey,
//   headCopy, headCopyCapacity (connection memory too, reused by each held response);
// - the request, carried over to the response that answers it (ResetForResponse keeps them):
//   url, slot, hasReferer, sourceType, clientBytes, requestHeaderLength, acceptsHtml,
//   wholeFileAsked;
// - the response: every other field. ResetForNextRequest clears them and the request's;
//   ReleaseRequest clears the stream counters and the length (ClearStream), so that whatever
//   runs after the release in the same notification finds nothing left to send or save.
//
// The stream counters are positions in (or lengths of) the response stream, which counts from
// the first header byte. While the object is in the Response state (checked by
// CheckStreamCounters in debug builds):
//   sent <= received                     nothing reaches the client before it arrived
//   memoryStart + held <= received       data[0..held) is the stream from memoryStart on; equal
//                                        unless skipped chunks passed without being held
//   held <= capacity
//   unsent <= received - sent            unsent is received - sent as of the last send
//   savedPosition <= memoryStart + held  the temp file holds body bytes up to savedPosition,
//                                        all of which were held once
//   postponeSize: the latest bytes held back from the client (kPostponeEverything: all).
struct RequestObject {
  BYTE* data;                  // bytes held: the client's request, then the server's response
  DWORD held;                  // bytes now in data
  DWORD capacity;              // size of data
  ULONGLONG memoryStart;       // stream position of data[0]
  char userName[257];          // REMOTE_USER, trimmed of blanks, CR and LF
  char clientAddress[257];     // REMOTE_ADDR, trimmed of blanks
  char url[1025];
  char host[129];              // lower case (ExtractHost)
  char contentType[257];       // lower case
  char contentLengthText[33];
  ULONGLONG contentLength;     // 0 = unknown; a length past 64 bits reads as the largest
  char tempFilePath[260];      // where the body is saved for scanning
  int tempFile;                // open descriptor of that file while a saved download is served; -1 none
  LONG finalChunk;             // 1 once the whole response has arrived
  DWORD responseHeaderLength;  // including its empty line; 0 while not found
  LONG skip;                   // 1 = no inspection, no scanning: data passes through
  BYTE sourceType;             // SourceType
  LONG lastChunkSize;
  ULONGLONG savedPosition;     // stream position up to which the body is in the temp file
  ULONGLONG sent;              // bytes of the response stream given to the client
  ULONGLONG received;          // bytes of the response stream received from the server
  ULONGLONG unsent;            // received - sent after the last send
  ULONGLONG postponeSize;      // latest bytes held back from the client
  DWORD slot;                  // RtDataTable record; the slot count when the request has none
  LONG statusWindow;           // StatusWindowState
  char decodedUrl[1025];
  char detectedMime[257];
  BYTE typeChecked;            // 1 once real-type detection ran or was given up
  BYTE binaryStart;            // 1 when detection found a byte text does not hold in the first ones
  BYTE streaming;              // 1 once the response header left the buffer's keeping: sent to
                               // the client, or kept aside in headCopy (headHeld)
  char suggestedFileName[257]; // from Content-Disposition
  SYSTEMTIME lastStatusUpdate;
  WORD httpStatus;             // 0 = not known
  LONG noTransform;            // Cache-Control: no-transform
  LONG state;                  // RequestState
  SYSTEMTIME downloadStart;
  LONG contentLengthKnown;
  LONG hasReferer;             // -1 when the request carried a Referer header, else 0
  LONG realType;               // RealType, 0 = none
  ULONGLONG clientBytes;       // bytes received from the client for this request
  DWORD clientHeld;            // bytes of the request collected in data
  DWORD lastSendTick;
  ULONGLONG receivedAtKeepAlive;
  LONG holdRequest;            // 1 = the request is held back until its header is complete
  DWORD requestHeaderLength;   // including its empty line
  LONG acceptsHtml;            // 1 when the request's Accept names text/html (a page can be shown); -1: never a page
  LONG wholeFileAsked;         // 1 when scanning asked for the whole file (Range fields taken out)
  LONG scanLeftRunning;        // 1 when a scan was posted and not answered: a worker may still read the file
  uint64_t connectionKey;      // random name of the connection's folder for saved bodies; 0 none yet
  CodingList codings;          // the body's content codings, read with the header; count 0: none
  BYTE codingsUndecodable;     // 1: one of them cannot be decoded (the body is typed and scanned as sent)
  GatewayCause gatewayCause;   // why the gateway's own state refused the download; kNone: it did not
  BYTE gatewayEngines;         // GatewayEngineBit of each engine that could not scan it
  // A held download's header waits in headCopy until the verdict, or until HeadAfterSeconds
  // passed without one for a client that would see a cut (cutVisible); stream positions
  // [0, responseHeaderLength) are sent from there while headHeld is 1.
  BYTE headHeld;
  BYTE cutVisible;             // 1: the client would see a cut of this response (HTTP/1.1 or later)
  DWORD responseStartTick;     // the tick of the response's first bytes
  BYTE* headCopy;              // connection memory for the held header; null until first needed
  DWORD headCopyCapacity;
};

// Clears every field but the connection's; the slot becomes "none" and the temp file closed,
// so that a cleared object never points at someone else's record or descriptor 0.
void ResetForNextRequest(RequestObject* obj);
// Clears the response's fields for a new response, keeping the request's.
void ResetForResponse(RequestObject* obj);
// The stream counters and the length of a released request.
void ClearStream(RequestObject* obj);
// Asserts the stream counters' invariants (debug builds; nothing otherwise).
void CheckStreamCounters(const RequestObject* obj);

// The number a log line about this request starts with ("%d ").
inline int RequestNumber(const RequestObject* obj) {
  return static_cast<int>(reinterpret_cast<uintptr_t>(obj));
}

// The connection's object, or null when it has none or is dropped.
inline RequestObject* ConnectionObject(HTTP_FILTER_CONTEXT* pfc) {
  if (pfc == nullptr || pfc->pFilterContext == kDropContext) return nullptr;
  return static_cast<RequestObject*>(pfc->pFilterContext);
}

// Turns notification types off for this connection until the current response is complete.
void DisableNotifications(HTTP_FILTER_CONTEXT* pfc, DWORD mask);
// The masks given to it: the response's notifications (0x480), and all of them.
constexpr DWORD kResponseNotifications = SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST;
constexpr DWORD kAllNotifications = 0xFFFFFFFF;

enum class Acquired {
  kCollect,   // the object collects this request (new, reused or continued)
  kPassOn,    // the request is already on its way: pass the data on
  kFailed,    // no memory: the handler returns SF_STATUS_REQ_ERROR (last error set)
};

// Takes the connection's object for client data: a new one, a reused Idle one, or the one
// already collecting.
Acquired AcquireForClientData(HTTP_FILTER_CONTEXT* pfc, RequestObject** out);

// Takes the connection's object for server data and sets it up for a response when it needs it
// (no object, no data buffer, or a state other than Response): the request's slot, referer flag,
// source type, client bytes, header length and URL are carried over from a request in flight.
// *setUp tells whether a response setup is due. kFailed: notifications 0x480 are off.
Acquired AcquireForServerData(HTTP_FILTER_CONTEXT* pfc, RequestObject** out, bool* setUp);
