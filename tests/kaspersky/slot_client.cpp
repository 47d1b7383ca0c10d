#include "tests/kaspersky/slot_client.h"

#include <cstdio>

#include "common/access_control.h"
#include "platform/base/text.h"

bool SlotClientOpen(SlotClient* client, ControlChannel* view, int instance,
                    ChannelEngine engine) {
  *client = {};
  client->view = view;
  client->engine = engine;
  client->instance = instance;
  client->sa.nLength = 12;
  client->sa.bInheritHandle = TRUE;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptor(
          FILTER_CHANNEL_SDDL, SDDL_REVISION_1, &client->sa.lpSecurityDescriptor, nullptr))
    return false;
  for (int slot = 0; slot < SCAN_SLOTS; ++slot) {
    char name[OBJECT_NAME_WIDTH];
    client->command[slot] =
        CreateEvent(&client->sa, TRUE, FALSE, ScanCommandEventName(name, engine, instance, slot));
    client->result[slot] =
        CreateEvent(&client->sa, TRUE, TRUE, ScanResultEventName(name, engine, instance, slot));
    if (!client->command[slot] || !client->result[slot]) return false;
  }
  return true;
}

void SlotClientClose(SlotClient* client) {
  for (int slot = 0; slot < SCAN_SLOTS; ++slot) {
    if (client->command[slot]) CloseHandle(client->command[slot]);
    if (client->result[slot]) CloseHandle(client->result[slot]);
    client->command[slot] = client->result[slot] = nullptr;
  }
  if (client->sa.lpSecurityDescriptor) LocalFree(client->sa.lpSecurityDescriptor);
  client->sa.lpSecurityDescriptor = nullptr;
}

bool SlotPost(SlotClient* client, int slot, const std::string& path) {
  if (WaitForSingleObject(client->result[slot], 0) != WAIT_OBJECT_0) return false;
  ScanSlot texts = ScanSlotOf(client->view, client->engine, client->instance, slot);
  snprintf(texts.Command, SCAN_COMMAND_WIDTH, "[ScanFile]%.240s", path.c_str());
  CopyText(texts.Result, SCAN_RESULT_WIDTH, "0 ");
  return ResetEvent(client->result[slot]) && SetEvent(client->command[slot]);
}

bool SlotWait(SlotClient* client, int slot, DWORD ms, std::string* result) {
  bool answered = WaitForSingleObject(client->result[slot], ms) == WAIT_OBJECT_0;
  ScanSlot texts = ScanSlotOf(client->view, client->engine, client->instance, slot);
  result->assign(texts.Result, strnlen(texts.Result, SCAN_RESULT_WIDTH));
  return answered;
}

std::string SlotScan(SlotClient* client, int slot, const std::string& path, DWORD ms) {
  std::string result;
  if (!SlotPost(client, slot, path)) return "(slot busy)";
  if (!SlotWait(client, slot, ms, &result)) return "(no answer) " + result;
  return result;
}

std::vector<std::string> SlotScanEvery(SlotClient* client, const std::vector<std::string>& paths,
                                       int shift, DWORD ms) {
  std::vector<std::string> results(paths.size());
  std::vector<bool> posted(paths.size());
  for (size_t i = 0; i < paths.size(); ++i)
    posted[i] = SlotPost(client, static_cast<int>((i + shift) % SCAN_SLOTS), paths[i]);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!posted[i]) {
      results[i] = "(slot busy)";
    } else if (!SlotWait(client, static_cast<int>((i + shift) % SCAN_SLOTS), ms, &results[i])) {
      results[i] = "(no answer) " + results[i];
    }
  }
  return results;
}
