#include "filter/pipeline/response_header.h"

#include <cstdio>
#include <cstring>

#include "filter/pipeline/coded_type.h"
#include "filter/pipeline/content_action.h"
#include "filter/pipeline/detect_real_type.h"
#include "filter/pipeline/handlers.h"
#include "filter/pipeline/header_fields.h"
#include "filter/pipeline/interface_access.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/real_type.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/server_variables.h"
#include "filter/pipeline/site_rating.h"
#include "filter/pipeline/text_helpers.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"

namespace {

constexpr DWORD kContentTypeMax = 32;
constexpr DWORD kFileNameMax = 256;

// Position of the first of "\r", ";" or "\n" in text[0..length), else length.
DWORD ValueEnd(const BYTE* text, DWORD length) {
  for (DWORD i = 0; i < length; ++i)
    if (text[i] == '\r' || text[i] == ';' || text[i] == '\n') return i;
  return length;
}

// Copies text[0..length) cut to width - 1 into out and trims the given characters off its ends.
void TakeValue(char* out, size_t width, const BYTE* text, DWORD length, const char* trim) {
  size_t n = length < width - 1 ? length : width - 1;
  memcpy(out, text, n);
  out[n] = '\0';
  TrimEnds(out, trim);
}

void Lower(char* text) {
  for (char* c = text; *c; ++c)
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c + 32);
}

void SuggestedFileName(RequestObject* obj, DWORD tag) {
  HeaderField f;
  if (!FindHeaderField(obj->data, obj->responseHeaderLength, "Content-Disposition", &f)) return;
  int name = FindNoCase(obj->data + f.value, f.valueLength, "filename=", 9, tag + 0x11);
  if (name < 0) return;
  const DWORD from = f.value + static_cast<DWORD>(name) + 9;
  const BYTE* v = obj->data + from;
  DWORD end = ValueEnd(v, f.value + f.valueLength - from);
  TakeValue(obj->suggestedFileName, kFileNameMax + 1, v, end, "\" \r\n");
  PLOG("\r\nContent-Disposition filename Set to:%s\r\n", obj->suggestedFileName);
}

void ContentType(RequestObject* obj) {
  HeaderField f;
  if (!FindHeaderField(obj->data, obj->responseHeaderLength, "Content-Type", &f)) return;
  PLOG("Content Type position:%d\r\n", static_cast<int>(f.line));
  const BYTE* v = obj->data + f.value;
  DWORD end = ValueEnd(v, f.valueLength);
  PLOG("Content Type End:%d\r\n", static_cast<int>(f.value + end));
  // The value's blanks are trimmed before it is cut, so that " text/html" reads "text/html".
  TakeValue(obj->contentType, kContentTypeMax + 1, v, end, " \t");
  for (char* c = obj->contentType; *c; ++c)
    if (*c == '<' || *c == '%') *c = ' ';
  Lower(obj->contentType);
  PLOG("Content type Set to:%s Next Postpone Data Size:%d\r\n", obj->contentType,
       static_cast<int>(obj->postponeSize));
}

// The body's length from every Content-Length field. A Transfer-Encoding field makes the length
// mean nothing (the coding frames the body), so the response ends only at its end. False when
// the fields disagree or are not plain numbers: nobody can tell where such a body ends.
bool ContentLength(RequestObject* obj) {
  const DWORD header = obj->responseHeaderLength;
  ULONGLONG value = 0;
  const LengthFields fields = ReadContentLength(obj->data, header, &value);
  if (fields == LengthFields::kConflict) {
    PLOG("%d Content-Length fields disagree or are not numbers: response refused\r\n",
         RequestNumber(obj));
    return false;
  }
  HeaderField coding;
  if (fields == LengthFields::kNone ||
      FindHeaderField(obj->data, header, "Transfer-Encoding", &coding))
    return true;
  size_t length = 0;
  AppendDecimal(obj->contentLengthText, sizeof obj->contentLengthText, &length, value);
  obj->contentLength = value;
  obj->contentLengthKnown = 1;
  PLOG("....Content length set to:%s\r\n", obj->contentLengthText);
  return true;
}

// Only shown: a header the server chooses never switches typing or scanning off.
void NoTransform(RequestObject* obj) {
  if (!FieldHasToken(obj->data, obj->responseHeaderLength, "Cache-Control", "no-transform")) return;
  obj->noTransform = 1;
  PLOG("Cache-Control set. No transform control");
}

