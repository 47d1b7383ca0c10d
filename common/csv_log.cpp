/*
 * Appends diagnostic events as quoted, comma-separated lines to one text file that several threads
 * may share. Opening works only while the registry switch is on; it builds the path, moves to the
 * file's end and sets fd, and a negative fd makes later writes answer CSVLOG_NO_FILE. A write
 * formats the line's start first, then holds the lock for the output and the byte count. When that
 * count passes the limit, or a write fails, the file is opened again by its path and continued
 * from offset 0.
 */
#include "common/csv_log.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/fs/fs.h"
#include "platform/registry/registry.h"
#include "platform/time/systime.h"

const char CSVLOG_HEADER[] =
    "Date,Time,Milliseconds,Thread ID,Event Type,Source,Description\r\n\r\n";
// sizeof counts the closing NUL, hence the minus one. The header writes below pass the length as
// the literal 66, so a changed column name has to change them too.
static_assert(sizeof(CSVLOG_HEADER) - 1 == 66);

static const char* const kSettingsKey = "Software\\Orlenz\\Vendrel";
// Begins with the quote that closes the description field, which the prefix opened.
static const char kLineEnd[] = "\"\r\n";

static const char* SourceName(CsvLogProgram program) {
  switch (program) {
    case CSVLOG_KASPERSKY: return "AVKScanner";
    case CSVLOG_BITDEFENDER: return "AVScanner";
    default: return "Service";
  }
}

bool CsvLogDebugSwitch() {
  DWORD value = 0;
  return RegReadDword(kSettingsKey, "debug", &value) && value != 0;
}

void CsvLogFolder(char (&out)[CSVLOG_PATH_WIDTH], const char* programFolder) {
  snprintf(out, sizeof out, "%s/debuglogs/", programFolder ? programFolder : "");
}

static int OpenLogFile(const char* path) {
  return FsOpen(path, FS_READ | FS_WRITE, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_ALWAYS,
                FS_ATTR_ARCHIVE);
}

// A short write counts as a failure and is not retried; the bytes already written stay in the
// file.
static bool WriteAll(int fd, const char* data, size_t len) {
  DWORD done = 0;
  return FsWrite(fd, data, static_cast<DWORD>(len), &done) && done == len;
}

// Opens path to append: a file that is empty gets the header when the program's rule asks for it.
static int OpenToAppend(const char* path, CsvLogProgram program) {
  int fd = OpenLogFile(path);
  if (fd < 0) return -1;
  LONGLONG end = FsSeek(fd, 0, FS_END);
  if (end == 0 && program != CSVLOG_BITDEFENDER) WriteAll(fd, CSVLOG_HEADER, 66);
  return fd;
}

bool CsvLogOpen(CsvLog* log, CsvLogProgram program, const char* logFolder,
                const char* instanceName, const char* firstLine) {
  CsvLogClose(log);
  log->program = program;
  if (!CsvLogDebugSwitch()) return false;

  // The folder already ends in "/": the name follows it directly.
  const char* folder = logFolder ? logFolder : "";
  const char* instance = instanceName ? instanceName : "";
  switch (program) {
    case CSVLOG_KASPERSKY:
      snprintf(log->path, sizeof log->path, "%s%sKScan.txt", folder, instance);
      break;
    case CSVLOG_BITDEFENDER:
      snprintf(log->path, sizeof log->path, "%s%sScan.txt", folder, instance);
      break;
    default:
      snprintf(log->path, sizeof log->path, "%sVedraSrvLog.txt", folder);
      break;
  }

  // The path is complete before fd is set, and a writer that finds fd negative returns without
  // using the path.
  int fd = OpenToAppend(log->path, program);
  if (fd < 0) return false;
  {
    std::lock_guard<std::mutex> hold(log->lock);
    log->fd = fd;
    log->written = 0;
  }
  // Comes after the hold has ended, because CsvLogWrite takes the same non-recursive mutex.
  // Another thread's line can therefore land before this one.
  if (firstLine) CsvLogWrite(log, 0, firstLine);
  return true;
}

