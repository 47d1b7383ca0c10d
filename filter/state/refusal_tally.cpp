// The gateway's own refusals, counted per cause and minute (refusal_tally.h) and written as one
// record each into the blocked-request log and the event log.
#include "filter/state/refusal_tally.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "filter/state/blocked_log.h"
#include "platform/base/text.h"
#include "platform/service/event_log.h"

const char* GatewayCauseText(GatewayCause cause) {
  switch (cause) {
    case GatewayCause::kNone: return "the content";
    case GatewayCause::kNoEngineOn: return "no antivirus engine is on";
    case GatewayCause::kEngineInitializing: return "an engine is initializing";
    case GatewayCause::kEngineNotRunning: return "an engine is not running";
    case GatewayCause::kEngineStopping: return "an engine is shutting down";
    case GatewayCause::kNoFreeSlot: return "no free scan slot";
    case GatewayCause::kScanFailed: return "the scan failed";
    case GatewayCause::kScanTimeout: return "the scan timed out";
    case GatewayCause::kProxyStopping: return "the proxy is stopping";
    case GatewayCause::kCannotSave: return "the download could not be saved for scanning";
  }
  return "?";
}

namespace {

constexpr char kEventSource[] = "VedraPlg";

bool SameMinute(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute;
}

SYSTEMTIME MinuteOf(const SYSTEMTIME& t) {
  SYSTEMTIME m = t;
  m.wSecond = 0;
  m.wMilliseconds = 0;
  return m;
}

// The record's category text: the first refusal's verdict, then how many there were and which
// references they had. A minute with one refusal reads as any refusal with its reference does.
std::string CategoryText(const RefusalTallyEntry& e) {
  std::string text = FindingText(e.verdict);
  if (e.count == 1) {
    if (e.firstReference[0] != '\0') text += std::string(" (reference ") + e.firstReference + ")";
    return text;
  }
  text += " (" + std::to_string(e.count) + " refusals in this minute, the first shown";
  if (e.firstReference[0] != '\0')
    text += std::string("; references ") + e.firstReference + " to " + e.lastReference;
  return text + ")";
}

void WriteEventLog(const RefusalTallyEntry& e, const std::string& category) {
  char text[2048];
  snprintf(text, sizeof text,
           "Downloads refused for the gateway's state (%s): %llu in the minute %d.%d.%d %d:%.2d. "
           "%.600s First: %.512s for %.128s from %.64s.",
           GatewayCauseText(e.cause), static_cast<unsigned long long>(e.count), e.minute.wDay,
           e.minute.wMonth, e.minute.wYear, e.minute.wHour, e.minute.wMinute, category.c_str(),
           e.url, e.userName[0] != '\0' ? e.userName : "an unauthenticated user",
           e.clientAddress);
  HANDLE source = RegisterEventSource(nullptr, kEventSource);
  if (source == nullptr) return;
  ReportEventText(source, EVENTLOG_WARNING_TYPE, text);
  DeregisterEventSource(source);
}

void WriteEntry(BlockedRequestLog* log, RefusalTallyEntry* e) {
  const std::string category = CategoryText(*e);
  if (e->toDayFile)
    WriteBlockedRecord(log, {e->url, e->userName, e->clientAddress, category.c_str()}, e->minute);
  WriteEventLog(*e, category);
  e->cause = GatewayCause::kNone;
}

// The entry whose minute began first (the table is full).
RefusalTallyEntry* Oldest(RefusalTally* tally) {
  RefusalTallyEntry* oldest = &tally->entries[0];
  for (RefusalTallyEntry& e : tally->entries) {
    FILETIME a, b;
    SystemTimeToFileTime(&e.minute, &a);
    SystemTimeToFileTime(&oldest->minute, &b);
    if (FileTimeToU64(a) < FileTimeToU64(b)) oldest = &e;
  }
  return oldest;
}

}  // namespace

void WriteTallies(BlockedRequestLog* log, const SYSTEMTIME* now) {
  for (RefusalTallyEntry& e : log->tally.entries)
    if (e.cause != GatewayCause::kNone && (now == nullptr || !SameMinute(e.minute, *now)))
      WriteEntry(log, &e);
}

BOOL TallyGatewayRefusal(BlockedRequestLog* log, const GatewayRefusal& refusal) {
  std::lock_guard<std::mutex> guard(log->lock);
  if (!log->on || refusal.cause == GatewayCause::kNone) return FALSE;
  SYSTEMTIME now;
  GetLocalTime(&now);
  WriteTallies(log, &now);
  RefusalTallyEntry* slot = nullptr;
  for (RefusalTallyEntry& e : log->tally.entries) {
    if (e.cause == GatewayCause::kNone) {
      if (slot == nullptr) slot = &e;
    } else if (e.cause == refusal.cause && e.engines == refusal.engines) {
      ++e.count;
      CopyText(e.lastReference, refusal.reference ? refusal.reference : "");
      return TRUE;
    }
  }
  if (slot == nullptr) {
    // More causes at once than the table holds: the oldest is written now, with its count so far.
    slot = Oldest(&log->tally);
    WriteEntry(log, slot);
  }
  const BlockedRequest& r = refusal.request;
  slot->cause = refusal.cause;
  slot->engines = refusal.engines;
  slot->toDayFile = refusal.toDayFile;
  slot->minute = MinuteOf(now);
  slot->count = 1;
  CopyText(slot->url, r.url ? r.url : "");
  CopyText(slot->userName, r.userName ? r.userName : "");
  CopyText(slot->clientAddress, r.clientAddress ? r.clientAddress : "");
  CopyText(slot->verdict, r.categories ? r.categories : "");
  CopyText(slot->firstReference, refusal.reference ? refusal.reference : "");
  CopyText(slot->lastReference, slot->firstReference);
  return TRUE;
}

void WriteEndedMinutes(BlockedRequestLog* log) {
  std::lock_guard<std::mutex> guard(log->lock);
  if (!log->on) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  WriteTallies(log, &now);
}
