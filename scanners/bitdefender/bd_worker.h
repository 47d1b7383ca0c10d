// QvxAvScan: serves the 7 scan slots of one BitDefender engine instance, each slot on a
// thread of its own with its own engine core, scanning synchronously; the engine reports
// findings through a callback while the scan call runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/channel_log.h"
#include "common/channel_sequences.h"
#include "common/control_channel.h"
#include "common/csv_log.h"
#include "common/worker_status.h"
#include "scanners/bitdefender/engine_library.h"

constexpr int BD_EXIT_NO_THREAD = 6;
// A slot thread looks at the shutdown request this often while it waits for a command, so
// the worker ends within a moment of the request (the service waits for its Kaspersky
// workers only; whatever runs after that is killed).
constexpr DWORD BD_SHUTDOWN_LOOK_MS = 250;
// The heartbeat moves and the service is looked at once a second, so that a new service can
// tell a serving worker within moments (the service takes an unmoving one for dead after 12 s).
constexpr DWORD BD_LOOP_MS = 1000;
// From this size on, a scan beside another gets a thread of its own (bd_worker.cpp, Scan).
constexpr ULONGLONG BD_OWN_THREAD_BYTES = 4ull << 20;
constexpr DWORD BD_PLUGIN_POLL_MS = 100;
constexpr int BD_PLUGIN_POLLS = 600;

// The plug-in state a slot thread reports to the start-up.
constexpr int32_t BD_PLUGINS_NOT_REPORTED = 0;
constexpr int32_t BD_PLUGINS_READY = 1;
constexpr int32_t BD_PLUGINS_FAILED = 2;

// The process-wide state of the worker, created once and kept for the process's life.
struct BdWorker {
  int instance = 0;  // 1 or 2; 0 when the argument names neither
  char instanceName[8] = {};
  char productFolder[260] = {};
  char logFolder[CSVLOG_PATH_WIDTH] = {};
  char engineFolder[256] = {};
  bool verbose = false;
  bool refuseEncrypted = false;  // registry "RefuseEncryptedArchives"
  bool engineLoaded = false;
  BdEngineLibrary library = {};
  WorkerChannel channel = {};
  EngineStatus* block = nullptr;  // own EngineStatus; null for instance 0
  FILETIME signatureDate = {0, 0};
  HANDLE commandEvents[SCAN_SLOTS] = {};
  HANDLE resultEvents[SCAN_SLOTS] = {};
  std::atomic<int32_t> pluginState{BD_PLUGINS_NOT_REPORTED};
  std::atomic<int32_t> running[SCAN_SLOTS] = {};
  std::atomic<int32_t> scanning{0};  // scans in progress, over all slots
  std::thread threads[SCAN_SLOTS];
  // The reason text (one per process: the last failing slot thread's) and StatusText, which
  // every slot thread may write.
  std::mutex textLock;
  char reason[256] = {};
  // Wakes the main loop when a slot thread ends.
  std::mutex endLock;
  std::condition_variable threadEnded;
  CsvLog log;
  ChannelLog channelLog = {};
  WorkerServiceWatch serviceWatch;
};

// Start-up up to serving, slot threads included: 0, or the exit code.
int BdWorkerStart(BdWorker* worker, const char* argument, const char* productFolder);
// Heartbeat until the shutdown request (or the service gone, common's WorkerWatchService), once
// every slot thread has ended.
void BdMainLoop(BdWorker* worker);
// Releases the engine; returns WORKER_EXIT_SHUTDOWN.
int BdWorkerShutdown(BdWorker* worker);
