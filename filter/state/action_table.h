// The action table: what the pipeline does with a response of a given real type or
// content type. 34 real-type rows (row 0 is all other, unknown web traffic; rows 21 to 32 the
// types added after the first 21, row 33 binary downloads of no known type) and an ordered
// list of content-type rules; loaded and saved with the configuration.
#pragma once

#include "platform/base/wintypes.h"

// What happens to a response; values of 4 and above are unknown and skip.
using ScannerAction = int32_t;
constexpr ScannerAction SCANNER_PASS = 0;           // no scanning
constexpr ScannerAction SCANNER_SCAN = 1;           // hold the download until it is scanned
constexpr ScannerAction SCANNER_STATUS_WINDOW = 2;  // download status window
constexpr ScannerAction SCANNER_BLOCK = 3;

constexpr int REAL_TYPE_COUNT = 34;
// The rows of the first table, which keep their numbers, lists, actions and names.
constexpr int FIRST_REAL_TYPE_COUNT = 21;
// The row for a download whose real type is not found, whose first bytes are not text and whose
// Content-Type names no kind of its own (absent, or a binary application/ type): never a
// detected type, a row of its own so that it can be set apart from row 0.
constexpr int UNKNOWN_BINARY_ROW = 33;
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
