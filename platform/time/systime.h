// Wall clock, calendar conversions, millisecond ticks and sleeps, with a seam
// through which tests stop and drive time instead of waiting for it.
#pragma once

#include "platform/base/wintypes.h"

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1..12
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;        // 1..31
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// 100 ns units since 1601-01-01 00:00 UTC, split in two halves.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// 1970-01-01 00:00 UTC as a FILETIME count.
constexpr ULONGLONG FILETIME_UNIX_EPOCH = 116444736000000000ULL;

void GetLocalTime(SYSTEMTIME* st);
void GetSystemTime(SYSTEMTIME* st);
void GetSystemTimeAsFileTime(FILETIME* ft);

// Calendar conversions; FALSE with ERROR_INVALID_PARAMETER for out-of-range input.
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
// UTC <-> local wall time by the process's time zone (TZ / /etc/localtime).
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);
ULONGLONG FileTimeToU64(const FILETIME& ft);
FILETIME U64ToFileTime(ULONGLONG value);

// Milliseconds since an arbitrary start (monotonic); the 32-bit form wraps after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void Sleep(DWORD ms);

// The default user-locale date and time texts: "MM/DD/YYYY" and "hh:mm:ss AM"
// (12-hour clock). Return the characters written, 0 when out is too small.
int GetDateFormatText(const SYSTEMTIME& st, char* out, int size);
int GetTimeFormatText(const SYSTEMTIME& st, char* out, int size);

// Test seam. Freeze stops the clock at utcFileTime (ticks stop too); Advance moves both
// the clock and the ticks on; while frozen Sleep(ms) advances by ms and returns at once.
// Release returns to the real clock. Thread safe, process wide.
void TimeSeamFreeze(ULONGLONG utcFileTime);
void TimeSeamAdvance(ULONGLONG milliseconds);
void TimeSeamRelease();
bool TimeSeamActive();
