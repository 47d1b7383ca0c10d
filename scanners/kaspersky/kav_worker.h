// QvxAvKScan: serves the 7 scan slots of one Kaspersky engine instance. The command loop
// (main thread) hands posted files to the engine library; the answer collector (second
// thread) writes the engine's answers back into the slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "common/channel_log.h"
#include "common/channel_sequences.h"
#include "common/control_channel.h"
#include "common/csv_log.h"
#include "common/worker_status.h"
#include "scanners/kaspersky/engine_library.h"

// Exit codes besides the channel's (3, 4) and the slot events' (5).
constexpr int KAV_EXIT_SHUTDOWN = WORKER_EXIT_SHUTDOWN;
constexpr int KAV_EXIT_ENGINE_FAILED = WORKER_EXIT_ENGINE_FAILED;

constexpr DWORD KAV_DEFAULT_SCANNERS = 4;
constexpr DWORD KAV_MAX_PARALLEL_SCANNERS = 23;
// Both threads look at the shutdown request after every wait; short waits let a stop take a
// fraction of a second instead of up to 7 (the heartbeat moves after every wait).
constexpr DWORD KAV_COMMAND_WAIT_MS = 250;
constexpr DWORD KAV_ANSWER_WAIT_MS = 250;
constexpr DWORD KAV_REQUEST_BASE = 100;  // request identifier of slot n: 100 + n

// The process-wide state of the worker, created once and kept for the process's life.
struct KavWorker {
  int instance = 0;  // 1 or 2; 0 when the argument names neither
  char instanceName[8] = {};
  char productFolder[260] = {};
  char logFolder[CSVLOG_PATH_WIDTH] = {};
  char engineFolder[256] = {};
  bool verbose = false;
  DWORD parallelScanners = KAV_DEFAULT_SCANNERS;
  bool refuseEncrypted = false;  // registry "RefuseEncryptedArchives"
  bool engineReady = false;
  char reason[256] = {};  // StatusText when the engine does not start
  char versionText[1024] = {};
  KavScanOptions options = {};
  KavEngineLibrary library = {};
  WorkerChannel channel = {};
  EngineStatus* block = nullptr;  // own EngineStatus; null for instance 0
  HANDLE commandEvents[SCAN_SLOTS] = {};
  HANDLE resultEvents[SCAN_SLOTS] = {};
  DWORD commandCounter = 0;
  std::atomic<int32_t> collectorRunning{0};
  std::atomic<int32_t> endFlag{0};
  WorkerServiceWatch serviceWatch;
  std::thread collector;
  CsvLog log;
  ChannelLog channelLog = {};
};

// Start-up up to serving: 0 when the worker serves its slots, else the exit code.
int KavWorkerStart(KavWorker* worker, const char* argument, const char* productFolder);
// Takes commands until the shutdown request, the service gone (common's WorkerWatchService) or a
// failed wait ends the loop.
void KavCommandLoop(KavWorker* worker);
// The answer collector's body.
void KavAnswerCollector(KavWorker* worker);
// Stops the collector and the engine; returns KAV_EXIT_SHUTDOWN.
int KavWorkerShutdown(KavWorker* worker);
