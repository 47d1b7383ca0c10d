// Client data: collects each new request's header, takes its method and URL, claims its record
// in the active connection table and hands interface requests to the web interface. While
// traffic scanning is on, the request is held until its header is complete, so that its Range
// and compression wishes can be taken out before it goes on: a scanner needs the whole, plain file.
#include <cstdio>
#include <cstring>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/header_fields.h"
#include "filter/pipeline/interface_access.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/scan_exclusion.h"
#include "filter/pipeline/server_variables.h"
#include "filter/pipeline/status_window.h"
#include "filter/pipeline/text_helpers.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"

namespace {

constexpr DWORD kUrlMax = 1024;
constexpr DWORD kHostValueMax = 1017;
constexpr DWORD kLineMax = 1023;
constexpr char kRangeStub[] = "Vendrel: pd";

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

// Length of the request header held in obj (its empty line included), 0 while incomplete: up
// to the first "\r\n\r\n", else up to the first "\n\n". One pass over the line feeds.
DWORD RequestHeaderEnd(const RequestObject* obj) {
  const BYTE* data = obj->data;
  const DWORD held = obj->clientHeld;
  DWORD bare = 0;  // end of the first "\n\n"
  for (DWORD i = 0; i < held;) {
    const void* lf = memchr(data + i, '\n', held - i);
    if (lf == nullptr) break;
    const DWORD at = static_cast<DWORD>(static_cast<const BYTE*>(lf) - data);
    if (at >= 3 && data[at - 1] == '\r' && data[at - 2] == '\n' && data[at - 3] == '\r')
      return at + 1;
    if (bare == 0 && at >= 1 && data[at - 1] == '\n') bare = at + 1;
    i = at + 1;
  }
  return bare;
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
  (void)tag;
  HeaderField f;
  if (!FindHeaderField(obj->data, obj->requestHeaderLength, "Host", &f)) return;
  DWORD n = f.valueLength < kHostValueMax ? f.valueLength : kHostValueMax;
  char host[kHostValueMax + 1];
  memcpy(host, obj->data + f.value, n);
  host[n] = '\0';
  TrimEnds(host, "\" \r\n");
  char url[sizeof obj->url + sizeof host + 8];
  snprintf(url, sizeof url, "http://%s%s", host, obj->url);
  url[kUrlMax] = '\0';
  CopyText(obj->url, url);
  PLOG("%u Remade URL host plus get:%.255s\r\n", static_cast<unsigned>(RequestNumber(obj)),
       obj->url);
}

void LogLine(const char* format, const RequestObject* obj, const BYTE* line, DWORD length) {
  if (!PipelineLogOn()) return;
  char text[kLineMax + 2];
  DWORD n = length < kLineMax ? length : kLineMax;
  memcpy(text, line, n);
  text[n] = '\0';
  PipelineLogFormat(format, RequestNumber(obj), text);
}

// Overwrites every occurrence (no case) of word inside line[length] with F characters: a
// repeated name must not survive its first.
void BlankWord(BYTE* line, DWORD length, const char* word, DWORD tag) {
  const DWORD n = static_cast<DWORD>(strlen(word));
  for (DWORD from = 0; from + n <= length;) {
    const int at = FindNoCase(line + from, length - from, word, n, tag);
    if (at < 0) break;
    memset(line + from + at, 'F', n);
    from += static_cast<DWORD>(at) + n;
  }
}

// Overwrites every list token (no case) that is exactly word: "br" must not hit inside another
// name.
void BlankToken(BYTE* line, DWORD length, const char* word) {
  const DWORD n = static_cast<DWORD>(strlen(word));
  auto separator = [](BYTE c) { return c == ' ' || c == ',' || c == ':' || c == ';' || c == '\t'; };
  auto lower = [](BYTE c) { return c >= 'A' && c <= 'Z' ? static_cast<BYTE>(c + 32) : c; };
  for (DWORD i = 0; i + n <= length; ++i) {
    if (i != 0 && !separator(line[i - 1])) continue;
    DWORD k = 0;
    while (k < n && lower(line[i + k]) == static_cast<BYTE>(word[k])) ++k;
    if (k == n && (i + n == length || separator(line[i + n]))) memset(line + i, 'F', n);
  }
}

// Every Range line, whatever its spacing and unit, becomes a harmless "Vendrel: pd" line of the
// same length (a line too short for it gets its name overwritten), so that the server sends the
// whole file.
void RewriteRange(RequestObject* obj, DWORD tag) {
  HeaderField f;
  DWORD cursor = 0;
  const bool found = NextHeaderField(obj->data, obj->requestHeaderLength, "Range", &cursor, &f);
  ExtractHost(obj);
  if (IsScanExcluded(obj, tag + 0x51)) {
    if (found)
      PLOG("%d Url or User is whitelisted Bypassing restriction for Partial 206 download.\r\n",
           RequestNumber(obj));
    return;
  }
  // Whatever the server makes of the request now, a part it answers is refused (a Range line it
  // reads some other way included).
  obj->wholeFileAsked = 1;
  if (!found) return;
  constexpr DWORD kStub = sizeof kRangeStub - 1;
  do {
    BYTE* line = obj->data + f.line;
    if (f.lineLength > kLineMax) PLOG("\r\nRANGE too long!!!\r\n");
    LogLine("%d RANGE before change:%s", obj, line, f.lineLength);
    if (f.lineLength >= kStub) {
      memcpy(line, kRangeStub, kStub);
      memset(line + kStub, ' ', f.lineLength - kStub);
    } else {
      memset(line, 'X', sizeof "Range" - 1);
    }
    LogLine("%d RANGE after change:%s\r\n", obj, line, f.lineLength);
  } while (NextHeaderField(obj->data, obj->requestHeaderLength, "Range", &cursor, &f));
}

// The compression names in every Accept-Encoding line are overwritten, whatever its length, so
// the server sends the plain file.
void RewriteAcceptEncoding(RequestObject* obj, DWORD tag) {
  HeaderField f;
  DWORD cursor = 0;
  if (!NextHeaderField(obj->data, obj->requestHeaderLength, "Accept-Encoding", &cursor, &f))
    return;
  ExtractHost(obj);
  if (IsScanExcluded(obj, tag + 0x61)) {
    PLOG("%d Url or User is whitelisted Bypassing restriction for clearing of compressed http "
         "transfer encoding.\r\n",
         RequestNumber(obj));
    return;
  }
  do {
    BYTE* line = obj->data + f.line;
    const DWORD length = f.lineLength;
    if (length > kLineMax) PLOG("\r\nEncodings  too long!!!\r\n");
    LogLine("%d Encodings before change:%s\r\n", obj, line, length);
    BlankWord(line, length, "gzip", tag + 0x62);
    BlankWord(line, length, "deflate", tag + 0x63);
    BlankWord(line, length, "x-gzip", tag + 0x64);
    BlankWord(line, length, "compress", tag + 0x65);
    BlankToken(line, length, "br");
    BlankToken(line, length, "zstd");
    BlankToken(line, length, "*");  // "any coding" would let the server choose one
    LogLine("%d Encodings after change:%s\r\n", obj, line, length);
  } while (NextHeaderField(obj->data, obj->requestHeaderLength, "Accept-Encoding", &cursor, &f));
}

// The request header is complete: method, URL, referer, the interface hand-off, the request's
// record and, while scanning, the header rewrites. Returns kGoOn (also for a request released
// unmonitored: only the held bytes go on), or the handler's answer.
HandlerResult ParseRequest(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, DWORD headerLength, DWORD tag) {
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
    return HandlerResult::kGoOn;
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
  HeaderField referer;
  if (FindHeaderField(obj->data, obj->requestHeaderLength, "Referer", &referer))
    obj->hasReferer = -1;
  obj->acceptsHtml = AcceptsHtml(obj->data, headerLength) ? 1 : 0;
  // A client that is never shown a page in place of its file (the proxy says so: an ICAP
  // client) gets it held and scanned whatever StatusWindowForAnyClient says.
  char noWindow[4];
  if (ReadServerVariable(pfc, VENDREL_NO_STATUS_WINDOW_VARIABLE, noWindow, sizeof noWindow) &&
      noWindow[0] == '1')
    obj->acceptsHtml = -1;

  if (obj->url[0] != '\0' && !BeginsWith(obj->data + start, obj->clientHeld - start, "http:", tag + 4) &&
      !BeginsWith(obj->data + start, obj->clientHeld - start, "ftp:", tag + 5) &&
      obj->sourceType != kSourceTunnel)
    RemakeUrl(obj, tag);

  if (obj->state == kStateGet) {
    constexpr DWORD kPrefix = sizeof kArrayAuthPrefix - 1;
    if (strlen(obj->url) >= kPrefix && FindNoCase(obj->url, kPrefix, kArrayAuthPrefix, kPrefix, tag + 6) == 0) {
      PLOG("%d Inter ISA array communication bypassing....\r\n", RequestNumber(obj));
      DisableNotifications(pfc, kAllNotifications);
      ReleaseRequest(obj);
      return HandlerResult::kGoOn;
    }
    DWORD addressLength = InterfaceAddressLength(obj->url);
    if (addressLength != 0) {
      HandlerResult result = HandleEarlyInterfaceRequest(pfc, obj, addressLength, tag + 0x1D00);
      if (result != HandlerResult::kGoOn) return result;
    }
  }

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

  if (obj->state == kStateGet && g_plugin.settings.trafficScanOn != 0) {
    PLOG("%d Checking if request is not Get and partial data request or allowed gzip .\r\n",
         RequestNumber(obj));
    RewriteRange(obj, tag);
    RewriteAcceptEncoding(obj, tag);
  }
  return HandlerResult::kGoOn;
}

// A held request that outgrows the buffer goes on whole: what was held, then this chunk, in one
// piece of connection memory; it is no longer collected.
HandlerResult ForwardHeldWith(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, RequestObject* obj) {
  obj->holdRequest = 0;
  const DWORD total = obj->clientHeld + raw->cbInData;
  auto* out = static_cast<BYTE*>(pfc->AllocMem(pfc, total, 0));
  if (out == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    PLOG("!!!ERROR NOT ENOUGH MEMORY for the held request\r\n");
    return HandlerResult::kError;
  }
  memcpy(out, obj->data, obj->clientHeld);
  memcpy(out + obj->clientHeld, raw->pvInData, raw->cbInData);
  raw->pvInData = out;
  raw->cbInData = total;
  raw->cbInBuffer = total;
  PLOG("%d >>>> Sending BUFFERED client's request to WEB SERVER .Size:%d from buffer:%u Http "
       "request size:%d.\r\n",
       RequestNumber(obj), static_cast<int>(total),
       static_cast<unsigned>(reinterpret_cast<uintptr_t>(out)), static_cast<int>(total));
  return HandlerResult::kNextNotification;
}

// Step after parsing: a held request goes on whole once its header is complete, and nothing goes
// on while it is still held.
HandlerResult ReleaseOrHold(HTTP_FILTER_RAW_DATA* raw, RequestObject* obj, bool completed) {
  if (obj->holdRequest && completed) {
    obj->holdRequest = 0;
    raw->pvInData = obj->data;
    raw->cbInData = obj->clientHeld;
    raw->cbInBuffer = obj->capacity;
    PLOG("%d >>>> Sending BUFFERED client's request to WEB SERVER .Size:%d from buffer:%u Http "
         "request size:%d.\r\n",
         RequestNumber(obj), static_cast<int>(obj->clientHeld),
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(obj->data)),
         static_cast<int>(obj->requestHeaderLength));
  } else if (obj->holdRequest) {
    PLOG("%d Sending nothing to server\r\n", RequestNumber(obj));
    raw->cbInData = 0;
  }
  return HandlerResult::kNextNotification;
}

}  // namespace

