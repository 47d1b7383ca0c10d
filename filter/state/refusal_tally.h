// Refusals that the gateway's own state causes (no engine on or serving, an engine starting or
// stopping, no free scan slot, a scan that failed, a download the scanning folder could not
// take) come by the thousand while it lasts: one per download. They are counted per cause and
// local minute and written once, when the minute is over, as one record with the count: into
// the blocked-request log and the event log. Refusals of the content itself (a finding, a
// rated site) are not counted here: each stays a record of its own.
//
// The tally lives in the BlockedRequestLog and is kept under its lock, so the proxy's request
// threads may count at once; a minute's record is written by the next record of the log, by
// the maintenance thread's next look, or when the log is closed at unload.
#pragma once

#include <cstddef>

#include "platform/base/wintypes.h"
#include "platform/time/systime.h"

// Why the gateway refused a download without having a verdict on it. kNone: the content's own
// refusal, recorded one by one.
enum class GatewayCause : BYTE {
  kNone = 0,
  kNoEngineOn,          // traffic scanning on, no engine switched on
  kEngineInitializing,  // an engine in use has no serving instance yet
  kEngineNotRunning,    // an engine in use has no serving instance, or its worker is gone
  kEngineStopping,      // the instance was asked to stop before it took the scan
  kNoFreeSlot,          // every scan slot stayed busy
  kScanFailed,          // the slot's events, the post, the wait or the answer failed
  kScanTimeout,         // no answer within the scan's time
  kProxyStopping,       // the proxy unloads the plug-in during the scan
  kCannotSave,          // the scanning folder could not take the download (or its decoded form)
};
const char* GatewayCauseText(GatewayCause cause);

// Engines in a refusal, as bits of GatewayRefusal::engines (ChannelEngine numbers).
constexpr BYTE GatewayEngineBit(int engine) { return static_cast<BYTE>(1u << engine); }

constexpr size_t REFUSAL_TALLY_ENTRIES = 16;  // causes counted at once
constexpr size_t REFUSAL_URL_WIDTH = 1025;
constexpr size_t REFUSAL_NAME_WIDTH = 257;
constexpr size_t REFUSAL_VERDICT_WIDTH = 512;
constexpr size_t REFUSAL_REFERENCE_WIDTH = 32;

// One cause in one minute: its count, the first refusal as it came, the last reference.
struct RefusalTallyEntry {
  GatewayCause cause;  // kNone: the entry is free
  BYTE engines;        // the engines that could not scan
  BOOL toDayFile;      // also into the day file (the event log always)
  SYSTEMTIME minute;   // local; seconds and milliseconds 0
  ULONGLONG count;
  char url[REFUSAL_URL_WIDTH];
  char userName[REFUSAL_NAME_WIDTH];
  char clientAddress[REFUSAL_NAME_WIDTH];
  char verdict[REFUSAL_VERDICT_WIDTH];
  char firstReference[REFUSAL_REFERENCE_WIDTH];
  char lastReference[REFUSAL_REFERENCE_WIDTH];
};

struct RefusalTally {
  RefusalTallyEntry entries[REFUSAL_TALLY_ENTRIES];
};

struct BlockedRequestLog;

// Writes the entries of minutes before now (every entry when now is null) and frees them. The
// caller holds the log's lock.
void WriteTallies(BlockedRequestLog* log, const SYSTEMTIME* now);