// The line's start: date, time, thread, event type and source; its length.
static int FormatPrefix(const CsvLog* log, int eventType, char (&prefix)[128]) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  int prefixLen = snprintf(prefix, sizeof prefix,
                           "%.4d-%.2d-%.2d,%.2d:%.2d:%.2d,%.3d,#%.8x,\"%s\",\"%s\",\"", now.wYear,
                           now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                           now.wMilliseconds, static_cast<unsigned>(gettid()),
                           eventType == CSVLOG_ERROR ? "error" : "info ", SourceName(log->program));
  if (prefixLen < 0) prefixLen = 0;
  // snprintf returns the length it wanted, so a cut prefix is counted as the 127 bytes present. An
  // information prefix for "Service" takes 53.
  if (prefixLen >= static_cast<int>(sizeof prefix)) prefixLen = sizeof prefix - 1;
  return prefixLen;
}

// Under log->lock, with a file open: one line, counted; past the limit the file starts again.
static void WriteLineLocked(CsvLog* log, const char* prefix, int prefixLen, const char* text) {
  size_t textLen = strlen(text);
  bool ok = WriteAll(log->fd, prefix, prefixLen) && WriteAll(log->fd, text, textLen) &&
            WriteAll(log->fd, kLineEnd, 3);
  uint32_t lineBytes = static_cast<uint32_t>(prefixLen + textLen);
  if (log->program == CSVLOG_KASPERSKY) lineBytes += 3;
  // A failed write lifts the count above the limit at once, so the branch below closes the file
  // and opens it again.
  log->written = ok ? log->written + lineBytes : 11000000u + lineBytes;

  if (log->written > CSVLOG_WRAP_BYTES) {
    // Start again from the top of the same file, without cutting it.
    FsClose(log->fd);
    // If this fails, fd stays negative and logging is off until the next CsvLogOpen, since
    // CsvLogReopen needs an open file.
    log->fd = OpenLogFile(log->path);
    log->written = 0;
    if (log->fd >= 0 && FsSeek(log->fd, 0, FS_BEGIN) == 0) WriteAll(log->fd, CSVLOG_HEADER, 66);
  }
}

DWORD CsvLogWrite(CsvLog* log, int eventType, const char* text) {
  char prefix[128];
  // Formatted outside the lock, so lines of two threads can stand in the file in another order
  // than their times.
  int prefixLen = FormatPrefix(log, eventType, prefix);
  std::lock_guard<std::mutex> hold(log->lock);
  if (log->fd < 0) return CSVLOG_NO_FILE;
  WriteLineLocked(log, prefix, prefixLen, text ? text : "");
  return 0;
}

bool CsvLogReopen(CsvLog* log) {
  char prefix[128];
  int prefixLen = FormatPrefix(log, 0, prefix);
  std::lock_guard<std::mutex> hold(log->lock);
  if (log->fd < 0) return false;
  int fd = OpenToAppend(log->path, log->program);
  if (fd < 0) return false;
  FsClose(log->fd);
  log->fd = fd;
  log->written = 0;
  // Under the same hold, so that it is the new file's first line.
  WriteLineLocked(log, prefix, prefixLen, "Log file reopened.");
  return true;
}

void CsvLogClose(CsvLog* log) {
  std::lock_guard<std::mutex> hold(log->lock);
  if (log->fd >= 0) FsClose(log->fd);
  log->fd = -1;
  log->written = 0;
}

static void WriteToCsvLog(void* context, int eventType, const char* text) {
  CsvLogWrite(static_cast<CsvLog*>(context), eventType, text);
}

// The result carries the log's address as its context, so the log must outlive it.
ChannelLog CsvChannelLog(CsvLog* log, bool verbose) { return ChannelLog{WriteToCsvLog, log, verbose}; }
