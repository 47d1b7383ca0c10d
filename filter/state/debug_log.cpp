#include "filter/state/debug_log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/fs/fs.h"
#include "platform/time/systime.h"

namespace {

constexpr char kLogFileName[] = "VedraPlgLog.txt";
// The writer's block: entries are gathered here and written with one call.
constexpr size_t kBlockSize = 1u << 20;

// "<folder>VedraPlgLog.txt"; FALSE when it does not fit.
BOOL LogFileName(const DebugLog& log, char* out, size_t size) {
  const int n = snprintf(out, size, "%s%s", log.folder, kLogFileName);
  return n > 0 && static_cast<size_t>(n) < size;
}

int OpenLogFile(const char* name) {
  return FsOpen(name, FS_READ | FS_WRITE, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_ALWAYS,
                FS_ATTR_ARCHIVE);
}

// "hh:mm:ss " of the local time. The clock fields of the current second are kept packed in
// log->clock, so most entries read the clock without converting it (the conversion to local
// time takes the C library's time-zone lock).
size_t FormatPrefix(DebugLog* log, char (&out)[16]) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t second = FileTimeToU64(now) / 10000000;
  uint64_t packed = log->clock.load(std::memory_order_relaxed);
  if (packed == 0 || packed >> 17 != second) {
    FILETIME local;
    SYSTEMTIME st{};
    if (!FileTimeToLocalFileTime(&now, &local)) local = now;
    FileTimeToSystemTime(&local, &st);
    packed = second << 17 | uint64_t{st.wHour} << 12 | uint64_t{st.wMinute} << 6 | st.wSecond;
    log->clock.store(packed, std::memory_order_relaxed);
  }
  const unsigned h = packed >> 12 & 31, m = packed >> 6 & 63, sec = packed & 63;
  const char text[] = {static_cast<char>('0' + h / 10),   static_cast<char>('0' + h % 10),   ':',
                       static_cast<char>('0' + m / 10),   static_cast<char>('0' + m % 10),   ':',
                       static_cast<char>('0' + sec / 10), static_cast<char>('0' + sec % 10), ' '};
  const size_t n = sizeof text;
  memcpy(out, text, n);
  out[n] = '\0';
  return n;
}

void WakeWriter(void* context) {
  DebugLog* log = static_cast<DebugLog*>(context);
  {
    std::lock_guard<std::mutex> guard(log->control);
    log->wakeWanted = true;
  }
  log->wake.notify_one();
}

// ---- The writer thread: the only code that writes the file while the log is open. ----

struct WriterBlock {
  DebugLog* log;
  char* data;
  size_t used;
};

// Empties the file and counts from 0 again; the log goes silent when reopening fails.
void StartFileAgain(DebugLog* log) {
  int fd = log->file.load(std::memory_order_relaxed);
  if (fd >= 0) FsClose(fd);
  char name[DEBUG_LOG_FOLDER_WIDTH + sizeof kLogFileName];
  fd = LogFileName(*log, name, sizeof name) ? OpenLogFile(name) : -1;
  if (fd >= 0) FsSetEnd(fd);
  log->file.store(fd);
  log->bytes = 0;
}

// Opens the file by its name again, to append; the old one stays when that fails, and a log
// gone silent after a failed restart stays so.
void ReopenFile(DebugLog* log) {
  const int old = log->file.load(std::memory_order_relaxed);
  char name[DEBUG_LOG_FOLDER_WIDTH + sizeof kLogFileName];
  if (old < 0 || !LogFileName(*log, name, sizeof name)) return;
  const int fd = OpenLogFile(name);
  if (fd < 0) return;
  FsSeek(fd, 0, FS_END);
  log->file.store(fd);
  FsClose(old);
  log->bytes = 0;
  log->restartDue.store(log->ring.tail.load(std::memory_order_relaxed) + DEBUG_LOG_LIMIT + 1,
                        std::memory_order_relaxed);
}

// Writes bytes to the file; a failed write empties the file at once, as the count of a failed
// entry passes the limit.
void WriteOut(DebugLog* log, const char* data, size_t size) {
  const int fd = log->file.load(std::memory_order_relaxed);
  if (fd < 0 || size == 0) return;
  DWORD written = 0;
  if (!FsWrite(fd, data, static_cast<DWORD>(size), &written)) StartFileAgain(log);
}

void WriteBlock(WriterBlock* b) {
  WriteOut(b->log, b->data, b->used);
  b->used = 0;
}

