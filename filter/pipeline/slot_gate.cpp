#include "filter/pipeline/slot_gate.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/control_channel.h"
#include "platform/time/systime.h"

namespace {

// Slices of a wait while the time seam drives the tick clock.
constexpr DWORD kSeamSliceMs = 2;

struct GateWaiter {
  std::condition_variable wake;
  bool granted = false;
  GateWaiter* next = nullptr;
};

struct SlotGate {
  std::mutex lock;
  int inside = 0;
  GateWaiter* first = nullptr;  // the queue, oldest first
  GateWaiter* last = nullptr;
};

// Never destroyed: request threads may still leave while the library unloads.
SlotGate& Gate() {
  static SlotGate* gate = new SlotGate;
  return *gate;
}

void Unqueue(SlotGate& g, GateWaiter* w) {
  GateWaiter* before = nullptr;
  for (GateWaiter* p = g.first; p != nullptr; before = p, p = p->next) {
    if (p != w) continue;
    (before ? before->next : g.first) = p->next;
    if (g.last == p) g.last = before;
    return;
  }
}

}  // namespace

bool EnterSlotGate(ULONGLONG deadline) {
  SlotGate& g = Gate();
  std::unique_lock<std::mutex> hold(g.lock);
  if (g.first == nullptr && g.inside < SCAN_SLOTS) {
    ++g.inside;
    return true;
  }
  GateWaiter me;
  (g.last ? g.last->next : g.first) = &me;
  g.last = &me;
  for (;;) {
    if (me.granted) return true;  // the place was handed over, also at the deadline
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) {
      Unqueue(g, &me);
      return false;
    }
    const ULONGLONG left = deadline - now;
    me.wake.wait_for(hold, std::chrono::milliseconds(TimeSeamActive() ? kSeamSliceMs : left));
  }
}

void LeaveSlotGate() {
  SlotGate& g = Gate();
  std::lock_guard<std::mutex> hold(g.lock);
  GateWaiter* next = g.first;
  if (next == nullptr) {
    --g.inside;
    return;
  }
  g.first = next->next;
  if (g.last == next) g.last = nullptr;
  next->granted = true;  // the place goes over as it is: inside stays
  next->wake.notify_one();
}
