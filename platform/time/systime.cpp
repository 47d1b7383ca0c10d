#include "platform/time/systime.h"

#include <sched.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

constexpr ULONGLONG kUnitsPerMs = 10000;
constexpr ULONGLONG kUnitsPerSecond = 10000000;
constexpr long long kDaysTo1970 = 134774;  // 1601-01-01 .. 1970-01-01
// Windows refuses FILETIME values with the top bit set.
constexpr ULONGLONG kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

// The test seam: while active, the clock and the tick stand still except when advanced.
// `active` is also read without the lock, so that the real clock costs no lock at all.
struct TimeSeam {
  std::mutex lock;
  std::atomic<bool> active{false};
  ULONGLONG utc = 0;    // FILETIME units
  ULONGLONG ticks = 0;  // milliseconds
};
TimeSeam g_seam;

ULONGLONG RealUtc() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FILETIME_UNIX_EPOCH + static_cast<ULONGLONG>(ts.tv_sec) * kUnitsPerSecond +
         static_cast<ULONGLONG>(ts.tv_nsec) / 100;
}

ULONGLONG RealTicks() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000;
}

ULONGLONG NowUtc() {
  if (!g_seam.active.load(std::memory_order_acquire)) return RealUtc();
  std::lock_guard<std::mutex> guard(g_seam.lock);
  return g_seam.active ? g_seam.utc : RealUtc();
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil algorithm).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, long long* y, unsigned* m, unsigned* d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<long long>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

long long LibraryOffsetAt(long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  tm local;
  if (!localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;
}

// Offset of local time from UTC, in seconds, at the UTC instant given in Unix seconds.
// localtime_r takes the C library's time-zone lock, which every request thread would queue on:
// each thread keeps the offset of the last quarter hour it asked about when the offset is the
// same at both its ends (zones change it at whole quarter hours, at most once in one), together
// with the TZ text it holds for (the C library reads the zone again only at tzset, after a
// change of TZ).
long long LocalOffsetAt(long long unixSeconds) {
  constexpr long long kSlot = 15 * 60;
  struct Cache {
    long long slot = LLONG_MIN;
    long long offset = 0;
    bool hasTz = false;
    std::string tz;
  };
  thread_local Cache cache;
  const char* tz = getenv("TZ");
  long long slot = unixSeconds >= 0 ? unixSeconds / kSlot : (unixSeconds - kSlot + 1) / kSlot;
  if (slot == cache.slot && cache.hasTz == (tz != nullptr) && (!tz || cache.tz == tz))
    return cache.offset;
  long long first = LibraryOffsetAt(slot * kSlot);
  if (first != LibraryOffsetAt(slot * kSlot + kSlot - 1)) return LibraryOffsetAt(unixSeconds);
  cache.slot = slot;
  cache.offset = first;
  cache.hasTz = tz != nullptr;
  cache.tz = tz ? tz : "";
  return first;
}

}  // namespace

