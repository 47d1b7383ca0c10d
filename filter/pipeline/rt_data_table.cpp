#include "filter/pipeline/rt_data_table.h"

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

RtDataRecord* RecordOf(const RequestObject* obj) {
  RtDataTable* table = RtData();
  if (table == nullptr || obj == nullptr || obj->slot >= table->slotCount ||
      obj->slot >= kRtSlotCount)
    return nullptr;
  return &table->records[obj->slot];
}

BOOL ClaimRecord(RequestObject* obj) {
  PluginState& st = g_plugin;
  RtDataTable* table = st.rtData;
  obj->slot = kRtSlotCount;
  if (table == nullptr) return FALSE;
  DWORD count = table->slotCount < kRtSlotCount ? table->slotCount : kRtSlotCount;
  DWORD hint = 0;
  {
    std::lock_guard<std::mutex> lock(st.rtDataLock);
    DWORD at = table->nextFree < count ? table->nextFree : 0;
    for (DWORD tried = 0; tried < count; ++tried, at = (at + 1) % count) {
      RtDataRecord& r = table->records[at];
      if (r.busy) continue;
      r.busy = 1;
      r.serverBytes = 0;
      r.reserved2[0] = '\0';
      r.statusText[0] = '\0';
      r.url[0] = '\0';
      r.userName[0] = '\0';
      r.stopRequester[0] = '\0';
      r.sequence = ++st.connectionSequence;
      r.stopKey = 0;
      r.command = 0;
      obj->slot = at;
      table->nextFree = (at + 1) % count;
      break;
    }
    hint = table->nextFree;
  }
  if (obj->slot >= kRtSlotCount) {
    PLOG("MMFposition Not assigned forwarded to null dev %d. Free pos left at :%d\r\n",
         RequestNumber(obj), static_cast<int>(hint));
    return FALSE;
  }
  return TRUE;
}

void FreeRecord(RequestObject* obj, const char* finalStatus) {
  RtDataTable* table = RtData();
  if (table == nullptr || obj == nullptr) return;
  RtDataRecord* r = RecordOf(obj);
  if (r == nullptr) r = &table->dummy;
  GetLocalTime(&r->endTime);
  CopyText(r->statusText, finalStatus);
  r->busy = 0;
}

BOOL StopRequested(const RequestObject* obj) {
  const RtDataRecord* r = RecordOf(obj);
  return r != nullptr && r->command == kRtCommandStop;
}

void SeedRtSequence() {
  srand(static_cast<unsigned>(time(nullptr)) + 56058u);
  g_plugin.connectionSequence = static_cast<DWORD>(rand() & 0x7FFF);
}
