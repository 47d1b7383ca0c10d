/*
 * Writes blocked requests into one XML file per day and reads such files back. An append takes the
 * log's lock, lets the counted refusals of ended minutes go in first, and then has
 * WriteBlockedRecord choose the day file and write over its closing tag. Writer and reader are a
 * pair: what AppendText and AppendCdata encode, FindMarkup and ElementText undo without an XML
 * parser. The descriptor, its day and the on flag are shared state under the log's mutex;
 * ReadBlockedLog opens the file for itself and takes no lock.
 */
#include "filter/state/blocked_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/markup_escape.h"

#include "platform/base/text.h"
#include "platform/fs/fs.h"

namespace {

// sizeof counts the terminating NUL, so 1 comes off: 8 characters for "</ISAUP>".
constexpr DWORD kEndLength = sizeof BLOCKED_LOG_END - 1;

// Characters XML 1.0 does not allow become blanks, so one odd byte cannot spoil the document.
char Allowed(char c) {
  // The cast keeps UTF-8 bytes (0x80 and up) from being negative where char is signed; they would
  // then compare below 0x20 and become blanks.
  const unsigned char u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t' && c != '\n' && c != '\r') ? ' ' : c;
}

// Text of an element: through the escaping module's XML rules (the reader gives it back).
void AppendText(std::string* out, const char* text) {
  // A null text gives an empty element, so every record has its full set of elements.
  AppendEscaped(out, Markup::kXml, text ? text : "");
}

// Appends the UTF-8 bytes of a code point; the caller keeps it at or below 0x10FFFF. Example: 0xE9
// gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void AppendUtf8(std::string* out, unsigned long code) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | (code >> 6));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out += static_cast<char>(0xE0 | (code >> 12));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (code >> 18));
    *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Inside a character data section only "]]>" would end it early: the section is closed after
// "]]" and a new one opens before ">", so readers get the text back whole.
void AppendCdata(std::string* out, const char* text) {
  for (const char* p = text ? text : ""; *p; ++p) {
    // The tests stop at the first mismatch, so nothing behind the terminating NUL is read.
    if (p[0] == ']' && p[1] == ']' && p[2] == '>') {
      *out += "]]]]><![CDATA[>";
      // Two here and one in the loop header pass the whole "]]>": "a]]>b" is written as
      // "a]]]]><![CDATA[>b".
      p += 2;
      continue;
    }
    *out += Allowed(*p);
  }
}

// Where text stands in s from the position from on, outside character data sections (a URL may
// hold any markup there); npos when not, or when a section is not closed yet.
size_t FindMarkup(std::string_view s, std::string_view text, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s.compare(i, 9, "<![CDATA[") == 0) {
      const size_t end = s.find("]]>", i + 9);
      if (end == std::string_view::npos) return std::string_view::npos;
      // Stands on the ">" of "]]>"; the loop's ++i then goes on behind the section.
      i = end + 2;
    } else if (s.compare(i, text.size(), text) == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The text of one element of a record: character data sections as they are, references decoded.
std::string ElementText(std::string_view record, const char* tag) {
  const std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
  const size_t from = FindMarkup(record, open, 0);
  if (from == std::string_view::npos) return "";
  const size_t begin = from + open.size();
  std::string out;
  for (size_t i = begin; i < record.size();) {
    if (record.compare(i, 9, "<![CDATA[") == 0) {
      const size_t end = record.find("]]>", i + 9);
      if (end == std::string_view::npos) break;
      out.append(record.substr(i + 9, end - i - 9));
      i = end + 3;
    } else if (record.compare(i, close.size(), close) == 0 || record[i] == '<') {
      break;
    } else if (record[i] == '&') {
      const size_t semicolon = record.find(';', i);
      // A ";" more than 10 characters on belongs to other text, so the "&" is taken literally. The
      // longest decimal reference, "&#1114111;", has its ";" 9 characters on.
      if (semicolon == std::string_view::npos || semicolon - i > 10) {
        out += record[i++];
        continue;
      }
      const std::string_view name = record.substr(i + 1, semicolon - i - 1);
      unsigned long code = name == "lt" ? '<' : name == "gt" ? '>' : name == "amp" ? '&'
                         : name == "quot" ? '"' : name == "apos" ? '\'' : 0;
      if (code == 0 && name.size() > 1 && name[0] == '#') {
        // Skips "#" or "#x": "#60" is read as decimal 60, "#x3C" as hexadecimal 3C, both "<".
        const std::string digits(name.substr(name[1] == 'x' ? 2 : 1));
        code = strtoul(digits.c_str(), nullptr, name[1] == 'x' ? 16 : 10);
      }
      // Unknown names, number 0 and numbers beyond Unicode all become U+FFFD, the replacement
      // character.
      AppendUtf8(&out, code == 0 || code > 0x10FFFF ? 0xFFFD : code);
      i = semicolon + 1;
    } else {
      out += record[i++];
    }
  }
  return out;
}

// Opens (or creates) today's file; an empty file gets the skeleton. -1 when it cannot be had.
int OpenDayFile(const char* folder, const SYSTEMTIME& now) {
  char name[BLOCKED_LOG_PATH_WIDTH];
  if (!BlockedLogFileName(folder, now, name, sizeof name)) return -1;
  const std::string logs = std::string(folder) + "Dadadu/logs";
  // The subfolders are made only below a debug log folder that is already there; this function
  // does not create that folder itself.
  if (FsIsFolder(folder)) FsCreateFolders(logs.c_str());
  // Sharing for reading and writing lets ReadBlockedLog open the file while the log keeps it open.
  const int fd = FsOpen(name, FS_READ | FS_WRITE, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_ALWAYS,
                        FS_ATTR_ARCHIVE);
  if (fd < 0) return -1;
  if (FsSize(fd) == 0) {
    DWORD written = 0;
    // Without its skeleton the file has no closing tag to write over, so the descriptor is given
    // up and the next record tries again.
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
  // The size test comes first: a shorter file would give a negative offset.
  if (size < static_cast<LONGLONG>(kEndLength) || FsSeek(fd, size - kEndLength, FS_BEGIN) < 0)
    return FALSE;
  char tail[sizeof BLOCKED_LOG_END] = {};
  DWORD got = 0;
  return FsRead(fd, tail, kEndLength, &got) && got == kEndLength &&
         memcmp(tail, BLOCKED_LOG_END, kEndLength) == 0;
}

}  // namespace

// Opens nothing: file is still -1, so the first record opens the day file.
void BlockedLogStart(BlockedRequestLog* log, const char* debugLogFolder, WORD today) {
  std::lock_guard<std::mutex> guard(log->lock);
  CopyText(log->folder, debugLogFolder);
  log->day = today;
  log->on = TRUE;
}

BOOL BlockedLogFileName(const char* debugLogFolder, const SYSTEMTIME& date, char* out,
                        size_t size) {
  // An empty folder would give a path relative to the working directory.
  if (debugLogFolder == nullptr || *debugLogFolder == '\0') return FALSE;
  const int n = snprintf(out, size, "%sDadadu/logs/VEDRALOG%.4d%.2d%.2d.xml", debugLogFolder,
                         date.wYear, date.wMonth, date.wDay);
  // snprintf returns the length it needed, so n equal to size or above means the name was cut.
  return n > 0 && static_cast<size_t>(n) < size;
}

BOOL AppendBlockedRequest(BlockedRequestLog* log, const BlockedRequest& request) {
  std::lock_guard<std::mutex> guard(log->lock);
  if (!log->on) return FALSE;
  SYSTEMTIME now;
  // One clock reading serves both calls, so the tallies and the record agree on which minute is
  // current.
  GetLocalTime(&now);
  WriteTallies(log, &now);
  return WriteBlockedRecord(log, request, now);
}

BOOL WriteBlockedRecord(BlockedRequestLog* log, const BlockedRequest& request,
                        const SYSTEMTIME& now) {
  // A file that could not be opened stays at -1, so each further record tries to open it again.
  if (log->file < 0 || now.wDay != log->day) {
    if (log->file >= 0) FsClose(log->file);
    log->file = OpenDayFile(log->folder, now);
    log->day = now.wDay;
  }
  // Checked before anything is written over the end, so a file with another ending keeps its
  // content.
  if (log->file < 0 || !EndsWithClosingTag(log->file)) return FALSE;

  std::string record = "<RQ>\n<URL><![CDATA[";
  AppendCdata(&record, request.url);
  record += "]]></URL>\n<USR>";
  AppendText(&record, request.userName);
  record += "</USR>\n<CMP>";
  AppendText(&record, request.clientAddress);
  char time[64];
  // Numbers are not padded: 5 March 2005, 09:07 is "5.3.2005 9:7". Five numbers of up to 5 digits
  // make at most 50 characters, within the 64.
  snprintf(time, sizeof time, "</CMP><TM>%d.%d.%d %d:%d</TM>\n<CAT>", now.wDay, now.wMonth,
           now.wYear, now.wHour, now.wMinute);
  record += time;
  AppendText(&record, request.categories);
  record += "</CAT>\n</RQ>\r\n";
  record += BLOCKED_LOG_END;

  DWORD written = 0;
  const LONGLONG size = FsSize(log->file);
  // Writing starts where the old closing tag begins. The record is longer than that tag, so
  // nothing of the old one is left behind it.
  if (FsSeek(log->file, size - kEndLength, FS_BEGIN) < 0 ||
      !FsWrite(log->file, record.data(), static_cast<DWORD>(record.size()), &written))
    return FALSE;
  FsFlush(log->file);
  return TRUE;
}

std::string FindingText(const char* finding) {
  std::string text = finding ? finding : "";
  const size_t first = text.find_first_not_of(" \t\r\n");
  text.erase(0, first == std::string::npos ? text.size() : first);
  while (!text.empty() && strchr(" \t\r\n", text.back())) text.pop_back();
  return text;
}

BOOL AppendAntivirusRefusal(BlockedRequestLog* log, const BlockedRequest& request,
                            const char* reference) {
  std::string category = FindingText(request.categories);
  if (reference && *reference) category += std::string(" (reference ") + reference + ")";
  BlockedRequest record = request;
  // The record only points into category, which therefore has to live until the append returns.
  record.categories = category.c_str();
  return AppendBlockedRequest(log, record);
}

BOOL ReadBlockedLog(const char* path, const std::function<bool(const BlockedRecordText&)>& fn) {
  const int fd = FsOpen(path, FS_READ, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_EXISTING,
                        FS_ATTR_NORMAL);
  if (fd < 0) return FALSE;
  // pending carries the bytes of a record that is cut by a block's end over to the next read.
  std::string pending, block(65536, '\0');
  bool going = true;
  for (DWORD got = 0; going && FsRead(fd, block.data(), static_cast<DWORD>(block.size()), &got) &&
                      got != 0;) {
    pending.append(block.data(), got);
    size_t from = 0;
    while (going) {
      const size_t begin = FindMarkup(pending, "<RQ>", from);
      // The search skips character data sections, so "</RQ>" inside a URL does not end the record.
      const size_t end = begin == std::string::npos ? begin : FindMarkup(pending, "</RQ>", begin);
      if (end == std::string::npos) break;
      const std::string_view record(pending.data() + begin, end - begin);
      going = fn({ElementText(record, "URL"), ElementText(record, "USR"),
                  ElementText(record, "CMP"), ElementText(record, "TM"),
                  ElementText(record, "CAT")});
      // 5 is the length of "</RQ>".
      from = end + 5;
    }
    // Only now, as record is a view into pending. With no complete record from is 0 and everything
    // is kept.
    pending.erase(0, from);
  }
  FsClose(fd);
  return TRUE;
}

void BlockedLogReopen(BlockedRequestLog* log) {
  std::lock_guard<std::mutex> guard(log->lock);
  if (log->file >= 0) FsClose(log->file);
  // With -1 the next WriteBlockedRecord opens the file by name, even on the same day.
  log->file = -1;
}

void BlockedLogClose(BlockedRequestLog* log) {
  std::lock_guard<std::mutex> guard(log->lock);
  // Before the file is closed, because the tallies may still add records to it. The null time
  // stands for writing all of them, ended minute or not.
  if (log->on) WriteTallies(log, nullptr);
  if (log->file >= 0) FsClose(log->file);
  log->file = -1;
  log->on = FALSE;
}
