/*
 * Checks the calendar conversions against known instants and the C library, local time across
 * zones and daylight-saving changes, the date and time texts, and the clock both frozen and real.
 * Instants are mostly compared as single 64-bit counts of 100 ns units. The time zone and the
 * clock seam belong to the whole process, so a case sets its zone before converting, and a test
 * that freezes time has to release it before the next one runs.
 */
#include "platform/time/systime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace {

// Fields are assigned by name because wDayOfWeek sits between month and day in the struct. It
// stays 0, which SystemTimeToFileTime does not look at. Nothing is validated, so impossible dates
// can be built too.
SYSTEMTIME Make(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
  SYSTEMTIME st{};
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  st.wMilliseconds = ms;
  return st;
}

// localtime_r need not look at TZ again by itself, so tzset makes the C library take up the new
// zone. The offset cache in LocalOffsetAt compares the TZ text and drops its entry when that
// changes.
void UseZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

struct KnownInstant {
  const char* why;
  SYSTEMTIME st;
  ULONGLONG fileTime;
  // Kept apart from st because Make leaves the weekday at 0; counted from 0 for Sunday, so
  // 1601-01-01, a Monday, is 1.
  WORD dayOfWeek;
};

TEST(TimeConversion, KnownInstantsBothWays) {
  // The Unix epoch lies 134774 days after 1601-01-01: times 86400 s and 10000000 units that is
  // 116444736000000000. Its weekday is (134774 + 1) % 7 = 4, a Thursday.
  const KnownInstant cases[] = {
      {"the FILETIME epoch", Make(1601, 1, 1), 0, 1},
      {"the Unix epoch", Make(1970, 1, 1), 116444736000000000ULL, 4},
      {"leap day of a year divisible by 400", Make(2000, 2, 29, 12, 0, 0), 125962992000000000ULL, 2},
      {"milliseconds survive", Make(2024, 12, 31, 23, 59, 59, 999), 133801631999990000ULL, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
    EXPECT_EQ(FileTimeToU64(ft), c.fileTime);
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wMinute, c.st.wMinute);
    EXPECT_EQ(back.wSecond, c.st.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
    EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek);
  }
}

// The extra 3601 s in the step shifts the hour each round and the weekday about every 24 rounds;
// steps of exactly 7 days would only ever meet Thursdays at midnight.
TEST(TimeConversion, AgreesWithTheCLibraryOverManyDays) {
  // Walks 1970..2100 in steps of 7 days + 1 h + 1 s to cover month ends and leap years.
  for (long long t = 0; t < 4102444800LL; t += 7 * 86400 + 3601) {
    time_t tt = static_cast<time_t>(t);
    tm g;
    gmtime_r(&tt, &g);
    FILETIME ft = U64ToFileTime(FILETIME_UNIX_EPOCH + static_cast<ULONGLONG>(t) * 10000000ULL);
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    ASSERT_EQ(st.wYear, g.tm_year + 1900) << t;
    ASSERT_EQ(st.wMonth, g.tm_mon + 1) << t;
    ASSERT_EQ(st.wDay, g.tm_mday) << t;
    ASSERT_EQ(st.wDayOfWeek, g.tm_wday) << t;
    ASSERT_EQ(st.wHour, g.tm_hour) << t;
    FILETIME back;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
    // The way back is exact because the instants are whole seconds; anything finer than a
    // millisecond would be cut off.
    ASSERT_EQ(FileTimeToU64(back), FileTimeToU64(ft));
  }
}

