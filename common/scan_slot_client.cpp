#include "common/scan_slot_client.h"

#include "common/access_control.h"
#include "common/scan_slot_protocol.h"
#include "platform/base/text.h"

bool ScanSlotClientOpen(ScanSlotClient* client, ControlChannel* view, int instance,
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

void ScanSlotClientClose(ScanSlotClient* client) {
  for (int slot = 0; slot < SCAN_SLOTS; ++slot) {
    if (client->command[slot]) CloseHandle(client->command[slot]);
    if (client->result[slot]) CloseHandle(client->result[slot]);
    client->command[slot] = client->result[slot] = nullptr;
  }
  if (client->sa.lpSecurityDescriptor) LocalFree(client->sa.lpSecurityDescriptor);
  client->sa.lpSecurityDescriptor = nullptr;
}

bool ScanSlotPost(ScanSlotClient* client, int slot, const char* path) {
  if (WaitForSingleObject(client->result[slot], 0) != WAIT_OBJECT_0) return false;
  ScanSlot texts = ScanSlotOf(client->view, client->engine, client->instance, slot);
  FormatScanCommand(texts.Command, path);
  CopyText(texts.Result, SCAN_RESULT_WIDTH, SCAN_RESULT_POSTED);
  return ResetEvent(client->result[slot]) && SetEvent(client->command[slot]);
}

bool ScanSlotWait(ScanSlotClient* client, int slot, DWORD ms) {
  return WaitForSingleObject(client->result[slot], ms) == WAIT_OBJECT_0;
}

const char* ScanSlotResultText(ScanSlotClient* client, int slot) {
  return ScanSlotOf(client->view, client->engine, client->instance, slot).Result;
}
