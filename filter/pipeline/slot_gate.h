// The request threads of this process that wait for a scan slot at the same time: at most one
// per slot waits in the kernel-object layer, the rest queue here in arrival order. A release
// of a slot mutex there wakes every thread waiting on it, so a crowd of waiters would pay that
// wake-up and the shared table's lock many times over for every slot that came free.
#pragma once

#include "platform/base/wintypes.h"

// Waits for a place until the tick clock reaches deadline; false when none came in time.
bool EnterSlotGate(ULONGLONG deadline);
// Gives the place to the longest waiter, or frees it.
void LeaveSlotGate();
