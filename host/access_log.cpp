#include "host/access_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

void MakeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
}

// Fields are separated by blanks: a blank or control character inside one would split it.
void AppendField(std::string* out, const char* text) {
  if (!text || !*text) {
    *out += '-';
    return;
  }
  size_t from = out->size();
  out->append(text);
  for (size_t i = from; i < out->size(); ++i) {
    unsigned char c = static_cast<unsigned char>((*out)[i]);
    if (c <= 0x20 || c == 0x7f) (*out)[i] = '_';
  }
}

template <typename T>
void AppendNumber(std::string* out, T value) {
  char digits[24];
  out->append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
}

// "YYYY-MM-DDThh:mm:ss" of a second; gmtime_r takes the C library's time-zone lock, so each
// thread keeps the text of the last second it wrote.
const char* SecondText(int64_t seconds) {
  thread_local int64_t last = INT64_MIN;
  thread_local char text[64];
  if (seconds != last) {
    time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    gmtime_r(&t, &parts);
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    last = seconds;
  }
  return text;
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

int OpenLogFile(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

// Under log->mutex: threads that write themselves use the descriptor under it, the writer
// outside it only between its own reopenings.
void ReopenFile(AccessLog* log) {
  int fd = OpenLogFile(log->path);
  if (fd < 0) {
    MakeParents(log->path);
    fd = OpenLogFile(log->path);
  }
  if (fd < 0) {
    fprintf(stderr, "vendrel-proxy: cannot reopen the access log %s (%s): it goes on in the file it had\n",
            log->path.c_str(), strerror(errno));
    fflush(stderr);
    return;
  }
  close(log->fd);
  log->fd = fd;
}

void WriterLoop(AccessLog* log) {
  std::string out;
  std::unique_lock<std::mutex> lock(log->mutex);
  while (true) {
    log->wake.wait(lock, [log] { return log->stopping || log->reopen || !log->pending.empty(); });
    if (!log->stopping && !log->reopen && log->pending.size() < AccessLog::kFlushBytes)
      log->wake.wait_for(lock, std::chrono::milliseconds(AccessLog::kFlushMs), [log] {
        return log->stopping || log->reopen || log->pending.size() >= AccessLog::kFlushBytes;
      });
    out.swap(log->pending);
    bool stop = log->stopping;
    bool reopen = log->reopen;
    log->reopen = false;
    lock.unlock();
    WriteOut(log->fd, out);
    out.clear();
    lock.lock();
    if (reopen) ReopenFile(log);
    if (stop && log->pending.empty()) return;
  }
}

}  // namespace

bool OpenAccessLog(AccessLog* log, const std::string& path) {
  if (path.empty()) return false;
  MakeParents(path);
  log->path = path;
  log->fd = OpenLogFile(path);
  if (log->fd < 0) return false;
  log->writer = std::thread(WriterLoop, log);
  return true;
}

void ReopenAccessLog(AccessLog* log) {
  {
    std::lock_guard<std::mutex> lock(log->mutex);
    if (log->fd < 0 || !log->writer.joinable()) return;
    log->reopen = true;
  }
  log->wake.notify_all();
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
  std::string line;
  line.reserve(160);
  line += SecondText(unix_ms / 1000);
  int ms = static_cast<int>(unix_ms % 1000);
  char tail[6] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                  static_cast<char>('0' + ms % 10), 'Z', ' '};
  line.append(tail, sizeof tail);
  for (const char* field : {r.client, r.user, r.method, r.url}) {
    AppendField(&line, field);
    line += ' ';
  }
  AppendNumber(&line, r.status);
  line += ' ';
  AppendNumber(&line, r.bytes);
  for (const char* field : {r.end, r.reference}) {
    line += ' ';
    AppendField(&line, field);
  }
  line += '\n';
  return line;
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