HandlerResult ClientDataHandler(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, DWORD tag) {
  if (pfc == nullptr || pfc->pFilterContext == kDropContext) return HandlerResult::kNextNotification;
  RequestObject* obj = ConnectionObject(pfc);
  if (PipelineLogOn()) LogChunk(obj, raw);
  const BYTE* in = raw != nullptr ? static_cast<const BYTE*>(raw->pvInData) : nullptr;
  const DWORD len = in != nullptr ? raw->cbInData : 0;

  if (obj != nullptr && obj->state != kStateIdle) {
    obj->clientBytes += len;
    if (RtDataRecord* r = RecordOf(obj)) r->clientBytes = SaturatedDword(obj->clientBytes);
    if (StopRequested(obj)) return StopRequest(pfc, raw, obj);
    PLOG("%d Client data for server chunk received. TotalDataReceived from client: %d from user "
         "for single http requeston object URL %.255s\r\n",
         RequestNumber(obj), static_cast<int>(obj->clientBytes), obj->url);
  }

  const HandlerResult acquired = AcquiredAnswer(AcquireForClientData(pfc, &obj));
  if (acquired != HandlerResult::kGoOn) return acquired;
  if (len == 0) return HandlerResult::kNextNotification;

  if (len > obj->capacity - obj->clientHeld) {
    PLOG("!!! BUFFER TOO BIG to handle in process buffer\r\n");
    obj->state = kStateGet;
    if (obj->holdRequest) return ForwardHeldWith(pfc, raw, obj);
    return HandlerResult::kNextNotification;
  }
  const Settings& settings = g_plugin.settings;
  if (obj->clientHeld == 0 && settings.trafficScanOn != 0 &&
      (settings.avScanOn != 0 || settings.avkScanOn != 0))
    obj->holdRequest = 1;
  memcpy(obj->data + obj->clientHeld, in, len);
  obj->clientHeld += len;
  PLOG("%u NEW DATA CHUNK FOR web SERVER COPY DONE. CHUNK SIZE:%d GLOBAL OBJECT SIZE:%d "
       "Alllocated buffer:%d\r\n",
       static_cast<unsigned>(RequestNumber(obj)), static_cast<int>(len),
       static_cast<int>(obj->clientHeld), static_cast<int>(obj->capacity));

  bool completed = false;
  if (obj->clientHeld > 5) {
    DWORD headerLength = RequestHeaderEnd(obj);
    if (headerLength != 0) {
      completed = true;
      HandlerResult result = ParseRequest(pfc, obj, headerLength, tag);
      if (result != HandlerResult::kGoOn) return result;
    }
  }
  return ReleaseOrHold(raw, obj, completed);
}