// The record's status text: the status, then the real type's short name or the content type.
// fromTypeCheck: the type check's texts, which end after "Content-Type:" when nothing fits.
void WriteStatusText(RequestObject* obj, bool fromTypeCheck) {
  RtDataRecord* r = RecordOf(obj);
  if (r == nullptr) return;
  // Put together by hand, as snprintf would cut it: formatting cost a twentieth of a request.
  char text[sizeof r->statusText];
  size_t length = 0;
  text[0] = '\0';
  if (obj->httpStatus != 0 && obj->httpStatus != 200) {
    AppendText(text, sizeof text, &length,
               fromTypeCheck ? "Receiving... Http status:" : "Receiving ... Http status:");
    AppendDecimal(text, sizeof text, &length, obj->httpStatus);
    AppendText(text, sizeof text, &length, " ");
  } else {
    AppendText(text, sizeof text, &length, fromTypeCheck ? "Receiving " : "Receiving ...");
  }
  const size_t typeLength = strlen(obj->contentType);
  if (obj->realType != 0 && length < 174) {
    AppendText(text, sizeof text, &length, "real filetype:");
    AppendText(text, sizeof text, &length, RealTypeShortName(obj->realType));
  } else if (typeLength >= 3 && typeLength <= 141) {
    AppendText(text, sizeof text, &length, "Content-Type:");
    AppendText(text, sizeof text, &length, obj->contentType);
  } else if (fromTypeCheck) {
    AppendText(text, sizeof text, &length, "Content-Type:");
  }
  CopyText(r->statusText, text);
}

// Holds back size bytes (*set: the size set). Reaching the cap gives up inspecting the request:
// without traffic scanning it passes; with it the answer is false, and the request is refused,
// since the origin chooses how long its header is and must not choose what goes unscanned.
bool Postpone(RequestObject* obj, DWORD size, DWORD* set) {
  bool within = true;
  if (size >= kPostponeCap) {
    size = kPostponeCap;
    obj->typeChecked = 1;
    within = g_plugin.settings.trafficScanOn == 0;
    if (within) {
      obj->skip = 1;
      PLOG("SKIPPING turned on as postponed data bigger than allowed!\r\n");
    } else {
      PLOG("%d Response header or first data larger than can be held for inspection: refused\r\n",
           RequestNumber(obj));
    }
  }
  obj->postponeSize = size;
  *set = size;
  return within;
}

// The header is still open: hold it back, up to the cap (false as Postpone).
bool PostponeForHeader(RequestObject* obj) {
  DWORD size = 0;
  const bool within = Postpone(obj, obj->held + kHeaderPostponeStep, &size);
  PLOG("%u Header buffer will postpone data to retrieve full header. Current postpone size=%d\r\n",
       static_cast<unsigned>(RequestNumber(obj)), static_cast<int>(size));
  return within;
}

}  // namespace

