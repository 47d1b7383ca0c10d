// The event log: events go to syslog (facility daemon, the source as identifier) with the
// text of their message, formatted from the program's message table. A program run at a
// terminal can also have each event's text echoed to a file descriptor.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/wintypes.h"

using HANDLE = void*;

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;

// One message of the program's message table; %1 .. %9 take the event's strings.
struct EventMessage {
  DWORD id;
  const char* text;
};

// The table stays the caller's and must live as long as events are reported.
void SetEventMessageTable(const EventMessage* table, size_t count);

// A source handle (server null or empty: this machine), or null.
HANDLE RegisterEventSource(const char* server, const char* source);
BOOL DeregisterEventSource(HANDLE source);

// Formats the message of eventId with strings and writes it. The sid is not recorded
// (syslog records the sender's uid itself); data is not recorded.
BOOL ReportEvent(HANDLE source, WORD type, WORD category, DWORD eventId, const void* sid,
                 WORD numStrings, DWORD dataSize, const char** strings, const void* data);

// Writes a text of the caller's own as one event of source (no message table involved).
BOOL ReportEventText(HANDLE source, WORD type, const char* text);

// The message text of eventId with the strings inserted, exactly as the table gives it
// (an id missing from the table gives a text naming the id and its strings).
std::string FormatEventMessage(DWORD eventId, WORD numStrings, const char** strings);

// Also writes each reported event's text, without its final line end, plus "\n", to fd
// (-1: no echo).
void SetEventEcho(int fd);

// A message box: the text printed on standard output. Returns IDOK.
constexpr int MB_OK = 0x0;
constexpr int IDOK = 1;
int MessageBox(const char* text, const char* caption, unsigned type);
