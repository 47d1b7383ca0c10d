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

int OpenAccessLog(const std::string& path) {
  if (path.empty()) return -1;
  MakeParents(path);
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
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

void WriteAccessLog(int fd, const AccessLogRecord& record) {
  if (fd < 0) return;
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  std::string line = FormatAccessLine(record, now);
  ssize_t n;
  do n = write(fd, line.data(), line.size()); while (n < 0 && errno == EINTR);
}
