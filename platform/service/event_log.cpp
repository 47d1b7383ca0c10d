/*
 * Sends events to syslog and, when an echo descriptor is set, writes the same text there too.
 * ReportEvent turns an id and its strings into text through FormatEventMessage and hands it to
 * ReportEventText, which does the writing. g_lock guards the message table and the syslog
 * identifier; the echo descriptor is atomic and is read outside the lock.
 */
#include "platform/service/event_log.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct EventSource {
  std::string name;
};

std::mutex g_lock;
const EventMessage* g_table = nullptr;
size_t g_count = 0;
std::atomic<int> g_echo{-1};
std::string g_ident;  // openlog keeps the pointer: it must stay valid

// The caller holds g_lock. With duplicate ids the first entry wins.
const char* FindMessage(DWORD id) {
  for (size_t i = 0; i < g_count; ++i)
    if (g_table[i].id == id) return g_table[i].text;
  return nullptr;
}

}  // namespace

void SetEventMessageTable(const EventMessage* table, size_t count) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_table = table;
  g_count = count;
}

HANDLE RegisterEventSource(const char* server, const char* source) {
  if ((server && server[0]) || !source || !source[0]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return new EventSource{source};
}

BOOL DeregisterEventSource(HANDLE source) {
  if (!source) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete static_cast<EventSource*>(source);
  return TRUE;
}

std::string FormatEventMessage(DWORD eventId, WORD numStrings, const char** strings) {
  const char* text;
  {
    // The lock covers the lookup alone. The text is read after the release, so the table's strings
    // must outlive the call.
    std::lock_guard<std::mutex> hold(g_lock);
    text = FindMessage(eventId);
  }
  std::string out;
  // Id 7 with the strings a and b gives "Event 0x00000007: a, b"; a null string leaves its place
  // empty.
  if (!text) {
    char head[64];
    snprintf(head, sizeof head, "Event 0x%08X", static_cast<unsigned>(eventId));
    out = head;
    for (WORD i = 0; i < numStrings; ++i) {
      out += i ? ", " : ": ";
      out += strings && strings[i] ? strings[i] : "";
    }
    return out;
  }
  for (const char* p = text; *p; ++p) {
    // A placeholder has one digit, so "%10" is the first string followed by "0". A string that was
    // not passed inserts nothing, and a percent sign without a digit from 1 to 9 after it is
    // copied.
    if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
      int index = p[1] - '1';
      if (index < numStrings && strings && strings[index]) out += strings[index];
      ++p;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

BOOL ReportEvent(HANDLE source, WORD type, WORD /*category*/, DWORD eventId, const void* /*sid*/,
                 WORD numStrings, DWORD /*dataSize*/, const char** strings, const void* /*data*/) {
  if (!source) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return ReportEventText(source, type, FormatEventMessage(eventId, numStrings, strings).c_str());
}

BOOL ReportEventText(HANDLE source, WORD type, const char* message) {
  if (!source || !message) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::string text = message;
  // One event is one syslog record: the message's own final line end is dropped.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  int priority = LOG_INFO;
  if (type == EVENTLOG_ERROR_TYPE) priority = LOG_ERR;
  else if (type == EVENTLOG_WARNING_TYPE) priority = LOG_WARNING;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    const std::string& name = static_cast<EventSource*>(source)->name;
    // Assigning g_ident may move its buffer, so openlog follows at once under the same lock.
    if (g_ident != name) {
      g_ident = name;
      openlog(g_ident.c_str(), LOG_PID, LOG_DAEMON);
    }
    // The text is an argument and not the format, so percent signs in it are logged literally.
    syslog(priority, "%s", text.c_str());
  }
  int fd = g_echo.load();
  if (fd >= 0) {
    std::string line = text + "\n";
    // A failed echo does not change the result of the report.
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
  }
  return TRUE;
}

void SetEventEcho(int fd) { g_echo.store(fd); }

int MessageBox(const char* text, const char* /*caption*/, unsigned /*type*/) {
  fputs(text ? text : "", stdout);
  fflush(stdout);
  return IDOK;
}