void AddToBlock(WriterBlock* b, const char* data, size_t size) {
  if (b->used + size > kBlockSize) WriteBlock(b);
  if (size > kBlockSize) {
    WriteOut(b->log, data, size);
    return;
  }
  memcpy(b->data + b->used, data, size);
  b->used += size;
}

// One entry, with the count and the restart rule applied in the order the entries came.
void TakeEntry(void* context, const LogRingEntry& entry) {
  WriterBlock* b = static_cast<WriterBlock*>(context);
  DebugLog* log = b->log;
  if (log->file.load(std::memory_order_relaxed) < 0) return;  // silent after a failed reopen
  const uint64_t count = uint64_t{log->bytes} + entry.Length();
  if (count > DEBUG_LOG_LIMIT) {
    // The entry and everything before it go with the old content.
    b->used = 0;
    StartFileAgain(log);
    return;
  }
  log->bytes = static_cast<DWORD>(count);
  AddToBlock(b, entry.first, entry.firstLen);
  if (entry.secondLen) AddToBlock(b, entry.second, entry.secondLen);
}

// Takes what the ring holds into the file; returns the ring position written up to.
uint64_t WriterPass(WriterBlock* b) {
  DebugLog* log = b->log;
  LogRingTake(&log->ring, TakeEntry, b);
  WriteBlock(b);
  const uint64_t tail = log->ring.tail.load(std::memory_order_relaxed);
  // Ring bytes never undercount entry bytes, so the count cannot pass the limit before the
  // ring reaches this position.
  log->restartDue.store(tail + (DEBUG_LOG_LIMIT - log->bytes) + 1, std::memory_order_relaxed);
  return tail;
}

void WriterMain(DebugLog* log) {
  WriterBlock block{log, new char[kBlockSize], 0};
  std::unique_lock<std::mutex> lock(log->control);
  for (;;) {
    if (!log->wakeWanted && !log->stopWanted)
      log->wake.wait_for(lock, std::chrono::milliseconds(DEBUG_LOG_WRITE_EVERY_MS));
    log->wakeWanted = false;
    const bool stopping = log->stopWanted;
    lock.unlock();
    const uint64_t upTo = WriterPass(&block);
    if (log->reopenWanted.exchange(false)) ReopenFile(log);
    const uint64_t head = log->ring.head.load(std::memory_order_acquire);
    lock.lock();
    log->writtenUpTo = upTo;
    log->written.notify_all();
    if (upTo == head) {
      if (stopping) break;
      continue;
    }
    // Entries still being copied in, or a backlog: go round again soon.
    if (stopping || head - upTo >= DEBUG_LOG_WAKE_BYTES ||
        head >= log->restartDue.load(std::memory_order_relaxed)) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
      log->wakeWanted = true;
    }
  }
  delete[] block.data;
}

bool StartWriter(DebugLog* log) {
  std::lock_guard<std::mutex> guard(log->control);
  log->stopWanted = false;
  log->wakeWanted = false;
  log->writtenUpTo = log->ring.tail.load();
  try {
    log->writer = std::thread(WriterMain, log);
  } catch (...) {
    return false;
  }
  return true;
}

// Lets the writer put everything the ring holds into the file, then ends it.
void StopWriter(DebugLog* log) {
  {
    std::lock_guard<std::mutex> guard(log->control);
    if (!log->writer.joinable()) return;
    log->stopWanted = true;
  }
  log->wake.notify_one();
  log->writer.join();
  std::lock_guard<std::mutex> guard(log->control);
  log->writer = std::thread();
  log->stopWanted = false;
}

}  // namespace

DebugLog::~DebugLog() {
  on.store(0);
  StopWriter(this);
  const int fd = file.exchange(-1);
  if (fd >= 0) FsClose(fd);
  LogRingFree(&ring);
}

void DebugLogSetFolder(DebugLog* log, const char* productFolder) {
  log->folder[0] = '\0';
  if (!productFolder || !*productFolder) return;
  const int n = snprintf(log->folder, sizeof log->folder, "%s/debuglogs/", productFolder);
  if (n < 0 || static_cast<size_t>(n) >= sizeof log->folder) log->folder[0] = '\0';
}

