// Client data: collects each new request's header, takes its method and URL and claims its
// record in the active connection table. Every chunk passes on as it came.
#include <cstdio>
#include <cstring>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/server_variables.h"
#include "filter/pipeline/text_helpers.h"
#include "platform/base/text.h"

namespace {

constexpr DWORD kUrlMax = 1024;
constexpr DWORD kHostValueMax = 1017;

bool BeginsWith(const BYTE* data, DWORD held, const char* word, DWORD tag) {
  DWORD n = static_cast<DWORD>(strlen(word));
  return held >= n && FindNoCase(data, n, word, n, tag) == 0;
}

void LogChunk(const RequestObject* obj, const HTTP_FILTER_RAW_DATA* raw) {
  if (raw == nullptr || raw->pvInData == nullptr || raw->cbInData == 0) {
    PipelineLogText("000000 >>>  >>> Reading 0data from  client processing...\r\n");
    return;
  }
  if (obj != nullptr)
    PLOG("%d >>>  >>> Reading %d bytes from client sending buffer:%u processing...\r\n",
         RequestNumber(obj), static_cast<int>(raw->cbInData),
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(raw->pvInData)));
  else
    PLOG("000000 >>>  >>> Reading %d bytes from client sending buffer:%u processing...\r\n",
         static_cast<int>(raw->cbInData),
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(raw->pvInData)));
  if (raw->cbInData < 4096) {
    char text[4096];
    memcpy(text, raw->pvInData, raw->cbInData);
    text[raw->cbInData] = '\0';
    PipelineLogText(text);
  }
}

// Length of the request header held in obj (its empty line included), 0 while incomplete.
DWORD RequestHeaderEnd(const RequestObject* obj) {
  DWORD at = FindBytes("\r\n\r\n", obj->data, 4, obj->clientHeld);
  if (at != 0) return at - 1 + 4;
  at = FindBytes("\n\n", obj->data, 2, obj->clientHeld);
  if (at != 0) return at - 1 + 2;
  return 0;
}

// The request target: from start up to the first blank after its first byte, or else to the
// first line feed, cut to 1024 characters. FALSE when neither ends it.
bool TakeTarget(RequestObject* obj, DWORD start) {
  const BYTE* t = obj->data + start;
  DWORD avail = obj->clientHeld - start;
  DWORD end = 0;
  if (avail > 1) {
    DWORD at = FindBytes(" ", t + 1, 1, avail - 1);
    if (at == 0) at = FindBytes("\n", t + 1, 1, avail - 1);
    if (at != 0) end = at;  // position in t of the blank or line feed
  }
  if (end == 0) return false;
  DWORD n = end < kUrlMax ? end : kUrlMax;
  memcpy(obj->url, t, n);
  obj->url[n] = '\0';
  return true;
}

// A relative target with a Host header becomes "http://" + host + target.
void RemakeUrl(RequestObject* obj, DWORD tag) {
  PLOG("%u RREQUEST to proxy without GET HTTP or POST HTTP.\r\n",
       static_cast<unsigned>(RequestNumber(obj)));
  int at = FindNoCase(obj->data, obj->clientHeld, "\nHost: ", 7, tag + 0x30);
  if (at <= 0) return;
  const BYTE* v = obj->data + at + 7;
  DWORD avail = obj->clientHeld - (at + 7);
  DWORD lf = FindBytes("\n", v, 1, avail);
  DWORD n = lf != 0 ? lf - 1 : avail;
  if (n > kHostValueMax) n = kHostValueMax;
  char host[kHostValueMax + 1];
  memcpy(host, v, n);
  host[n] = '\0';
  TrimEnds(host, "\" \r\n");
  char url[sizeof obj->url + sizeof host + 8];
  snprintf(url, sizeof url, "http://%s%s", host, obj->url);
  url[kUrlMax] = '\0';
  CopyText(obj->url, url);
  PLOG("%u Remade URL host plus get:%.255s\r\n", static_cast<unsigned>(RequestNumber(obj)),
       obj->url);
}

