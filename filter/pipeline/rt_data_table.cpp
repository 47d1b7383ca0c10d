#include "filter/pipeline/rt_data_table.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/request_object.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"

namespace {

void ResetTable(RtDataTable* table) {
  memset(static_cast<void*>(table), 0, sizeof *table);
  table->slotCount = kRtSlotCount;
  table->nextFree = 0;
}

}  // namespace

void AttachRtDataTable(RtDataTable* table) {
  g_plugin.rtData = table;
  if (table != nullptr) ResetTable(table);
}

RtDataTable* RtData() { return g_plugin.rtData; }

namespace {

// Record and table words that threads race for, by their offsets (the layout is packed).
LONG* BusyWord(RtDataRecord* r) {
  return reinterpret_cast<LONG*>(reinterpret_cast<BYTE*>(r) + offsetof(RtDataRecord, busy));
}
DWORD* NextFreeWord(RtDataTable* t) {
  return reinterpret_cast<DWORD*>(reinterpret_cast<BYTE*>(t) + offsetof(RtDataTable, nextFree));
}

}  // namespace

// The table's size is the constant: the header word beside nextFree is not read on every call
// (that cache line moves between the cores with every claim).
RtDataRecord* RecordOf(const RequestObject* obj) {
  RtDataTable* table = RtData();
  if (table == nullptr || obj == nullptr || obj->slot >= kRtSlotCount) return nullptr;
  return &table->records[obj->slot];
}

// A claim is a compare-and-swap of a record's busy word from 0 to 1: no lock, and two threads
// never take the same record.
BOOL ClaimRecord(RequestObject* obj) {
  PluginState& st = g_plugin;
  RtDataTable* table = st.rtData;
  obj->slot = kRtSlotCount;
  if (table == nullptr) return FALSE;
  constexpr DWORD count = kRtSlotCount;
  DWORD hint = 0;
  {
    DWORD at = __atomic_load_n(NextFreeWord(table), __ATOMIC_RELAXED);
    if (at >= count) at = 0;
    for (DWORD tried = 0; tried < count; ++tried, at = (at + 1) % count) {
      RtDataRecord& r = table->records[at];
      // A record seen busy is passed over without the swap, which would take its cache line
      // from the core that holds it.
      if (__atomic_load_n(BusyWord(&r), __ATOMIC_RELAXED) != 0) continue;
      LONG expected = 0;
      if (!__atomic_compare_exchange_n(BusyWord(&r), &expected, 1, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED))
        continue;
      r.serverBytes = 0;
      r.refused = 0;
      r.statusText[0] = '\0';
      r.url[0] = '\0';
      r.userName[0] = '\0';
      r.stopRequester[0] = '\0';
      r.sequence = __atomic_add_fetch(&st.connectionSequence, 1, __ATOMIC_RELAXED);
      // The new sequence is seen before the command is cleared: a stop command that matched the
      // old request finds the new number and takes its mark back (monitoring pages).
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
      r.stopKey = 0;
      r.command = 0;
      obj->slot = at;
      __atomic_store_n(NextFreeWord(table), (at + 1) % count, __ATOMIC_RELAXED);
      break;
    }
    hint = __atomic_load_n(NextFreeWord(table), __ATOMIC_RELAXED);
  }
  if (obj->slot >= kRtSlotCount) {
    PLOG("MMFposition Not assigned forwarded to null dev %d. Free pos left at :%d\r\n",
         RequestNumber(obj), static_cast<int>(hint));
    return FALSE;
  }
  return TRUE;
}

void FreeRecord(RequestObject* obj, const char* finalStatus, const SYSTEMTIME* endTime) {
  RtDataTable* table = RtData();
  if (table == nullptr || obj == nullptr) return;
  RtDataRecord* r = RecordOf(obj);
  if (r == nullptr) r = &table->dummy;
  if (endTime != nullptr)
    r->endTime = *endTime;
  else
    GetLocalTime(&r->endTime);
  CopyText(r->statusText, finalStatus);
  __atomic_store_n(BusyWord(r), 0, __ATOMIC_RELEASE);  // the texts first, then free
}

BOOL StopRequested(const RequestObject* obj) {
  const RtDataRecord* r = RecordOf(obj);
  return r != nullptr && r->command == kRtCommandStop;
}

void SeedRtSequence() {
  srand(static_cast<unsigned>(time(nullptr)) + 56058u);
  g_plugin.connectionSequence = static_cast<DWORD>(rand() & 0x7FFF);
}
