// The plug-in's trace file "VedraPlgLog.txt" in the folder debuglogs/ of the product
// folder. Each entry is "hh:mm:ss " and the caller's text as given (callers end their
// texts with "\r\n" themselves). It costs nothing when off: test DebugLogOn (or LogOn,
// plugin_state.h) before formatting anything.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "platform/base/wintypes.h"

// Bytes a run may write before the file is emptied and started again.
constexpr DWORD DEBUG_LOG_LIMIT = 10000000;
// The count a failed write sets (plus the entry's length), so that the file is emptied at once.
constexpr DWORD DEBUG_LOG_FAILED_COUNT = 11000000;
constexpr size_t DEBUG_LOG_FOLDER_WIDTH = 260;

struct DebugLog {
  std::atomic<DWORD> on{0};                // copy of the registry value "debug"
  char folder[DEBUG_LOG_FOLDER_WIDTH] = {};  // "<Path>/debuglogs/", empty without "Path"
  std::atomic<int> file{-1};               // -1 while off, before opening, or after a failed reopen
  DWORD bytes = 0;                         // bytes written since opened or last emptied
  std::mutex lock;                         // innermost lock of the plug-in: nothing is taken inside
};

inline bool DebugLogOn(const DebugLog& log) {
  return log.on.load(std::memory_order_relaxed) != 0;
}

// Forms the folder "<productFolder>/debuglogs/"; left empty when productFolder is empty or the
// folder would not fit its width (a cut folder name would write somewhere else).
void DebugLogSetFolder(DebugLog* log, const char* productFolder);

// Sets the on flag to debug and, when on, opens "<folder>VedraPlgLog.txt" (created when missing,
// never the folder) to append to what earlier runs wrote; the count starts at 0. FALSE when
// logging is off or the file could not be opened (the log then stays silent).
BOOL DebugLogOpen(DebugLog* log, DWORD debug);

// Appends one entry. Never fails towards the caller.
void DebugLogWrite(DebugLog* log, const char* text);

// Formats into the caller's buffer and writes it, only when logging is on.
__attribute__((format(printf, 4, 5))) void DebugLogF(DebugLog* log, char* buf, size_t size,
                                                     const char* fmt, ...);

// Closes the file and switches logging off; later writes do nothing.
void DebugLogClose(DebugLog* log);

// The banner every run begins with: the last-write time of the loaded plug-in file pluginFile
// (null or unopenable: "Unknown access time"), the midnight reset flag and the rating time limit.
void DebugLogStartBanner(DebugLog* log, const char* pluginFile, DWORD resetDailyData,
                         DWORD siteJudgeTimeOut);
// Shutdown writes the first as it begins and the second just before closing the log.
void DebugLogTerminatingBanner(DebugLog* log);
void DebugLogEndBanner(DebugLog* log);
