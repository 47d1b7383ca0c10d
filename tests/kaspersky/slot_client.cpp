/*
 * Wraps the shared slot client in calls that take and return std::string, and builds single and
 * batch scans from a post followed by a wait. The scan functions report failure as marked text, so
 * a test compares one string.
 */
#include "tests/kaspersky/slot_client.h"

#include <cstring>

bool SlotClientOpen(SlotClient* client, ControlChannel* view, int instance,
                    ChannelEngine engine) {
  return ScanSlotClientOpen(client, view, instance, engine);
}

void SlotClientClose(SlotClient* client) { ScanSlotClientClose(client); }

bool SlotPost(SlotClient* client, int slot, const std::string& path) {
  return ScanSlotPost(client, slot, path.c_str());
}

bool SlotWait(SlotClient* client, int slot, DWORD ms, std::string* result) {
  bool answered = ScanSlotWait(client, slot, ms);
  const char* text = ScanSlotResultText(client, slot);
  // strnlen bounds the read to the field's width should no terminator be found.
  result->assign(text, strnlen(text, SCAN_RESULT_WIDTH));
  return answered;
}

std::string SlotScan(SlotClient* client, int slot, const std::string& path, DWORD ms) {
  std::string result;
  if (!SlotPost(client, slot, path)) return "(slot busy)";
  // A command nobody took still shows "0 ", giving "(no answer) 0 ".
  if (!SlotWait(client, slot, ms, &result)) return "(no answer) " + result;
  return result;
}

std::vector<std::string> SlotScanEvery(SlotClient* client, const std::vector<std::string>& paths,
                                       int shift, DWORD ms) {
  std::vector<std::string> results(paths.size());
  std::vector<bool> posted(paths.size());
  // With 7 slots and shift 1, paths[6] goes to slot 0. Pass at most SCAN_SLOTS paths, since one
  // more would share a slot.
  for (size_t i = 0; i < paths.size(); ++i)
    posted[i] = SlotPost(client, static_cast<int>((i + shift) % SCAN_SLOTS), paths[i]);
  // ms applies to each wait separately, not to the batch.
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!posted[i]) {
      results[i] = "(slot busy)";
    } else if (!SlotWait(client, static_cast<int>((i + shift) % SCAN_SLOTS), ms, &results[i])) {
      results[i] = "(no answer) " + results[i];
    }
  }
  return results;
}
