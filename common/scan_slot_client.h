// The posting side of the scan slots of one engine instance, as the filter drives them: post a
// file into a slot (command text, "0 ", result event reset, command event set), wait on the
// slot's result event, read the result text. The service checks a newly started instance with
// it before scanning is switched to that instance; tests and benchmarks drive workers with it.
#pragma once

#include "common/control_channel.h"
#include "platform/kobj/kobj.h"

struct ScanSlotClient {
  ControlChannel* view;
  ChannelEngine engine;
  int instance;
  SECURITY_ATTRIBUTES sa;  // the filter's descriptor for events it creates
  HANDLE command[SCAN_SLOTS];
  HANDLE result[SCAN_SLOTS];
};

// Opens (creating when absent) the instance's slot events with the filter's descriptor:
// command not signalled, result signalled. False when an event cannot be had (what was opened
// stays for ScanSlotClientClose).
bool ScanSlotClientOpen(ScanSlotClient* client, ControlChannel* view, int instance,
                        ChannelEngine engine);
void ScanSlotClientClose(ScanSlotClient* client);

// Posts a scan of path. False when the slot is busy (its result event is not signalled) or an
// event cannot be set.
bool ScanSlotPost(ScanSlotClient* client, int slot, const char* path);
// Waits up to ms (real time) for the slot's result event; false on time-out or a failed wait.
bool ScanSlotWait(ScanSlotClient* client, int slot, DWORD ms);
// The slot's result text as it stands.
const char* ScanSlotResultText(ScanSlotClient* client, int slot);