ULONGLONG FileTimeToU64(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME U64ToFileTime(ULONGLONG value) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(value);
  ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return ft;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  if (!ft || !st) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const ULONGLONG v = FileTimeToU64(*ft);
  if (v > kMaxFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const ULONGLONG totalMs = v / kUnitsPerMs;
  const long long days = static_cast<long long>(totalMs / 86400000ULL);
  const ULONGLONG msOfDay = totalMs % 86400000ULL;
  long long y;
  unsigned m, d;
  CivilFromDays(days - kDaysTo1970, &y, &m, &d);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st->wHour = static_cast<WORD>(msOfDay / 3600000);
  st->wMinute = static_cast<WORD>(msOfDay / 60000 % 60);
  st->wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
  st->wMilliseconds = static_cast<WORD>(msOfDay % 1000);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
      st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 ||
      st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const long long days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDaysTo1970;
  const ULONGLONG ms = static_cast<ULONGLONG>(days) * 86400000ULL + st->wHour * 3600000ULL +
                       st->wMinute * 60000ULL + st->wSecond * 1000ULL + st->wMilliseconds;
  *ft = U64ToFileTime(ms * kUnitsPerMs);
  return TRUE;
}

namespace {

// Moves a FILETIME by a number of seconds (local <-> UTC); FALSE when it leaves the range.
BOOL ShiftFileTime(const FILETIME* in, FILETIME* out, bool toLocal) {
  if (!in || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const long long v = static_cast<long long>(FileTimeToU64(*in));
  const long long seconds = (v - static_cast<long long>(FILETIME_UNIX_EPOCH)) /
                            static_cast<long long>(kUnitsPerSecond);
  long long offset = LocalOffsetAt(seconds);
  // From local time the offset depends on the instant we are looking for; a second step
  // settles it everywhere except inside a daylight-saving jump, where either side is fine.
  if (!toLocal) offset = -LocalOffsetAt(seconds - offset);
  const long long shifted = v + offset * static_cast<long long>(kUnitsPerSecond);
  if (shifted < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = U64ToFileTime(static_cast<ULONGLONG>(shifted));
  return TRUE;
}

}  // namespace

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
  return ShiftFileTime(utc, local, true);
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
  return ShiftFileTime(local, utc, false);
}

void GetSystemTimeAsFileTime(FILETIME* ft) { *ft = U64ToFileTime(NowUtc()); }

void GetSystemTime(SYSTEMTIME* st) {
  FILETIME ft = U64ToFileTime(NowUtc());
  FileTimeToSystemTime(&ft, st);
}

void GetLocalTime(SYSTEMTIME* st) {
  FILETIME utc = U64ToFileTime(NowUtc());
  FILETIME local;
  if (!FileTimeToLocalFileTime(&utc, &local)) local = utc;
  FileTimeToSystemTime(&local, st);
}

ULONGLONG GetTickCount64() {
  if (!g_seam.active.load(std::memory_order_acquire)) return RealTicks();
  std::lock_guard<std::mutex> guard(g_seam.lock);
  return g_seam.active ? g_seam.ticks : RealTicks();
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD ms) {
  bool frozen;
  {
    std::lock_guard<std::mutex> guard(g_seam.lock);
    frozen = g_seam.active;
    if (frozen) {
      g_seam.utc += static_cast<ULONGLONG>(ms) * kUnitsPerMs;
      g_seam.ticks += ms;
    }
  }
  if (frozen) {
    sched_yield();
    return;
  }
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int GetDateFormatText(const SYSTEMTIME& st, char* out, int size) {
  if (!out || size <= 0) return 0;
  const int n = snprintf(out, static_cast<size_t>(size), "%02u/%02u/%04u", st.wMonth, st.wDay,
                         st.wYear);
  if (n < 0 || n >= size) {
    out[0] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return n;
}

int GetTimeFormatText(const SYSTEMTIME& st, char* out, int size) {
  if (!out || size <= 0) return 0;
  const unsigned hour12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
  const int n = snprintf(out, static_cast<size_t>(size), "%02u:%02u:%02u %s", hour12, st.wMinute,
                         st.wSecond, st.wHour < 12 ? "AM" : "PM");
  if (n < 0 || n >= size) {
    out[0] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return n;
}

void TimeSeamFreeze(ULONGLONG utcFileTime) {
  std::lock_guard<std::mutex> guard(g_seam.lock);
  if (!g_seam.active) g_seam.ticks = RealTicks();
  g_seam.utc = utcFileTime;
  g_seam.active = true;
}

void TimeSeamAdvance(ULONGLONG milliseconds) {
  std::lock_guard<std::mutex> guard(g_seam.lock);
  if (!g_seam.active) return;
  g_seam.utc += milliseconds * kUnitsPerMs;
  g_seam.ticks += milliseconds;
}

void TimeSeamRelease() {
  std::lock_guard<std::mutex> guard(g_seam.lock);
  g_seam.active = false;
}

bool TimeSeamActive() {
  std::lock_guard<std::mutex> guard(g_seam.lock);
  return g_seam.active;
}
