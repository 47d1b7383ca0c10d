// The ring of the last 24 hours' traffic.
#include "filter/state/traffic_hours.h"

namespace {

// The slot of the hour, emptied first when it still holds an older hour.
TrafficHour* SlotOf(HourlyTraffic* traffic, ULONGLONG hour) {
  // Hours that lie 24 apart share a slot: 25 and 49 both land in slot 1.
  TrafficHour* slot = &traffic->data.hours[hour % TRAFFIC_HOURS];
  if (slot->hour != hour) *slot = TrafficHour{hour, 0, 0, 0};
  return slot;
}

}  // namespace

ULONGLONG CurrentTrafficHour() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return FileTimeToU64(now) / FILETIME_HOUR;
}

void CountTrafficRequest(HourlyTraffic* traffic, ULONGLONG bytes) {
  const ULONGLONG hour = CurrentTrafficHour();
  // SlotOf may empty the slot, so one lock covers that and both additions.
  std::lock_guard<std::mutex> hold(traffic->lock);
  TrafficHour* slot = SlotOf(traffic, hour);
  ++slot->requests;
  slot->bytes += bytes;
}

void CountTrafficRefusal(HourlyTraffic* traffic) {
  const ULONGLONG hour = CurrentTrafficHour();
  std::lock_guard<std::mutex> hold(traffic->lock);
  ++SlotOf(traffic, hour)->refusals;
}

void LastDayByHour(HourlyTraffic* traffic, ULONGLONG now, TrafficHour (&out)[TRAFFIC_HOURS]) {
  std::lock_guard<std::mutex> hold(traffic->lock);
  for (DWORD i = 0; i < TRAFFIC_HOURS; ++i) {
    // With now at 100, i = 0 gives hour 77 in slot 5, and i = 23 gives hour 100 in slot 4.
    const ULONGLONG hour = now + 1 + i - TRAFFIC_HOURS;
    const TrafficHour& slot = traffic->data.hours[hour % TRAFFIC_HOURS];
    // An outdated slot is only reported as zero; it stays in the ring until a newer count takes it
    // over.
    out[i] = slot.hour == hour ? slot : TrafficHour{hour, 0, 0, 0};
  }
}
