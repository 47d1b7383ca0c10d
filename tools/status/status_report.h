// What vendrel-status prints: the engine slots as the control channel shows them, with the
// state of each instance's worker process.
#pragma once

#include <cstdio>

#include "common/control_channel.h"

// How an instance's worker stands, from its block and its process.
enum class WorkerState {
  Serving,   // alive and its process runs
  Dead,      // its block says alive, but its process has ended (killed or crashed)
  Changing,  // not alive yet or any more, its process still runs (starting or stopping)
  Stopped,   // not alive, no process
};
const char* WorkerStateText(WorkerState state);
WorkerState InstanceState(const EngineStatus& block);

// Both engine slots, Kaspersky first.
void PrintEngines(FILE* out, const ControlChannel* channel);
// The engine's active instance serves.
bool EngineServing(const ControlChannel* channel, ChannelEngine engine);
// The active Kaspersky instance serves.
bool KasperskyServing(const ControlChannel* channel);
