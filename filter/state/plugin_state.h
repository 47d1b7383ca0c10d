// The plug-in's process-wide state: made by start-up, read by every request thread.
// Everything the plug-in keeps for its whole life is reached through g_plugin.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "common/channel_sequences.h"
#include "filter/state/blocked_log.h"
#include "filter/state/configuration.h"
#include "filter/state/debug_log.h"
#include "filter/state/download_page.h"
#include "filter/state/maintenance.h"
#include "filter/state/monitoring_stores.h"
#include "filter/state/resources.h"
#include "filter/state/traffic_hours.h"
#include "platform/time/systime.h"

struct RtDataTable;  // the active connection table (filter/pipeline/rt_data_table.h)

struct PluginState {
  char pluginFolder[FOLDER_WIDTH];  // folder of the loaded VedraPlg.so
  Settings settings;
  DebugLog log;
  MonitoringStores stores;  // SiteHistory, UserHistory, the monitoring period and their locks
  BlockedRequestLog blockedLog;
  HourlyTraffic traffic;  // requests, bytes and refusals of the last 24 hours, by hour
  FilterChannel channel{};  // channel.view is null while the plug-in runs without a channel
  InterfaceResources resources;
  DownloadPage downloadPage;  // the status page template and the two interface addresses
  FILETIME nextUnsafeDbCheck{};  // UTC; start-up time plus 7 minutes
  std::mutex destinationSetLock;  // the web interface's destination-set command exchange
  MaintenanceThread maintenance;
  // This process's folder in the scanning folder, held while the process runs (its name, and the
  // descriptor that holds it); "" and -1 without one: saved bodies then go straight below the
  // scanning folder.
  char processFolder[40] = {};
  int processFolderHold = -1;
  RtDataTable* rtData = nullptr;  // the mapped (or attached) table, null when missing
  void* rtDataSection = nullptr;  // section handle while start-up holds the view
  // Last sequence number stamped into a record; on a cache line of its own, since every claim
  // adds to it while every chunk reads the fields before it.
  alignas(64) DWORD connectionSequence = 0;
  std::atomic<BOOL> terminating{FALSE};  // set by shutdown; waits in flight give up
};

extern PluginState g_plugin;

// The plug-in's log: test LogOn() before building a text that costs time.
inline bool LogOn() { return DebugLogOn(g_plugin.log); }
inline void Log(const char* text) { DebugLogWrite(&g_plugin.log, text); }
// Formats into the caller's buffer only when the log is on, then writes it.
__attribute__((format(printf, 3, 4))) void LogF(char* buf, size_t size, const char* fmt, ...);
