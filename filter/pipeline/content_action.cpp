#include "filter/pipeline/content_action.h"

#include <cstring>

#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/response_header.h"
#include "filter/pipeline/scan_exclusion.h"
#include "filter/pipeline/text_helpers.h"
#include "filter/state/plugin_state.h"

namespace {

void Pass(RequestObject* obj) {
  obj->skip = 1;
  obj->statusWindow = kStatusWindowNone;
  obj->postponeSize = 0;
}

// strstr for the tables' short texts, compared in place at each position. The library's search
// prepares the needle on every call, which cost more than the search.
const char* FindText(const char* text, const char* needle) {
  if (needle[0] == '\0') return text;
  for (const char* at = text; *at != '\0'; ++at) {
    size_t k = 0;
    while (needle[k] != '\0' && at[k] == needle[k]) ++k;
    if (needle[k] == '\0') return at;
  }
  return nullptr;
}

bool BeginsWith(const char* text, const char* start) {
  return strncmp(text, start, strlen(start)) == 0;
}

// A Content-Type that names no kind of its own for a binary body: none, an octet stream, or an
// application/ type that is not one of the text ones (JSON, XML, scripts, form data).
bool NamesNoKindOfItsOwn(const char* type) {
  static const char* const kTextApplicationTypes[] = {
      "application/json",       "application/javascript", "application/x-javascript",
      "application/ecmascript", "application/xml",        "application/xhtml+xml",
      "application/x-www-form-urlencoded",
  };
  if (type[0] == '\0' || strcmp(type, "binary/octet-stream") == 0) return true;
  if (!BeginsWith(type, "application/")) return false;
  for (const char* text : kTextApplicationTypes)
    if (strcmp(type, text) == 0) return false;
  const size_t length = strlen(type);
  const bool structuredText = length > 5 && (strcmp(type + length - 4, "+xml") == 0 ||
                                             strcmp(type + length - 5, "+json") == 0);
  return !structuredText;
}

// The action from the tables: the real type's row, else the first row or rule that the content
// type matches, else row 33 for a binary start whose Content-Type names no kind of its own, else
// row 0. The content-type-enough flag takes no part.
ScannerAction TableAction(const ActionTable& t, const RequestObject* obj) {
  const int n = RequestNumber(obj);
  if (obj->realType >= 1 && obj->realType < REAL_TYPE_COUNT) {
    PLOG("%d Object action based on RealFiletype identifier:%d\r\n", n,
         static_cast<int>(obj->realType));
    return t.realTypes[obj->realType].action;
  }
  const char* type = obj->contentType;
  if (type[0] != '\0') {
    for (int i = 1; i < REAL_TYPE_COUNT; ++i) {
      if (FindText(t.realTypes[i].contentTypes, type) != nullptr) {
        PLOG("%d Object action from RealFiletype-content type only.\r\n", n);
        return t.realTypes[i].action;
      }
    }
    const int rules = t.contentTypeCount < CONTENT_TYPE_RULE_CAPACITY ? t.contentTypeCount
                                                                       : CONTENT_TYPE_RULE_CAPACITY;
    for (int i = 0; i < rules; ++i) {
      const char* rule = t.contentTypes[i].contentType;
      if (rule[0] != '\0' && FindText(type, rule) != nullptr) {
        PLOG("%d Object action from content type only.\r\n", n);
        return t.contentTypes[i].action;
      }
    }
  }
  if (obj->binaryStart != 0 && NamesNoKindOfItsOwn(type)) {
    PLOG("%d Object action from binary data of no known type\r\n", n);
    return t.realTypes[UNKNOWN_BINARY_ROW].action;
  }
  PLOG("%d Object action from all other web trafic\r\n", n);
  return t.realTypes[0].action;
}

}  // namespace

ScannerAction ChooseAction(RequestObject* obj, DWORD tag) {
  const Settings& s = g_plugin.settings;
  const int n = RequestNumber(obj);
  if (StatusHasNoBody(obj->httpStatus)) {
    Pass(obj);
    PLOG("%d SKIPPING because of as http code shows uninteresting http code:%d\r\n", n,
         static_cast<int>(obj->httpStatus));
    return SCANNER_PASS;
  }
  ScannerAction action = TableAction(s.actions, obj);
  const bool scanning = s.trafficScanOn != 0;
  // A page only helps a client that shows pages: tools and a browser's own fetches get their
  // file, held and scanned.
  if (action == SCANNER_STATUS_WINDOW &&
      (obj->acceptsHtml < 0 || (obj->acceptsHtml == 0 && s.statusWindowForAnyClient == 0))) {
    PLOG("%d Client does not accept a page: scanning with postponing instead of the status "
         "window\r\n", n);
    action = SCANNER_SCAN;
  }
  // The status window's link offers the saved body without the coding it came in: such a file
  // is held and delivered as sent, with its Content-Encoding.
  if (action == SCANNER_STATUS_WINDOW && obj->codings.count > 0) {
    PLOG("%d Body in a content coding: scanning with postponing instead of the status window\r\n", n);
    action = SCANNER_SCAN;
  }
  switch (action) {
    case SCANNER_PASS:
      Pass(obj);
      PLOG("%d Object marked for BYPASSING any scanning\r\n", n);
      return SCANNER_PASS;
    case SCANNER_SCAN:
      obj->statusWindow = kStatusWindowNone;
      if (scanning) {
        obj->skip = 0;
        obj->postponeSize = kPostponeEverything;
        PLOG("%d Object marked for scanning with postponing\r\n", n);
      } else {
        obj->skip = 1;
        obj->postponeSize = 0;
        PLOG("%d Bypassing as RORI is OFF (otherwise scanning with postponing).\r\n", n);
      }
      break;
    case SCANNER_STATUS_WINDOW:
      if (scanning) {
        obj->skip = 0;
        obj->statusWindow = kStatusWindowRequested;
        PLOG("%d Object marked for DownloadStatus Window downloading\r\n", n);
      } else {
        Pass(obj);
        PLOG("%d Bypassing as RORI is OFF (otherwise DownloadStatus Window). \r\n", n);
      }
      break;
    case SCANNER_BLOCK:
      PLOG("%d Object marked for BLOCKING.\r\n", n);
      break;
    default:
      obj->skip = 1;
      PLOG("%d Realtype action unknown:%d SKIPPING\r\n", n, static_cast<int>(action));
      break;
  }
  ExtractHost(obj);
  if (IsScanExcluded(obj, tag + 0x40)) {
    Pass(obj);
    PLOG("%d URL IS WHITE LISTED From scanning bypassing... \r\n", n);
    return SCANNER_PASS;
  }
  return action;
}
