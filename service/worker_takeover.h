// A service that starts while workers of its installation still serve (the one before it was
// killed outright) takes them over instead of ending them, so scanning goes on without a gap.
// They are not its children: it watches them by their pids through /proc, as it watches the
// workers it starts.
#pragma once

#include "service/service_state.h"

// How long a worker's heartbeat is watched for a move before it counts as serving: the
// Kaspersky worker beats four times a second, the BitDefender worker once a second.
constexpr DWORD TAKEOVER_LOOK_MS = 3000;

// The workers found serving, by engine and instance (0: none).
struct ServingWorkers {
  DWORD Pid[2][3];
};

// The instances whose worker serves: the process its block names runs this product folder's
// worker executable, its engine started, it is alive and not asked to stop, and its heartbeat
// moves within TAKEOVER_LOOK_MS.
void FindServingWorkers(ServiceState* s, ServingWorkers* out);

// The service's start state from them: a serving worker's block is kept and the worker watched
// from now on; every other block is cleared. An engine's active instance stays when its worker
// was taken over (it passed the test files when it became active), else it becomes 0.
void TakeOverWorkers(ServiceState* s, const ServingWorkers& serving);