bool StatusHasNoBody(WORD status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

WORD ParseStatusCode(const BYTE* header, DWORD length) {
  DWORD lineEnd = FindBytes("\r\n", header, 2, length);
  const DWORD line = lineEnd != 0 ? lineEnd - 1 : length;
  DWORD value = 0;
  for (DWORD i = 9; i < line && header[i] >= '0' && header[i] <= '9' && value < 1000; ++i)
    value = value * 10 + static_cast<DWORD>(header[i] - '0');
  if (value != 0 && value < 600) return static_cast<WORD>(value);
  // The number is missing or out of range: look for a known code in the status line. None found
  // leaves the status unknown (0), and such a response is typed and decided like any other.
  static const WORD kCodes[] = {200, 302, 304, 301, 407, 503, 307, 303};
  for (WORD code : kCodes) {
    char text[8];
    snprintf(text, sizeof text, " %u ", static_cast<unsigned>(code));
    if (FindBytes(text, header, 5, line) > 1) return code;
  }
  return 0;
}

HandlerResult CollectResponseHeader(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw,
                            RequestObject* obj, DWORD tag) {
  const int n = RequestNumber(obj);
  int at = FindNoCase(obj->data, obj->held, "\r\n\r\n", 4, tag + 1);
  DWORD length = at >= 0 ? static_cast<DWORD>(at) + 4 : 0;
  if (at < 0) {
    at = FindNoCase(obj->data, obj->held, "\n\n", 2, tag + 2);
    if (at >= 0) length = static_cast<DWORD>(at) + 2;
  }
  PLOG("\r\n%u HEADER SEARSHING...CRCR ends at %d\r\n", static_cast<unsigned>(n), at);
  if (length == 0) return PostponeForHeader(obj) ? HandlerResult::kGoOn : BlockRequest(pfc, raw, obj);

  obj->responseHeaderLength = length;
  // Typing and scanning look through the codings a client unpacks, whatever the origin chose
  // (the request's Accept-Encoding asked for none).
  obj->codingsUndecodable = ReadContentCodings(obj->data, length, &obj->codings) != CodingResult::kOk;
  if (obj->codings.count > 0 || obj->codingsUndecodable)
    PLOG("%d Content codings:%d%s\r\n", n, obj->codings.count,
         obj->codingsUndecodable ? " (one cannot be decoded: typed and scanned as sent)" : "");
  if (length >= 13) {
    if (length < 31)
      PLOG("ALL header collected.size:%d smaller than 30 characters!.\r\n", static_cast<int>(length));
    else
      PLOG("ALL header collected.size:%d first 30 characters of object :%.30s\r\n",
           static_cast<int>(length), reinterpret_cast<const char*>(obj->data));
    obj->httpStatus = ParseStatusCode(obj->data, length);
    PLOG("HTTP status code resoved as:%d\r\n", static_cast<int>(obj->httpStatus));
  }
  if (obj->suggestedFileName[0] == '\0') SuggestedFileName(obj, tag);
  if (obj->contentType[0] == '\0') ContentType(obj);
  if (obj->contentLengthText[0] == '\0' && !ContentLength(obj)) return BlockRequest(pfc, raw, obj);
  NoTransform(obj);
  PLOG("\r\n.  mimetype:%s\r\n Connent length s:%s:d:%d Postpone size:%d Source type:%d\r\n",
       obj->contentType, obj->contentLengthText, static_cast<int>(obj->contentLength),
       static_cast<int>(obj->postponeSize), obj->sourceType);
  WriteStatusText(obj, false);
  if (obj->httpStatus == 206 && obj->wholeFileAsked) {
    // The server answered a part although scanning asked for the whole file: a part cannot be
    // scanned as the file it belongs to, so it never reaches the client.
    PLOG("%d Partial answer to a request without Range refused\r\n", n);
    return BlockRequest(pfc, raw, obj);
  }

  if (obj->httpStatus != 407) {
    DWORD addressLength = InterfaceAddressLength(obj->url);
    if (addressLength != 0) {
      if (raw != nullptr) raw->cbInData = 0;
      return HandleLateInterfaceRequest(pfc, obj, addressLength, tag + 0x200);
    }
  }
  if ((obj->httpStatus < 400 || obj->httpStatus >= 500) && SiteRatingSetUp() &&
      RateSite(obj, tag + 0x300) == kRatingBlocked && g_plugin.settings.blockRatedSites != 0)
    return RefuseRatedSite(pfc, raw, obj);
  return HandlerResult::kGoOn;
}

HandlerResult CheckResponseType(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, RequestObject* obj,
                        DWORD tag) {
  const int n = RequestNumber(obj);
  const DWORD header = obj->responseHeaderLength;
  const DWORD body = obj->held > header ? obj->held - header : 0;
  if (body < kTypeCheckBodyBytes) {
    DWORD size = 0;
    const bool within = Postpone(obj, header + kTypeCheckBodyBytes, &size);
    PLOG("%d First data of object payload are insufficient for real type checking. Postponing "
         "data to retrieve full header. Enlarged postpone buffer to size=%d\r\n",
         n, static_cast<int>(size));
    return within ? HandlerResult::kGoOn : BlockRequest(pfc, raw, obj);
  }

  obj->postponeSize = 0;
  obj->realType = 0;
  obj->typeChecked = 1;
  obj->skip = 1;
  PLOG("%d PAYLOAD HEADER TYPE CHECKING...first 12Bytes:%.12s\r\n", n,
       reinterpret_cast<const char*>(obj->data + header));
  // Every other status may carry any body (a page's script can read and save a 503's): only
  // a status without one passes untyped.
  if (StatusHasNoBody(obj->httpStatus)) {
    PLOG("%d SKIPPING because ofas http code shows uninteresting http code:%d\r\n", n,
         static_cast<int>(obj->httpStatus));
    return HandlerResult::kGoOn;
  }
  const bool complete = obj->contentLength != 0 && obj->received - header >= obj->contentLength;
  const CodedTypeResult typed = DetectBodyType(obj, tag + 0x300, complete);
  if (typed != CodedTypeResult::kTyped)
    PLOG("%d Type check through the content codings: %s\r\n", n, CodedTypeResultText(typed));
  switch (typed) {
    case CodedTypeResult::kTyped:
      break;
    case CodedTypeResult::kNeedMore: {
      // The coded start gave too few bytes to type yet: hold more of it, up to the cap.
      obj->typeChecked = 0;
      obj->skip = 0;
      DWORD size = 0;
      const bool within = Postpone(obj, obj->held + kHeaderPostponeStep, &size);
      return within ? HandlerResult::kGoOn : BlockRequest(pfc, raw, obj);
    }
    case CodedTypeResult::kBomb:
      PLOG("%d The body's content codings decode past their limits: refused\r\n", n);
      return BlockRequest(pfc, raw, obj, "Content coding: limits exceeded");
  }
  if (g_plugin.settings.trafficScanOn != 0 && WantsTypeWindow(obj) &&
      header + kTypeWindowBytes < kPostponeCap) {
    // A binary start that names no type (or only a picture) may be an ISO 9660 image or hide an
    // archive further on: it is held until the window is in hand, or typed at its end.
    obj->typeChecked = 0;
    obj->skip = 0;
    obj->postponeSize = header + kTypeWindowBytes;
    PLOG("%d Binary start of no type: holding %d bytes before the type is decided\r\n", n,
         static_cast<int>(obj->postponeSize));
    return HandlerResult::kGoOn;
  }
  if (g_plugin.settings.trafficScanOn != 0 && ChooseAction(obj, tag + 0x400) == SCANNER_BLOCK) {
    PLOG("%d BLOCKED.\r\n", n);
    return BlockRequest(pfc, raw, obj);
  }
  WriteStatusText(obj, true);
  return HandlerResult::kGoOn;
}
