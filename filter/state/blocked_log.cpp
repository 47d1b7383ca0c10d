#include "filter/state/blocked_log.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/text.h"
#include "platform/fs/fs.h"

namespace {

constexpr DWORD kEndLength = sizeof BLOCKED_LOG_END - 1;

// Characters XML 1.0 does not allow become blanks, so one odd byte cannot spoil the document.
char Allowed(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t' && c != '\n' && c != '\r') ? ' ' : c;
}

// Text of an element: markup characters as entities (the reader's parser gives them back).
void AppendText(std::string* out, const char* text) {
  for (const char* p = text ? text : ""; *p; ++p) {
    switch (*p) {
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '&': *out += "&amp;"; break;
      default: *out += Allowed(*p);
    }
  }
}

// Inside a character data section only "]]>" would end it early: its first bracket is turned.
void AppendCdata(std::string* out, const char* text) {
  for (const char* p = text ? text : ""; *p; ++p)
    *out += (p[0] == ']' && p[1] == ']' && p[2] == '>') ? '[' : Allowed(*p);
}

// Opens (or creates) today's file; an empty file gets the skeleton. -1 when it cannot be had.
int OpenDayFile(const char* folder, const SYSTEMTIME& now) {
  char name[BLOCKED_LOG_PATH_WIDTH];
  if (!BlockedLogFileName(folder, now, name, sizeof name)) return -1;
  const std::string logs = std::string(folder) + "Dadadu/logs";
  if (FsIsFolder(folder)) FsCreateFolders(logs.c_str());
  const int fd = FsOpen(name, FS_READ | FS_WRITE, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_ALWAYS,
                        FS_ATTR_ARCHIVE);
  if (fd < 0) return -1;
  if (FsSize(fd) == 0) {
    DWORD written = 0;
    if (!FsWrite(fd, BLOCKED_LOG_SKELETON, sizeof BLOCKED_LOG_SKELETON - 1, &written)) {
      FsClose(fd);
      return -1;
    }
    FsFlush(fd);
  }
  return fd;
}

// TRUE when the file ends in the closing tag that the next record replaces.
BOOL EndsWithClosingTag(int fd) {
  const LONGLONG size = FsSize(fd);
  if (size < static_cast<LONGLONG>(kEndLength) || FsSeek(fd, size - kEndLength, FS_BEGIN) < 0)
    return FALSE;
  char tail[sizeof BLOCKED_LOG_END] = {};
  DWORD got = 0;
  return FsRead(fd, tail, kEndLength, &got) && got == kEndLength &&
         memcmp(tail, BLOCKED_LOG_END, kEndLength) == 0;
}

}  // namespace

void BlockedLogStart(BlockedRequestLog* log, const char* debugLogFolder, WORD today) {
  std::lock_guard<std::mutex> guard(log->lock);
  CopyText(log->folder, debugLogFolder);
  log->day = today;
  log->on = TRUE;
}

BOOL BlockedLogFileName(const char* debugLogFolder, const SYSTEMTIME& date, char* out,
                        size_t size) {
  if (debugLogFolder == nullptr || *debugLogFolder == '\0') return FALSE;
  const int n = snprintf(out, size, "%sDadadu/logs/VEDRALOG%.4d%.2d%.2d.xml", debugLogFolder,
                         date.wYear, date.wMonth, date.wDay);
  return n > 0 && static_cast<size_t>(n) < size;
}

BOOL AppendBlockedRequest(BlockedRequestLog* log, const BlockedRequest& request) {
  std::lock_guard<std::mutex> guard(log->lock);
  if (!log->on) return FALSE;
  SYSTEMTIME now;
  GetLocalTime(&now);
  if (log->file < 0 || now.wDay != log->day) {
    if (log->file >= 0) FsClose(log->file);
    log->file = OpenDayFile(log->folder, now);
    log->day = now.wDay;
  }
  if (log->file < 0 || !EndsWithClosingTag(log->file)) return FALSE;

  std::string record = "<RQ>\n<URL><![CDATA[";
  AppendCdata(&record, request.url);
  record += "]]></URL>\n<USR>";
  AppendText(&record, request.userName);
  record += "</USR>\n<CMP>";
  AppendText(&record, request.clientAddress);
  char time[64];
  snprintf(time, sizeof time, "</CMP><TM>%d.%d.%d %d:%d</TM>\n<CAT>", now.wDay, now.wMonth,
           now.wYear, now.wHour, now.wMinute);
  record += time;
  AppendText(&record, request.categories);
  record += "</CAT>\n</RQ>\r\n";
  record += BLOCKED_LOG_END;

  DWORD written = 0;
  const LONGLONG size = FsSize(log->file);
  if (FsSeek(log->file, size - kEndLength, FS_BEGIN) < 0 ||
      !FsWrite(log->file, record.data(), static_cast<DWORD>(record.size()), &written))
    return FALSE;
  FsFlush(log->file);
  return TRUE;
}

BOOL AppendAntivirusRefusal(BlockedRequestLog* log, const BlockedRequest& request,
                            const char* reference) {
  std::string category = request.categories ? request.categories : "";
  const size_t first = category.find_first_not_of(" \t\r\n");
  category.erase(0, first == std::string::npos ? category.size() : first);
  while (!category.empty() && strchr(" \t\r\n", category.back())) category.pop_back();
  if (reference && *reference) category += std::string(" (reference ") + reference + ")";
  BlockedRequest record = request;
  record.categories = category.c_str();
  return AppendBlockedRequest(log, record);
}

void BlockedLogClose(BlockedRequestLog* log) {
  std::lock_guard<std::mutex> guard(log->lock);
  if (log->file >= 0) FsClose(log->file);
  log->file = -1;
  log->on = FALSE;
}
