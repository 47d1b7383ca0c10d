/*
 * Parses, formats and compares the date text at the head of a signature set's version file.
 * Reading goes from the file through a bounded head buffer to the layout check and then to the
 * calendar conversion, and comparisons are made on the resulting file times. Parsing clears its
 * output before anything can fail, so callers may use the date without testing the result.
 */
#include "common/version_file.h"

#include <cstdio>
#include <cstring>

#include "platform/fs/fs.h"

bool IsValidVersionText(const char* text, DWORD bytesRead) {
  if (!text || bytesRead < VERSION_TEXT_LENGTH) return false;
  // The bound keeps strnlen inside the bytes read, so the text needs no terminator. Once this
  // passes, positions up to 18 can be read.
  if (strnlen(text, bytesRead) < VERSION_TEXT_LENGTH) return false;
  return text[4] == '-' && text[7] == '-' && text[10] == '-' && text[13] == ':' &&
         text[16] == ':';
}

bool VersionTextToFileTime(const char* text, DWORD bytesRead, FILETIME* out) {
  *out = FILETIME{0, 0};
  if (!IsValidVersionText(text, bytesRead)) return false;
  // Only the first 19 characters count; copy them so sscanf cannot run past the read bytes.
  char head[VERSION_TEXT_LENGTH + 1];
  memcpy(head, text, VERSION_TEXT_LENGTH);
  head[VERSION_TEXT_LENGTH] = '\0';
  int year, month, day, hour, minute, second;
  // All six numbers must convert: "2031-0x-04-13:05:00" has its separators in place but stops at
  // the "x" after two.
  if (sscanf(head, "%04d-%02d-%02d-%02d:%02d:%02d", &year, &month, &day, &hour, &minute,
             &second) != 6)
    return false;
  // %02d accepts a sign, so a month field of "-7" parses as -7, which the cast to WORD would turn
  // into 65529.
  if (year < 0 || year > 0xFFFF || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
    return false;
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  FILETIME ft;
  // The calendar check happens here: June 31 or hour 24 fails. Converting into a local leaves *out
  // at zero in that case.
  if (!SystemTimeToFileTime(&st, &ft)) return false;
  *out = ft;
  return true;
}

void FormatVersionText(char (&out)[20], const SYSTEMTIME& st) {
  // The remainders cap each field's width, so the text is 19 characters plus the NUL whatever st
  // holds; a year of 12031 would print as 2031.
  snprintf(out, sizeof out, "%04d-%02d-%02d-%02d:%02d:%02d", st.wYear % 10000, st.wMonth % 100,
           st.wDay % 100, st.wHour % 100, st.wMinute % 100, st.wSecond % 100);
}

// Reads up to 50 bytes from the file's start into a zero-filled buffer of 51.
static bool ReadHead(int fd, char (&buf)[VERSION_READ_LIMIT + 1], DWORD* got) {
  // The extra byte is never read into, so the buffer stays NUL-terminated even after a full
  // 50-byte read.
  memset(buf, 0, sizeof buf);
  *got = 0;
  if (FsSeek(fd, 0, FS_BEGIN) < 0) return false;
  return FsRead(fd, buf, VERSION_READ_LIMIT, got) != FALSE;
}

bool ReadVersionFile(const char* path, FILETIME* out) {
  *out = FILETIME{0, 0};
  int fd = FsOpen(path, FS_READ, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_EXISTING, FS_ATTR_NORMAL);
  if (fd < 0) return false;
  char buf[VERSION_READ_LIMIT + 1];
  DWORD got = 0;
  bool ok = FsSize(fd) >= VERSION_TEXT_LENGTH && ReadHead(fd, buf, &got);
  FsClose(fd);
  return ok && VersionTextToFileTime(buf, got, out);
}

bool IsNewerVersion(int downloaded, const char* localPath, bool* error) {
  *error = false;
  int local = FsOpen(localPath, FS_READ, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_EXISTING,
                     FS_ATTR_NORMAL);
  if (local < 0) {
    *error = true;
    return false;
  }
  char localText[VERSION_READ_LIMIT + 1];
  DWORD localGot = 0;
  bool localRead = ReadHead(local, localText, &localGot);
  LONGLONG localSize = FsSize(local);
  FsClose(local);
  if (!localRead || localSize < 0) {
    *error = true;
    return false;
  }

  // The caller goes on writing or cutting the downloaded file where it stood.
  LONGLONG position = FsSeek(downloaded, 0, FS_CURRENT);
  char newText[VERSION_READ_LIMIT + 1];
  DWORD newGot = 0;
  bool newRead = position >= 0 && ReadHead(downloaded, newText, &newGot);
  LONGLONG newSize = FsSize(downloaded);
  // Restored before the failure test below, so the position is also put back when the read failed.
  if (position >= 0) FsSeek(downloaded, position, FS_BEGIN);
  if (!newRead || newSize < 0) {
    *error = true;
    return false;
  }

  if (localSize < VERSION_TEXT_LENGTH || newSize < VERSION_TEXT_LENGTH ||
      localGot < VERSION_TEXT_LENGTH || newGot < VERSION_TEXT_LENGTH)
    return false;

  FILETIME newTime, localTime;
  if (!VersionTextToFileTime(newText, newGot, &newTime)) return false;  // time 0: never newer
  // A valid download replaces an unreadable local date. The order matters: with both texts
  // invalid, the line above has already answered false.
  if (!VersionTextToFileTime(localText, localGot, &localTime)) return true;
  return FileTimeToU64(newTime) > FileTimeToU64(localTime);
}

bool IsShippedTestSet(bool kaspersky, const FILETIME& date) {
  const char* text = kaspersky ? SHIPPED_KASPERSKY_SET_DATE : SHIPPED_BITDEFENDER_SET_DATE;
  FILETIME shipped;
  return VersionTextToFileTime(text, VERSION_TEXT_LENGTH, &shipped) &&
         FileTimeToU64(shipped) == FileTimeToU64(date);
}
