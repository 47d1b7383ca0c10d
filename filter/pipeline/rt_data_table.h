// RtDataTable: the named shared-memory table "ZIVADI2MMFDATA" with one record per request in
// flight. The pipeline claims a record for a request, fills it as the request goes on and frees
// it at the end; the monitoring pages read the busy records and send stop commands through them.
// A freed record keeps its last URL, counters and status text until it is claimed again.
#pragma once

#include <cstddef>

#include "platform/base/wintypes.h"
#include "platform/time/systime.h"

struct RequestObject;

constexpr char kRtDataName[] = "ZIVADI2MMFDATA";
constexpr DWORD kRtDataSize = 349972;
constexpr DWORD kRtSlotCount = 200;
constexpr LONG kRtCommandStop = 6;
// What a stopped request's record and its status window say.
constexpr char kRtStoppedText[] = "Canceled by admin request!";

#pragma pack(push, 1)
struct RtDataRecord {
  char url[1025];
  BYTE reserved1[3];
  DWORD serverBytes;       // bytes received from the server
  DWORD clientBytes;       // bytes received from the client
  LONG busy;               // 1 while the record belongs to a request
  char userName[128];
  char clientAddress[128];
  char stopRequester[24];  // written by the monitoring page
  DWORD sequence;          // number of the request, from the filter-wide counter
  DWORD stopKey;           // written by the monitoring page
  LONG command;            // kRtCommandStop = stop this request
  char statusText[256];
  // 1 once the gateway refused the request (a scan's finding, a blocked type, a rated site), so
  // that Last Web Access can mark it; cleared at claim.
  BYTE refused;
  BYTE reserved2[129];
  SYSTEMTIME endTime;      // local time at which the request ended
  BYTE reserved3[2];
};

struct RtDataTable {
  DWORD slotCount;  // kRtSlotCount
  DWORD nextFree;   // where the next claim starts looking
  DWORD reserved;
  RtDataRecord records[kRtSlotCount];
  // Requests without a record write their end here; nothing reads it.
  RtDataRecord dummy;
  BYTE dummyTail[1024];
};
#pragma pack(pop)

static_assert(offsetof(RtDataRecord, url) == 0);
static_assert(offsetof(RtDataRecord, reserved1) == 1025);
static_assert(offsetof(RtDataRecord, serverBytes) == 1028);
static_assert(offsetof(RtDataRecord, clientBytes) == 1032);
static_assert(offsetof(RtDataRecord, busy) == 1036);
static_assert(offsetof(RtDataRecord, userName) == 1040);
static_assert(offsetof(RtDataRecord, clientAddress) == 1168);
static_assert(offsetof(RtDataRecord, stopRequester) == 1296);
static_assert(offsetof(RtDataRecord, sequence) == 1320);
static_assert(offsetof(RtDataRecord, stopKey) == 1324);
static_assert(offsetof(RtDataRecord, command) == 1328);
static_assert(offsetof(RtDataRecord, statusText) == 1332);
static_assert(offsetof(RtDataRecord, refused) == 1588);
static_assert(offsetof(RtDataRecord, reserved2) == 1589);
static_assert(offsetof(RtDataRecord, endTime) == 1718);
static_assert(offsetof(RtDataRecord, reserved3) == 1734);
static_assert(sizeof(RtDataRecord) == 1736);
static_assert(offsetof(RtDataTable, slotCount) == 0);
static_assert(offsetof(RtDataTable, nextFree) == 4);
static_assert(offsetof(RtDataTable, reserved) == 8);
static_assert(offsetof(RtDataTable, records) == 12);
static_assert(offsetof(RtDataTable, dummy) == 12 + kRtSlotCount * 1736);
static_assert(offsetof(RtDataTable, dummyTail) == 12 + kRtSlotCount * 1736 + 1736);
static_assert(sizeof(RtDataTable) == kRtDataSize);

// Makes table (a mapped view, or a test's own memory) the table of the process: zeroes it and
// sets the slot count. Null detaches it: requests then run without records.
void AttachRtDataTable(RtDataTable* table);

// The mapped table, or null.
RtDataTable* RtData();

// The request's record, or null when the table is missing or the slot is "none". The dummy
// record is never returned here.
RtDataRecord* RecordOf(const RequestObject* obj);

// Claims a free record for obj under the table lock, round robin from the next-free hint:
// busy 1, counters and texts cleared, the next sequence number. With no table or no free record
// obj->slot becomes kRtSlotCount ("none"). TRUE when a record was claimed.
BOOL ClaimRecord(RequestObject* obj);

// Frees obj's record (the dummy record when it has none): end time = endTime (null: now), the
// final status text, busy 0. Everything else stays for the monitoring pages.
void FreeRecord(RequestObject* obj, const char* finalStatus, const SYSTEMTIME* endTime = nullptr);

// TRUE when the monitoring page asked to stop obj's request.
BOOL StopRequested(const RequestObject* obj);

// Starts the sequence counter from a random number (0 to 32,767) seeded with the time.
void SeedRtSequence();
