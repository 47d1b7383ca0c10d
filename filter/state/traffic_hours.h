// The gateway's traffic of the last 24 hours, hour by hour: finished requests, their response
// bytes and the refusals, for the start page's charts. The monitoring stores count by site and
// user over the monitoring period, and their timelines are times of day (a reset empties them,
// and yesterday's 14:00 shares a slot with today's): neither says what the last 24 hours held.
//
// A ring of 24 hours, each stamped with the UTC hour it counts; an hour whose stamp is not the
// one asked for counts as empty, so hours without traffic need no clearing. It lives in the
// plug-in's process and starts empty with it (a restart forgets the last day's counts; the
// refusals themselves stay in the blocked-request log's day files).
#pragma once

#include <cstddef>
#include <mutex>

#include "platform/base/wintypes.h"
#include "platform/time/systime.h"

constexpr DWORD TRAFFIC_HOURS = 24;
constexpr ULONGLONG FILETIME_HOUR = 36000000000ULL;  // 100 ns units in an hour

#pragma pack(push, 1)
struct TrafficHour {
  ULONGLONG hour;      // UTC hours since 1601 (a FILETIME divided by FILETIME_HOUR); 0 unused
  ULONGLONG requests;  // finished requests booked in this hour
  ULONGLONG bytes;     // their response body bytes from the servers
  ULONGLONG refusals;  // requests refused in this hour (findings, rated sites, outages)
};
struct TrafficHours {
  TrafficHour hours[TRAFFIC_HOURS];  // hour h at h % 24
};
#pragma pack(pop)
static_assert(offsetof(TrafficHour, hour) == 0);
static_assert(offsetof(TrafficHour, requests) == 8);
static_assert(offsetof(TrafficHour, bytes) == 16);
static_assert(offsetof(TrafficHour, refusals) == 24);
static_assert(sizeof(TrafficHour) == 32);
static_assert(sizeof(TrafficHours) == 768);

struct HourlyTraffic {
  std::mutex lock;
  TrafficHours data{};
};

// The UTC hour of now (the time seam's clock in tests).
ULONGLONG CurrentTrafficHour();
// A finished request of bytes response bytes, in the current hour.
void CountTrafficRequest(HourlyTraffic* traffic, ULONGLONG bytes);
// A refusal, in the current hour.
void CountTrafficRefusal(HourlyTraffic* traffic);
// The 24 hours that end with the hour now (out[23]), oldest first; each stamped with its hour,
// with zero counts where nothing was booked.
void LastDayByHour(HourlyTraffic* traffic, ULONGLONG now, TrafficHour (&out)[TRAFFIC_HOURS]);
