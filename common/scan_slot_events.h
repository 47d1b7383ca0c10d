// The worker side of the scan slots' events at start-up: the command and result event of
// each of the 7 slots of an instance, created or opened, given the Network Service entry,
// and put into the free state (command not signalled, result signalled), which also
// clears whatever a dead predecessor of the same instance left behind.
#pragma once

#include "common/channel_log.h"
#include "common/control_channel.h"
#include "platform/kobj/kobj.h"

// The log texts that differ between the two workers.
struct SlotEventTexts {
  const char* commandExists;  // "[%d] ...:%s" with the slot and the event name
  const char* resultExists;   // the same for the result event
  const char* resetFailed;    // "...slot:%d ...0x%x" with the slot and the system error
  const char* openingCommand = nullptr;  // "[%d] ... %s" before the command event; null: none
  const char* openingResult = nullptr;   // the same before the result event
};

// Fills command[] and result[] (null where an event could not be had). False when an event
// of a slot is missing: the worker then exits with WORKER_EXIT_NO_EVENT. Lines are logged
// only when log is verbose.
constexpr int WORKER_EXIT_NO_EVENT = 5;
// The same for one slot: a worker that starts a thread per slot sets up each slot before
// its thread.
bool SetUpScanSlot(ControlChannel* view, ChannelEngine engine, int instance, int slot,
                   SECURITY_ATTRIBUTES* sa, const ChannelLog* log, const SlotEventTexts& texts,
                   HANDLE* command, HANDLE* result);
bool SetUpScanSlotEvents(ControlChannel* view, ChannelEngine engine, int instance,
                         SECURITY_ATTRIBUTES* sa, const ChannelLog* log,
                         const SlotEventTexts& texts, HANDLE (&command)[SCAN_SLOTS],
                         HANDLE (&result)[SCAN_SLOTS]);
