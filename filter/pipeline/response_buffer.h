// The byte logistics of a response: sending the next bytes of the stream to the client from the
// memory buffer or from the temp file, and saving body bytes to the temp file. Stream positions
// count from the response's first header byte; the temp file holds the body only, so stream
// position p lies at file offset p - responseHeaderLength.
#pragma once

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/request_object.h"
#include "platform/isapi/httpfilt.h"

// Blocks read from the temp file for one WriteClient.
constexpr DWORD kFileSendBlock = 65535;
// A memory buffer this large or larger is never taken for a response.
constexpr DWORD kGrowthLimit = 327676;
// A held download gets a single keep-alive byte after this many milliseconds or received bytes
// since the last one, while at least kKeepAliveMinimum bytes are unsent.
constexpr DWORD kKeepAliveTime = 60001;
constexpr DWORD kKeepAliveVolume = 100001;
constexpr DWORD kKeepAliveMinimum = 3;

// Sends the next count bytes of obj's stream (from obj->sent on), from memory, from the file, or
// first from the file and then from memory; a header kept aside (KeepHeadAside) goes first, from
// its copy. A failed write or an unreadable file turns all notifications off and releases the
// request. Returns kNextNotification.
HandlerResult SendToClient(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, ULONGLONG count);

// A held download's header waits for the verdict: it is copied aside (connection memory), so
// that the memory window may move on, and goes out with the file (with a Content-Length then
// when it had none: the body is whole) or not at all when the download is refused, which the
// proxy then answers with its refusal page. Only for a client that would see a cut of the
// response (HTTP/1.1 or later, which vendrel-proxy frames by length or chunks) may it go
// before, once the verdict has not come within "HeadAfterSeconds" (HeadDue). FALSE when no
// memory could be had.
BOOL KeepHeadAside(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj);
// True when a header kept aside may go now, before the verdict.
bool HeadDue(const RequestObject* obj);
// The same check and send, for a scan's waits: a failed write is left to the next send, which
// gives the request up (a request is never released under a scan).
void SendHeadWhenDue(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj);
// Writes count bytes of the connection's object's memory buffer from offset to the client.
HandlerResult SendFromMemory(HTTP_FILTER_CONTEXT* pfc, DWORD offset, DWORD count);
// Writes count bytes of the connection's object's temp file from fileOffset to the client.
HandlerResult SendFromFile(ULONGLONG count, HTTP_FILTER_CONTEXT* pfc, ULONGLONG fileOffset);

// Appends to the temp file the body bytes held in memory below stream position end that it does
// not hold yet, and moves the saved position there. Skipped requests save nothing. FALSE when the
// file could not be written (the file then misses bytes: the request must not go on).
BOOL SaveBodyUpTo(RequestObject* obj, ULONGLONG end);
// Saves every body byte held in memory (SaveBodyUpTo the end of the held bytes).
BOOL SpoolBody(RequestObject* obj);

