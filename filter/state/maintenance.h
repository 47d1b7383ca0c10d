// The maintenance thread: every 2 hours (the first time 3 minutes after start-up) it removes
// the saved downloads of the scanning folder that were last written more than 30 minutes ago.
// Only files with the archive attribute are removed, and only when the folder's name is longer
// than 7 characters (a guard against cleaning "/" or another short system folder by mistake).
// On every look (once a minute) it also writes the blocked-request log's counted refusals of
// minutes that are over (refusal_tally.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/wintypes.h"

constexpr ULONGLONG MAINTENANCE_FIRST_DELAY = 1800000000ULL;  // 3 minutes in 100 ns units
constexpr ULONGLONG MAINTENANCE_PERIOD = 72000000000ULL;      // 2 hours
constexpr ULONGLONG SAVED_FILE_LIFETIME = 18000000000ULL;     // 30 minutes
constexpr DWORD MAINTENANCE_SLEEP_MS = 60000;
constexpr size_t CLEAN_FOLDER_MIN_NAME = 8;  // characters a cleaned folder's name needs

struct MaintenanceThread {
  MaintenanceThread() = default;
  MaintenanceThread(const MaintenanceThread&) = delete;
  MaintenanceThread& operator=(const MaintenanceThread&) = delete;
  // A process that ends without TerminateFilter (the proxy failed to listen) stops the thread
  // here rather than abort on a running std::thread.
  ~MaintenanceThread();

  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;
  std::atomic<bool> stop{false};
  ULONGLONG nextDue = 0;  // UTC file time of the next folder check
};

// Removes old archived files below folder (a name ending in "/") and the subfolders that became
// empty; notes what it did in the debug log, one entry per folder. Returns early once *stop is
// set (null: never).
void CleanFolder(const char* folder, const std::atomic<bool>* stop);

// One look of the thread: when scanningFolder is long enough and *nextDue has passed, moves
// *nextDue 2 hours on and cleans the folder. TRUE when it cleaned.
BOOL MaintenancePass(const char* scanningFolder, ULONGLONG* nextDue,
                     const std::atomic<bool>* stop);

// Starts the thread on scanningFolder (which must stay valid until StopMaintenance). FALSE when
// the thread could not be started.
BOOL StartMaintenance(MaintenanceThread* maintenance, const char* scanningFolder);
// Asks the thread to stop and waits for it. It stops between two files at the latest, so it
// never holds the debug log's lock when this returns.
void StopMaintenance(MaintenanceThread* maintenance);
