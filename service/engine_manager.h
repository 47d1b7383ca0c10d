// The scanner engine manager: starts the worker processes, watches them through their
// EngineStatus blocks, chooses the active instance of each engine, switches to a freshly
// updated one, retires the other and kills it when it does not stop.
#pragma once

#include "service/service_state.h"

constexpr int SWITCH_HOLD_PASSES = 42;
constexpr int RETIRE_DELAY_PASSES = 42;
constexpr int KILL_AFTER_PASSES = 2520;
constexpr DWORD SWITCH_CHECK_MS = 12000;
constexpr int LEFTOVER_KILLS = 12;

// "<folder>/QvxAvScan" or "<folder>/QvxAvKScan".
void WorkerPath(char (&out)[SERVICE_PATH_WIDTH], const char* folder, ChannelEngine engine);
// "\"<folder>/QvxAvKScan\" Av1" ...: the worker's command line for an instance.
void WorkerCommandLine(char (&out)[SERVICE_PATH_WIDTH + 16], const char* folder,
                       ChannelEngine engine, int instance);

// The first process whose executable path begins with path (letters compared without
// case), or 0.
DWORD FindWorkerProcess(const char* path);
bool IsWorkerProcess(const char* path, DWORD pid);
// Ends pid, but only while it is still a process of that executable.
void KillWorkerProcess(ServiceState* s, const char* path, DWORD pid);
// Starts a worker in the product folder; 0 or the system error number.
DWORD StartWorker(ServiceState* s, const char* commandLine);
// Up to 12 times, while a process of path runs: log text and end it.
void StopLeftoverWorkers(ServiceState* s, const char* path, const char* text);
// Av1, Av2, AvK1, AvK2 in this order, each start logged.
void StartAllWorkers(ServiceState* s);

// One pass of the manager for one engine.
void ManageEngine(ServiceState* s, ChannelEngine engine);
