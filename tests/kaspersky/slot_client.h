// The filter's side of a scan slot (Kaspersky's unless told), for tests and the benchmarks:
// common's ScanSlotClient with the answers as strings, marked when no answer came.
#pragma once

#include <string>
#include <vector>

#include "common/scan_slot_client.h"

using SlotClient = ScanSlotClient;

// Opens (creating when absent) the instance's slot events with the filter's descriptor:
// command not signalled, result signalled.
bool SlotClientOpen(SlotClient* client, ControlChannel* view, int instance,
                    ChannelEngine engine = ENGINE_KAV);
void SlotClientClose(SlotClient* client);

// Posts a scan of path: the command text and "0 ", then result reset and command set.
// False when the slot is busy (its result event is not signalled).
bool SlotPost(SlotClient* client, int slot, const std::string& path);
// Waits up to ms for the slot's result event; the result text as it stands then.
// False on time-out (the text is still copied).
bool SlotWait(SlotClient* client, int slot, DWORD ms, std::string* result);
// Both, on one slot.
std::string SlotScan(SlotClient* client, int slot, const std::string& path, DWORD ms);
// One file per slot, all posted before any is waited for: paths[i] goes to slot
// (i + shift) % 7. The answers in the order of paths, marked as SlotScan marks them.
std::vector<std::string> SlotScanEvery(SlotClient* client, const std::vector<std::string>& paths,
                                       int shift, DWORD ms);
