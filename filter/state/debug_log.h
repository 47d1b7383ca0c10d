// The plug-in's trace file "VedraPlgLog.txt" in the folder debuglogs/ of the product
// folder. Each entry is "hh:mm:ss " and the caller's text as given (callers end their
// texts with "\r\n" themselves). It costs nothing when off: test DebugLogOn (or LogOn,
// plugin_state.h) before formatting anything. When on, an entry costs its caller a copy into
// the log's ring; one writer thread puts the entries into the file in large blocks, in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "filter/state/debug_log_ring.h"
#include "platform/base/wintypes.h"

// Bytes a run may write before the file is emptied and started again.
constexpr DWORD DEBUG_LOG_LIMIT = 10000000;
// The count a failed write sets (plus the entry's length), so that the file is emptied at once.
constexpr DWORD DEBUG_LOG_FAILED_COUNT = 11000000;
constexpr size_t DEBUG_LOG_FOLDER_WIDTH = 260;

// How long entries may wait in the ring before the writer puts them into the file, and how many
// bytes of entries wake it before that.
constexpr unsigned DEBUG_LOG_WRITE_EVERY_MS = 100;
constexpr uint64_t DEBUG_LOG_WAKE_BYTES = 256u << 10;

struct DebugLog {
  DebugLog() = default;
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;
  ~DebugLog();  // writes what is still in the ring and stops the writer

  std::atomic<DWORD> on{0};                // copy of the registry value "debug"
  char folder[DEBUG_LOG_FOLDER_WIDTH] = {};  // "<Path>/debuglogs/", empty without "Path"
  std::atomic<int> file{-1};               // -1 while off, before opening, or after a failed reopen
  std::atomic<uint64_t> clock{0};          // the current second and its "hh:mm:ss", packed

  // Entries on their way to the file and the one writer that takes them there.
  LogRing ring;
  DWORD bytes = 0;  // the writer's count since opened or last emptied
  std::atomic<uint64_t> restartDue{UINT64_MAX};  // ring position by which the count may pass
                                                 // the limit: the putter that reaches it wakes
                                                 // the writer, so the file starts again at once
  std::mutex control;        // the writer's wake-up, its stop and the flushes; no file work
  std::condition_variable wake;
  std::condition_variable written;
  bool wakeWanted = false;
  bool stopWanted = false;
  std::atomic<bool> reopenWanted{false};  // the writer opens the file again by name
  uint64_t writtenUpTo = 0;  // ring position up to which entries are in the file
  std::thread writer;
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

// After the file was moved away (log rotation): the writer puts what the ring holds into the
// old file, then opens "<folder>VedraPlgLog.txt" again (created when missing) and appends there,
// counting from 0. The old file stays when the name cannot be opened. Nothing while off.
void DebugLogReopen(DebugLog* log);

// Returns once every entry appended before the call is in the file (or was dropped by the
// restart rule). For readers of the file that run beside a live log.
void DebugLogFlush(DebugLog* log);

// Formats into the caller's buffer and writes it, only when logging is on.
__attribute__((format(printf, 4, 5))) void DebugLogF(DebugLog* log, char* buf, size_t size,
                                                     const char* fmt, ...);

// Switches logging off, writes what the ring still holds, stops the writer and closes the file;
// later writes do nothing.
void DebugLogClose(DebugLog* log);

// The banner every run begins with: the last-write time of the loaded plug-in file pluginFile
// (null or unopenable: "Unknown access time"), the midnight reset flag and the rating time limit.
void DebugLogStartBanner(DebugLog* log, const char* pluginFile, DWORD resetDailyData,
                         DWORD siteJudgeTimeOut);
// Shutdown writes the first as it begins and the second just before closing the log.
void DebugLogTerminatingBanner(DebugLog* log);
void DebugLogEndBanner(DebugLog* log);
