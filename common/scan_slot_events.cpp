#include "common/scan_slot_events.h"

#include <cstdint>
#include <cstdlib>

#include "common/access_control.h"

// Logs a report buffer of the access-control routines and frees it.
static void LogReport(const ChannelLog* log, char* report) {
  if (!report) return;
  ChannelLogText(log, CHANNEL_LOG_INFO, report);
  free(report);
}

// The Network Service entry, added to every channel object the worker creates or opens.
static void AddNetworkService(const ChannelLog* log, const char* name) {
  char* report = AddAceToObject(name, NETWORK_SERVICE_ACE);
  if (ChannelVerbose(log)) LogReport(log, report);
  else free(report);
}

static unsigned HandleNumber(HANDLE h) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(h));
}

bool SetUpScanSlot(ControlChannel* view, ChannelEngine engine, int instance, int slot,
                   SECURITY_ATTRIBUTES* sa, const ChannelLog* log, const SlotEventTexts& texts,
                   HANDLE* command, HANDLE* result) {
  const bool verbose = ChannelVerbose(log);
  ScanSlot slotTexts = ScanSlotOf(view, engine, instance, slot);
  char commandName[OBJECT_NAME_WIDTH];
  char resultName[OBJECT_NAME_WIDTH];
  ScanCommandEventName(commandName, engine, instance, slot);
  ScanResultEventName(resultName, engine, instance, slot);

  if (texts.openingCommand && verbose)
    ChannelLogf(log, CHANNEL_LOG_INFO, texts.openingCommand, slot, commandName);
  HANDLE cmd = CreateEvent(sa, TRUE, FALSE, commandName);
  DWORD error = GetLastError();
  if (verbose)
    ChannelLogf(log, CHANNEL_LOG_INFO, "[%d] CommandEvent creation result handle:%u GetLastError:0x%x",
                slot, HandleNumber(cmd), static_cast<unsigned>(error));
  if (cmd) {
    if (error == ERROR_ALREADY_EXISTS && verbose) {
      ChannelLogf(log, CHANNEL_LOG_INFO, texts.commandExists, slot, commandName);
      ChannelLogf(log, CHANNEL_LOG_INFO, "[%d] Last Command:%.64s", slot, slotTexts.Command);
    }
    AddNetworkService(log, commandName);
    if (!ResetEvent(cmd) && verbose)
      ChannelLogf(log, CHANNEL_LOG_ERROR, texts.resetFailed, slot,
                  static_cast<unsigned>(GetLastError()));
    if (verbose) LogReport(log, DescribeObjectDacl(commandName));
  } else if (verbose) {
    ChannelLogf(log, CHANNEL_LOG_ERROR, "Failed to open scan event. slot:%d 0x%x", slot,
                static_cast<unsigned>(error));
  }

  if (texts.openingResult && verbose)
    ChannelLogf(log, CHANNEL_LOG_INFO, texts.openingResult, slot, resultName);
  HANDLE res = CreateEvent(sa, TRUE, TRUE, resultName);
  error = GetLastError();
  if (verbose)
    ChannelLogf(log, CHANNEL_LOG_INFO,
                "[%d] CommandResultEvent creation result handle:%u GetLastError:0x%x", slot,
                HandleNumber(res), static_cast<unsigned>(error));
  if (res) {
    if (error == ERROR_ALREADY_EXISTS && verbose) {
      ChannelLogf(log, CHANNEL_LOG_INFO, texts.resultExists, slot, resultName);
      ChannelLogf(log, CHANNEL_LOG_INFO, "[%d] Last Result:%.64s", slot, slotTexts.Result);
    }
    AddNetworkService(log, resultName);
    if (!SetEvent(res) && verbose)
      ChannelLogf(log, CHANNEL_LOG_ERROR, "Failed to set Result SIGNAL to ON. slot:%d  0x%x",
                  slot, static_cast<unsigned>(GetLastError()));
    if (verbose) LogReport(log, DescribeObjectDacl(resultName));
  } else if (verbose) {
    ChannelLogf(log, CHANNEL_LOG_ERROR, "Failed to open Result event. slot:%d  0x%x", slot,
                static_cast<unsigned>(error));
  }

  *command = cmd;
  *result = res;
  return cmd && res;
}

bool SetUpScanSlotEvents(ControlChannel* view, ChannelEngine engine, int instance,
                         SECURITY_ATTRIBUTES* sa, const ChannelLog* log,
                         const SlotEventTexts& texts, HANDLE (&command)[SCAN_SLOTS],
                         HANDLE (&result)[SCAN_SLOTS]) {
  for (int slot = 0; slot < SCAN_SLOTS; ++slot) {
    command[slot] = result[slot] = nullptr;
  }
  for (int slot = 0; slot < SCAN_SLOTS; ++slot) {
    if (!SetUpScanSlot(view, engine, instance, slot, sa, log, texts, &command[slot],
                       &result[slot]))
      return false;
  }
  return true;
}
