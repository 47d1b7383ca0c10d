// The action table: what the pipeline does with a response of a given real type or
// content type. 21 real-type rows (row 0 is all other, unknown web traffic) and an
// ordered list of content-type rules; loaded and saved with the configuration.
#pragma once

#include "platform/base/wintypes.h"

// What happens to a response; values of 4 and above are unknown and skip.
using ScannerAction = int32_t;
constexpr ScannerAction SCANNER_PASS = 0;           // no scanning
constexpr ScannerAction SCANNER_SCAN = 1;           // hold the download until it is scanned
constexpr ScannerAction SCANNER_STATUS_WINDOW = 2;  // download status window
constexpr ScannerAction SCANNER_BLOCK = 3;

constexpr int REAL_TYPE_COUNT = 21;
constexpr int CONTENT_TYPE_RULE_CAPACITY = 432;

struct RealTypeRow {
  char contentTypes[256];  // blank-separated content types, up to 255 characters
  BYTE contentTypeEnough;  // stored and shown; the decision does not use it
  ScannerAction action;
  char name[64];           // display name, up to 63 characters
};

struct ContentTypeRule {
  char contentType[128];  // matched as a substring of the response's content type
  ScannerAction action;
};

struct ActionTable {
  RealTypeRow realTypes[REAL_TYPE_COUNT];
  ContentTypeRule contentTypes[CONTENT_TYPE_RULE_CAPACITY];
  int32_t contentTypeCount;
};

// The built-in real-type rows, indexed by real type.
extern const RealTypeRow kBuiltInRealTypes[REAL_TYPE_COUNT];

// Built-in real-type rows and no content-type rules.
void ResetActionTable(ActionTable* table);