BOOL DebugLogOpen(DebugLog* log, DWORD debug) {
  StopWriter(log);  // what the ring holds goes into the file it was meant for
  const int old = log->file.exchange(-1);
  if (old >= 0) FsClose(old);
  log->on.store(debug, std::memory_order_relaxed);
  if (!debug || !log->folder[0]) return FALSE;
  char name[DEBUG_LOG_FOLDER_WIDTH + sizeof kLogFileName];
  if (!LogFileName(*log, name, sizeof name)) return FALSE;
  if (!LogRingInit(&log->ring, WakeWriter, log)) return FALSE;
  const int fd = OpenLogFile(name);
  if (fd < 0) return FALSE;
  FsSeek(fd, 0, FS_END);
  log->bytes = 0;
  log->restartDue.store(log->ring.tail.load() + DEBUG_LOG_LIMIT + 1);
  log->file.store(fd);
  if (StartWriter(log)) return TRUE;
  log->file.store(-1);
  FsClose(fd);
  return FALSE;
}

void DebugLogWrite(DebugLog* log, const char* text) {
  if (!DebugLogOn(*log) || !log->folder[0] || !text) return;
  char prefix[16];
  const size_t prefixLen = FormatPrefix(log, prefix);
  if (log->file.load(std::memory_order_relaxed) < 0) return;
  uint64_t start, end;
  if (!LogRingPut(&log->ring, prefix, prefixLen, text, strlen(text), &start, &end)) return;
  // The writer comes by itself every DEBUG_LOG_WRITE_EVERY_MS; a putter wakes it earlier
  // after every DEBUG_LOG_WAKE_BYTES and when the count may reach the limit.
  const uint64_t due = log->restartDue.load(std::memory_order_relaxed);
  if (start / DEBUG_LOG_WAKE_BYTES != end / DEBUG_LOG_WAKE_BYTES || (start < due && end >= due))
    WakeWriter(log);
}

void DebugLogReopen(DebugLog* log) {
  if (!DebugLogOn(*log)) return;
  log->reopenWanted.store(true);
  WakeWriter(log);
}

void DebugLogFlush(DebugLog* log) {
  const uint64_t target = log->ring.head.load(std::memory_order_acquire);
  std::unique_lock<std::mutex> lock(log->control);
  while (log->writer.joinable() && log->writtenUpTo < target) {
    log->wakeWanted = true;
    log->wake.notify_one();
    log->written.wait_for(lock, std::chrono::milliseconds(10));
  }
}

void DebugLogF(DebugLog* log, char* buf, size_t size, const char* fmt, ...) {
  if (!DebugLogOn(*log) || size == 0) return;
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, size, fmt, args);
  va_end(args);
  DebugLogWrite(log, buf);
}

void DebugLogClose(DebugLog* log) {
  log->on.store(0, std::memory_order_relaxed);
  StopWriter(log);
  const int fd = log->file.exchange(-1);
  if (fd >= 0) FsClose(fd);
  log->bytes = 0;
}

void DebugLogStartBanner(DebugLog* log, const char* pluginFile, DWORD resetDailyData,
                         DWORD siteJudgeTimeOut) {
  if (!DebugLogOn(*log)) return;
  FILETIME utc, local;
  SYSTEMTIME st;
  int fd = -1;
  if (pluginFile && *pluginFile)
    fd = FsOpen(pluginFile, FS_READ, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_EXISTING,
                FS_ATTR_NORMAL);
  if (fd < 0) {
    DebugLogWrite(log, "__________________________________________________\r\nUnknown access time\r\n");
    return;
  }
  FsClose(fd);
  char date[81] = "";
  char time[81] = "";
  if (FsGetLastWriteTime(pluginFile, &utc) && FileTimeToLocalFileTime(&utc, &local) &&
      FileTimeToSystemTime(&local, &st)) {
    GetDateFormatText(st, date, sizeof date);
    GetTimeFormatText(st, time, sizeof time);
  }
  char text[512];
  DebugLogF(log, text, sizeof text,
            "_____________________________________________________\r\n%s STARTED. Plugin dll Last "
            "Access Time:%s %s\r\nMidnight reset of data:%d\r\nSiteJudgeTimeOut:%d\r\n",
            "VedraPlg.dll", date, time, static_cast<int>(resetDailyData),
            static_cast<int>(siteJudgeTimeOut));
}

void DebugLogTerminatingBanner(DebugLog* log) {
  DebugLogWrite(log, "\r\n____________________\r\n!ISA IS TERMINATING! ");
}

void DebugLogEndBanner(DebugLog* log) { DebugLogWrite(log, "\r\n~~~~~~~~~~~~~~~~~~~~\r\n"); }
