#include "filter/state/debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/fs/fs.h"
#include "platform/time/systime.h"

namespace {

constexpr char kLogFileName[] = "VedraPlgLog.txt";

// "<folder>VedraPlgLog.txt"; FALSE when it does not fit.
BOOL LogFileName(const DebugLog& log, char* out, size_t size) {
  const int n = snprintf(out, size, "%s%s", log.folder, kLogFileName);
  return n > 0 && static_cast<size_t>(n) < size;
}

int OpenLogFile(const char* name) {
  return FsOpen(name, FS_READ | FS_WRITE, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_ALWAYS,
                FS_ATTR_ARCHIVE);
}

}  // namespace

void DebugLogSetFolder(DebugLog* log, const char* productFolder) {
  log->folder[0] = '\0';
  if (!productFolder || !*productFolder) return;
  const int n = snprintf(log->folder, sizeof log->folder, "%s/debuglogs/", productFolder);
  if (n < 0 || static_cast<size_t>(n) >= sizeof log->folder) log->folder[0] = '\0';
}

BOOL DebugLogOpen(DebugLog* log, DWORD debug) {
  std::lock_guard<std::mutex> guard(log->lock);
  log->on.store(debug, std::memory_order_relaxed);
  if (!debug || !log->folder[0]) return FALSE;
  char name[DEBUG_LOG_FOLDER_WIDTH + sizeof kLogFileName];
  if (!LogFileName(*log, name, sizeof name)) return FALSE;
  const int old = log->file.exchange(-1);
  if (old >= 0) FsClose(old);
  const int fd = OpenLogFile(name);
  if (fd < 0) return FALSE;
  FsSeek(fd, 0, FS_END);
  log->bytes = 0;
  log->file.store(fd);
  return TRUE;
}

void DebugLogWrite(DebugLog* log, const char* text) {
  if (!DebugLogOn(*log) || !log->folder[0] || !text) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  char prefix[32];
  const int prefixLen =
      snprintf(prefix, sizeof prefix, "%.2d:%.2d:%.2d ", now.wHour, now.wMinute, now.wSecond);
  if (log->file.load(std::memory_order_relaxed) < 0) return;
  const size_t textLen = strlen(text);

  std::lock_guard<std::mutex> guard(log->lock);
  int fd = log->file.load(std::memory_order_relaxed);
  if (fd < 0) return;  // closed or lost while this thread waited
  DWORD written = 0;
  BOOL ok = FsWrite(fd, prefix, static_cast<DWORD>(prefixLen), &written);
  if (ok && textLen > 0) ok = FsWrite(fd, text, static_cast<DWORD>(textLen), &written);
  const DWORD entry = static_cast<DWORD>(prefixLen + textLen);
  log->bytes = ok ? log->bytes + entry : DEBUG_LOG_FAILED_COUNT + entry;
  if (log->bytes <= DEBUG_LOG_LIMIT) return;

  // Start the file again; the entry just written goes with the old content.
  FsClose(fd);
  char name[DEBUG_LOG_FOLDER_WIDTH + sizeof kLogFileName];
  fd = LogFileName(*log, name, sizeof name) ? OpenLogFile(name) : -1;
  if (fd >= 0) FsSetEnd(fd);
  log->file.store(fd);
  log->bytes = 0;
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
  std::lock_guard<std::mutex> guard(log->lock);
  log->on.store(0, std::memory_order_relaxed);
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
