// The access log: one line per request, appended with a single write.
#pragma once

#include <cstdint>
#include <string>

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

// Opens (creating its folder) the log at path; "" means no log. Returns -1 on failure.
int OpenAccessLog(const std::string& path);
// "2024-05-01T12:34:56.789Z 127.0.0.1 alice GET http://x/ 200 1234 - 6763A2F0-17\n"
std::string FormatAccessLine(const AccessLogRecord& record, int64_t unix_ms);
void WriteAccessLog(int fd, const AccessLogRecord& record);