TEST(TimeConversion, RejectsInvalidInput) {
  const SYSTEMTIME bad[] = {Make(1600, 12, 31), Make(2023, 2, 29), Make(2024, 13, 1),
                            Make(2024, 4, 31),  Make(2024, 1, 0),  Make(2024, 1, 1, 24),
                            Make(2024, 1, 1, 0, 60), Make(2024, 1, 1, 0, 0, 0, 1000)};
  for (const auto& st : bad) {
    FILETIME ft;
    // Cleared each round so that the error left by the previous date cannot pass for this one's.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The smallest value with the top bit set, one above the largest that is accepted.
  FILETIME top = U64ToFileTime(0x8000000000000000ULL);
  SYSTEMTIME st;
  EXPECT_FALSE(FileTimeToSystemTime(&top, &st));
}

TEST(TimeConversion, LocalTimeFollowsTheZoneAndItsDaylightSaving) {
  struct Case {
    const char* why;
    const char* zone;
    SYSTEMTIME utc;
    // In a POSIX zone text the number counts hours west of UTC, and M3.2.0 is the second Sunday in
    // March, at 02:00 unless a time follows. EST5EDT thus changes at 07:00 UTC. AAA3BBB changes at
    // 02:07, which is 05:07 UTC: the two ends of that quarter hour have different offsets, so
    // LocalOffsetAt has to ask the library for the exact second.
    SYSTEMTIME local;
  } cases[] = {
      {"winter: five hours behind", "EST5EDT,M3.2.0,M11.1.0", Make(2024, 1, 15, 12, 0, 0),
       Make(2024, 1, 15, 7, 0, 0)},
      {"summer: four hours behind", "EST5EDT,M3.2.0,M11.1.0", Make(2024, 7, 15, 12, 0, 0),
       Make(2024, 7, 15, 8, 0, 0)},
      {"crossing midnight backwards", "EST5EDT,M3.2.0,M11.1.0", Make(2024, 3, 1, 2, 30, 0),
       Make(2024, 2, 29, 21, 30, 0)},
      {"the last second before the spring change", "EST5EDT,M3.2.0,M11.1.0",
       Make(2024, 3, 10, 6, 59, 59), Make(2024, 3, 10, 1, 59, 59)},
      {"the spring change", "EST5EDT,M3.2.0,M11.1.0", Make(2024, 3, 10, 7, 0, 0),
       Make(2024, 3, 10, 3, 0, 0)},
      {"another zone for the same instant", "UTC0", Make(2024, 3, 10, 7, 0, 0),
       Make(2024, 3, 10, 7, 0, 0)},
      {"a change inside a quarter hour: before", "AAA3BBB,M3.2.0/2:07,M11.1.0",
       Make(2024, 3, 10, 5, 6, 59), Make(2024, 3, 10, 2, 6, 59)},
      {"a change inside a quarter hour: after", "AAA3BBB,M3.2.0/2:07,M11.1.0",
       Make(2024, 3, 10, 5, 7, 0), Make(2024, 3, 10, 3, 7, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    UseZone(c.zone);
    FILETIME utc, local, expected, back;
    ASSERT_TRUE(SystemTimeToFileTime(&c.utc, &utc));
    ASSERT_TRUE(SystemTimeToFileTime(&c.local, &expected));
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    EXPECT_EQ(FileTimeToU64(local), FileTimeToU64(expected));
    // The way back needs two steps. For 03:00 local after the spring change, reading it as UTC
    // gives -5 h and a guess of 08:00 UTC; the offset there is -4 h, which leads to the right
    // 07:00 UTC.
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(FileTimeToU64(back), FileTimeToU64(utc));
  }
}

TEST(TimeFormat, DateAndTimeTexts) {
  struct Case {
    SYSTEMTIME st;
    const char* date;
    const char* time;
  } cases[] = {
      {Make(2024, 3, 7, 0, 5, 9), "03/07/2024", "12:05:09 AM"},
      {Make(1999, 12, 31, 12, 0, 0), "12/31/1999", "12:00:00 PM"},
      {Make(2024, 11, 2, 23, 59, 58), "11/02/2024", "11:59:58 PM"},
  };
  for (const auto& c : cases) {
    char date[80], time[80];
    EXPECT_EQ(GetDateFormatText(c.st, date, sizeof date), static_cast<int>(strlen(c.date)));
    EXPECT_STREQ(date, c.date);
    EXPECT_EQ(GetTimeFormatText(c.st, time, sizeof time), static_cast<int>(strlen(c.time)));
    EXPECT_STREQ(time, c.time);
  }
  char small[10];  // "03/07/2024" needs 11 with the terminator
  EXPECT_EQ(GetDateFormatText(Make(2024, 3, 7), small, sizeof small), 0);
  // A text that does not fit is dropped entirely, not cut short.
  EXPECT_STREQ(small, "");
}

TEST(TimeSeam, FreezeAdvanceSleepRelease) {
  // One millisecond before a new year, so that the advance carries into every calendar field.
  const ULONGLONG start = 129067775999990000ULL;  // 2009-12-31 23:59:59.999
  TimeSeamFreeze(start);
  ASSERT_TRUE(TimeSeamActive());
  // Freezing sets the wall clock but starts the ticks from their real value, so only differences
  // from this reading can be predicted.
  const ULONGLONG tick0 = GetTickCount64();
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  EXPECT_EQ(FileTimeToU64(ft), start);

  TimeSeamAdvance(1500);
  Sleep(60000);  // returns at once, one minute later
  GetSystemTimeAsFileTime(&ft);
  // 1500 ms from the advance and 60000 ms from the sleep make 61500 ms, at 10000 units each.
  EXPECT_EQ(FileTimeToU64(ft), start + 61500ULL * 10000);
  EXPECT_EQ(GetTickCount64(), tick0 + 61500);
  EXPECT_EQ(GetTickCount(), static_cast<DWORD>(tick0 + 61500));

  SYSTEMTIME st;
  // 23:59:59.999 plus 61.5 s is 00:01:01.499 on the next day.
  GetSystemTime(&st);  // + 61.5 s
  EXPECT_EQ(st.wYear, 2010);
  EXPECT_EQ(st.wMinute, 1);
  EXPECT_EQ(st.wSecond, 1);
  EXPECT_EQ(st.wMilliseconds, 499);

  TimeSeamRelease();
  EXPECT_FALSE(TimeSeamActive());
  GetSystemTimeAsFileTime(&ft);
  // Ten years after the frozen instant, a point that the real clock has long passed.
  EXPECT_GT(FileTimeToU64(ft), start + 10ULL * 365 * 86400 * 10000000);  // real clock again
}

TEST(TimeSeam, ConcurrentSleepersAdvanceByTheirSum) {
  // Frozen at 0, the clock itself shows the total time slept.
  TimeSeamFreeze(0);
  const ULONGLONG tick0 = GetTickCount64();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] {
      for (int k = 0; k < 1000; ++k) Sleep(3);
    });
  for (auto& t : threads) t.join();
  // Every Sleep adds its time under the seam's lock, so 8 threads with 1000 sleeps of 3 ms give
  // exactly 24000 ms; a lost update would make the sum smaller.
  EXPECT_EQ(GetTickCount64() - tick0, 8u * 1000 * 3);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  EXPECT_EQ(FileTimeToU64(ft), 8ULL * 1000 * 3 * 10000);
  TimeSeamRelease();
}

TEST(TimeClock, RealTicksMoveForwardAcrossASleep) {
  const ULONGLONG a = GetTickCount64();
  Sleep(20);
  // Only a lower bound can be checked, since a real sleep may last longer than asked.
  EXPECT_GE(GetTickCount64(), a + 20);
}

}  // namespace
