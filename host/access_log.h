// The access log: one line per request, appended with a single write.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct AccessLogRecord {
  const char* client;
  const char* user;  // "" when none
  const char* method;
  const char* url;
  int status;        // 0 when no status was sent
  uint64_t bytes;    // written to the client for the request
  const char* end;        // how the request ended: "-" normally, "refused", "server-cut" ...
  const char* reference;  // the request's reference
};

// The log file and the lines not yet written. A request's line costs its thread a copy into the
// buffer; one writer thread appends the buffer to the file in large writes (at kFlushBytes, and
// kFlushMs after the first line waiting), so connection threads never queue on the file.
struct AccessLog {
  static constexpr size_t kFlushBytes = 64 * 1024;
  static constexpr uint32_t kFlushMs = 200;
  static constexpr size_t kMaxPending = 8 * 1024 * 1024;  // beyond it the adding thread writes

  int fd = -1;
  std::string path;
  std::mutex mutex;
  std::condition_variable wake;
  std::string pending;
  bool stopping = false;
  bool reopen = false;  // the writer opens path again once it has written what is pending
  std::thread writer;
};

// Opens (creating its folder) the log at path and starts its writer. False on failure.
bool OpenAccessLog(AccessLog* log, const std::string& path);
// "2024-05-01T12:34:56.789Z 127.0.0.1 alice GET http://x/ 200 1234 - 6763A2F0-17\n"
std::string FormatAccessLine(const AccessLogRecord& record, int64_t unix_ms);
// Adds the record's line (nothing when the log is not open).
void WriteAccessLog(AccessLog* log, const AccessLogRecord& record);
// After the file was moved away (log rotation): the writer writes the lines it holds into the
// old file, then opens path again, so that the lines of later requests go to a new file of the
// old name. When it cannot be opened, the old file stays (with a line on standard error).
void ReopenAccessLog(AccessLog* log);
// Writes what is pending and stops the writer; lines added later are written at once.
void CloseAccessLog(AccessLog* log);