// The request header is complete: method, URL, referer, and the request's record.
void ParseRequest(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, DWORD headerLength, DWORD tag) {
  obj->requestHeaderLength = headerLength;
  DWORD start = 0;
  if (BeginsWith(obj->data, obj->clientHeld, "GET ", tag + 1)) {
    obj->state = kStateGet;
    start = 4;
  } else if (BeginsWith(obj->data, obj->clientHeld, "POST ", tag + 2)) {
    obj->state = kStatePost;
    start = 5;
  } else if (BeginsWith(obj->data, obj->clientHeld, "CONNECT ", tag + 3)) {
    obj->state = kStateConnect;
    obj->sourceType = kSourceTunnel;
    start = 8;
  } else {
    obj->state = kStateOtherMethod;
    obj->url[0] = '\0';
    PLOG("%d HTTP on REQUEST not created as request is not GET or POST or CONNECT\r\n",
         RequestNumber(obj));
    return;
  }

  char address[255];
  if (ReadServerVariable(pfc, "REMOTE_ADDR", address, sizeof address)) {
    TrimEnds(address, " ");
    CopyText(obj->clientAddress, address);
  }
  obj->url[0] = '\0';
  if (obj->clientHeld < 11) {
    PLOG("\r\nREQUEST with notbigh enough buffer!\r\n");
  } else if (!TakeTarget(obj, start)) {
    PLOG("REQUEST to proxy without finding HTTP END partial header data probably!\r\n");
  }
  if (FindNoCase(obj->data, obj->clientHeld, "\nReferer: ", 10, tag + 0x20) > 0)
    obj->hasReferer = -1;

  if (obj->url[0] != '\0' && !BeginsWith(obj->data + start, obj->clientHeld - start, "http:", tag + 4) &&
      !BeginsWith(obj->data + start, obj->clientHeld - start, "ftp:", tag + 5) &&
      obj->sourceType != kSourceTunnel)
    RemakeUrl(obj, tag);

  if (ClaimRecord(obj)) {
    RtDataRecord* r = RecordOf(obj);
    CopyText(r->url, obj->url);
    CopyText(r->clientAddress, obj->clientAddress);
    r->clientBytes = 0;
    r->serverBytes = 0;
    CopyText(r->statusText, obj->state == kStateConnect ? "Connecting and uploading ..."
                                                        : "DNS resolving and connecting...");
    PLOG("%d MMFposition assigned:%d Busy:%d\r\n", RequestNumber(obj),
         static_cast<int>(obj->slot), static_cast<int>(r->busy));
  }
  PLOG("%d New Mem object created on HTTP REQUEST %s \r\nURL:%s\r\nUrl decoded:%s\r\n"
       "Mime Content Type:%s\r\nContent length:%s\r\nLogged user:%s\r\nFrom computer:%s\r\n"
       " Skipped:%d  MMFposition:%d\r\n",
       RequestNumber(obj), obj->host, obj->url, obj->decodedUrl, obj->contentType,
       obj->contentLengthText, obj->userName, obj->clientAddress, static_cast<int>(obj->skip),
       static_cast<int>(obj->slot));
}

}  // namespace

DWORD ClientDataHandler(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, DWORD tag) {
  if (pfc == nullptr || pfc->pFilterContext == kDropContext) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  RequestObject* obj = ConnectionObject(pfc);
  if (PipelineLogOn()) LogChunk(obj, raw);
  const BYTE* in = raw != nullptr ? static_cast<const BYTE*>(raw->pvInData) : nullptr;
  const DWORD len = in != nullptr ? raw->cbInData : 0;

  if (obj != nullptr && obj->state != kStateIdle) {
    obj->clientBytes += len;
    if (RtDataRecord* r = RecordOf(obj)) r->clientBytes = obj->clientBytes;
    if (StopRequested(obj)) {
      PLOG("\r\nConnections killed by web request!\r\n");
      ReleaseRequest(obj, pfc, kReleaseStopOrFailure);
      return SF_STATUS_REQ_ERROR;
    }
    PLOG("%d Client data for server chunk received. TotalDataReceived from client: %d from user "
         "for single http requeston object URL %.255s\r\n",
         RequestNumber(obj), static_cast<int>(obj->clientBytes), obj->url);
  }

  switch (AcquireForClientData(pfc, &obj)) {
    case Acquired::kFailed:
      return SF_STATUS_REQ_ERROR;
    case Acquired::kPassOn:
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    case Acquired::kCollect:
      break;
  }
  if (len == 0) return SF_STATUS_REQ_NEXT_NOTIFICATION;

  if (len > obj->capacity - obj->clientHeld) {
    PLOG("!!! BUFFER TOO BIG to handle in process buffer\r\n");
    obj->state = kStateGet;
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  memcpy(obj->data + obj->clientHeld, in, len);
  obj->clientHeld += len;
  PLOG("%u NEW DATA CHUNK FOR web SERVER COPY DONE. CHUNK SIZE:%d GLOBAL OBJECT SIZE:%d "
       "Alllocated buffer:%d\r\n",
       static_cast<unsigned>(RequestNumber(obj)), static_cast<int>(len),
       static_cast<int>(obj->clientHeld), static_cast<int>(obj->capacity));

  if (obj->clientHeld > 5) {
    DWORD headerLength = RequestHeaderEnd(obj);
    if (headerLength != 0) ParseRequest(pfc, obj, headerLength, tag);
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
