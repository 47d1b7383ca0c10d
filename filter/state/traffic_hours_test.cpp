// The last 24 hours by hour, on the time seam's clock: what each hour counts, that an hour a
// day old no longer shows, and that the ring's slots are taken over by the newer hour.
#include "filter/state/traffic_hours.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr ULONGLONG kStart = 134000000000000000ULL;  // a UTC time in 2025

class TrafficHoursTest : public ::testing::Test {
 protected:
  void SetUp() override { TimeSeamFreeze(kStart); }
  void TearDown() override { TimeSeamRelease(); }
  void After(ULONGLONG hours) { TimeSeamAdvance(hours * 3600 * 1000); }
  std::unique_ptr<HourlyTraffic> traffic_ = std::make_unique<HourlyTraffic>();
};

TEST_F(TrafficHoursTest, EachHourCountsItsOwnAndADayOldHourIsGone) {
  const ULONGLONG first = CurrentTrafficHour();
  EXPECT_EQ(first, kStart / FILETIME_HOUR);
  CountTrafficRequest(traffic_.get(), 1000);
  CountTrafficRequest(traffic_.get(), 500);
  CountTrafficRefusal(traffic_.get());
  After(2);  // an hour without traffic lies between
  CountTrafficRequest(traffic_.get(), 7);

  TrafficHour day[TRAFFIC_HOURS];
  LastDayByHour(traffic_.get(), CurrentTrafficHour(), day);
  const struct {
    int index;
    ULONGLONG requests, bytes, refusals;
    const char* why;
  } cases[] = {
      {23, 1, 7, 0, "the current hour is the last"},
      {22, 0, 0, 0, "an hour without traffic is empty"},
      {21, 2, 1500, 1, "two hours ago, with its refusal"},
      {0, 0, 0, 0, "the oldest hour shown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(day[c.index].hour, first + 2 - 23 + c.index);
    EXPECT_EQ(day[c.index].requests, c.requests);
    EXPECT_EQ(day[c.index].bytes, c.bytes);
    EXPECT_EQ(day[c.index].refusals, c.refusals);
  }

  // 24 hours after the first hour its slot is the current hour's: the old counts do not show,
  // neither as the oldest hour nor mixed into the new one.
  After(22);
  LastDayByHour(traffic_.get(), CurrentTrafficHour(), day);
  EXPECT_EQ(day[0].hour, first + 1);
  for (const TrafficHour& h : day) EXPECT_EQ(h.requests + h.refusals, h.hour == first + 2 ? 1u : 0u);
  CountTrafficRefusal(traffic_.get());
  LastDayByHour(traffic_.get(), CurrentTrafficHour(), day);
  EXPECT_EQ(day[23].hour, first + 24);
  EXPECT_EQ(day[23].requests, 0u) << "the day-old counts were dropped";
  EXPECT_EQ(day[23].refusals, 1u);
}

}  // namespace
