#include "host/access_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

void MakeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
}

// Fields are separated by blanks: a blank or control character inside one would split it.
std::string Field(const char* text) {
  std::string s = text && *text ? text : "-";
  for (char& c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) c = '_';
  return s;
}

}  // namespace

namespace {

void WriteOut(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses lines, never the proxy
    done += static_cast<size_t>(n);
  }
}

void WriterLoop(AccessLog* log) {
  std::string out;
  std::unique_lock<std::mutex> lock(log->mutex);
  while (true) {
    log->wake.wait(lock, [log] { return log->stopping || !log->pending.empty(); });
    if (!log->stopping && log->pending.size() < AccessLog::kFlushBytes)
      log->wake.wait_for(lock, std::chrono::milliseconds(AccessLog::kFlushMs), [log] {
        return log->stopping || log->pending.size() >= AccessLog::kFlushBytes;
      });
    out.swap(log->pending);
    bool stop = log->stopping;
    lock.unlock();
    WriteOut(log->fd, out);
    out.clear();
    lock.lock();
    if (stop && log->pending.empty()) return;
  }
}

}  // namespace

bool OpenAccessLog(AccessLog* log, const std::string& path) {
  if (path.empty()) return false;
  MakeParents(path);
  log->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (log->fd < 0) return false;
  log->writer = std::thread(WriterLoop, log);
  return true;
}

void CloseAccessLog(AccessLog* log) {
  if (log->fd < 0 || !log->writer.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(log->mutex);
    log->stopping = true;
  }
  log->wake.notify_all();
  log->writer.join();
}

std::string FormatAccessLine(const AccessLogRecord& r, int64_t unix_ms) {
  time_t seconds = static_cast<time_t>(unix_ms / 1000);
  struct tm t;
  gmtime_r(&seconds, &t);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(unix_ms % 1000));
  return std::string(stamp) + " " + Field(r.client) + " " + Field(r.user) + " " + Field(r.method) +
         " " + Field(r.url) + " " + std::to_string(r.status) + " " + std::to_string(r.bytes) + " " +
         Field(r.end) + " " + Field(r.reference) + "\n";
}

void WriteAccessLog(AccessLog* log, const AccessLogRecord& record) {
  if (log->fd < 0) return;
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  std::string line = FormatAccessLine(record, now);
  std::unique_lock<std::mutex> lock(log->mutex);
  if (log->stopping && !log->writer.joinable()) {
    WriteOut(log->fd, line);  // after the stop: at once
    return;
  }
  if (log->pending.size() >= AccessLog::kMaxPending) {
    // The writer does not keep up (a slow disk): this thread writes, so memory stays bounded.
    std::string out;
    out.swap(log->pending);
    out += line;
    WriteOut(log->fd, out);
    return;
  }
  bool was_empty = log->pending.empty();
  log->pending += line;
  if (was_empty || log->pending.size() >= AccessLog::kFlushBytes) log->wake.notify_one();
}
