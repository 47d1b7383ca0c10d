// Where the channel and access-control routines write their lines: the filter hands
// its DebugLog, the service and the workers their CsvLog.
#pragma once

#include <cstdarg>
#include <cstdio>

constexpr int CHANNEL_LOG_INFO = 0;
constexpr int CHANNEL_LOG_ERROR = 1;

struct ChannelLog {
  void (*write)(void* context, int eventType, const char* text);  // null: nothing is logged
  void* context;
  bool verbose;  // the program's logging-on flag: verbose lines are written only then
};

inline void ChannelLogText(const ChannelLog* log, int eventType, const char* text) {
  if (log && log->write) log->write(log->context, eventType, text);
}

// Formats into a 2,048-byte line; texts longer than that are cut.
__attribute__((format(printf, 3, 4))) inline void ChannelLogf(const ChannelLog* log,
                                                              int eventType, const char* fmt,
                                                              ...) {
  if (!log || !log->write) return;
  char line[2048];
  va_list args;
  va_start(args, fmt);
  vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  log->write(log->context, eventType, line);
}

inline bool ChannelVerbose(const ChannelLog* log) { return log && log->write && log->verbose; }
