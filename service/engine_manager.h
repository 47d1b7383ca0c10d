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
// A worker that dies before it ever came alive is started again after this many passes, then
// after twice as many each further time, up to KILL_AFTER_PASSES.
constexpr int RESTART_FIRST_WAIT_PASSES = 24;

// "<folder>/QvxAvScan" or "<folder>/QvxAvKScan".
void WorkerPath(char (&out)[SERVICE_PATH_WIDTH], const char* folder, ChannelEngine engine);
// "\"<folder>/QvxAvKScan\" Av1" ...: the worker's command line for an instance.
void WorkerCommandLine(char (&out)[SERVICE_PATH_WIDTH + 16], const char* folder,
                       ChannelEngine engine, int instance);

// The first process whose executable path begins with path (letters compared without
// case), other than spare1 and spare2, or 0.
DWORD FindWorkerProcess(const char* path, DWORD spare1 = 0, DWORD spare2 = 0);
bool IsWorkerProcess(const char* path, DWORD pid);
// Ends pid, but only while it is still a process of that executable.
void KillWorkerProcess(ServiceState* s, const char* path, DWORD pid);
// Starts a worker in the product folder; 0 or the system error number, its pid in *pid.
DWORD StartWorker(ServiceState* s, const char* commandLine, DWORD* pid = nullptr);
// Up to 12 times, while a process of path other than the workers taken over (spare1, spare2)
// runs: log text and end it.
void StopLeftoverWorkers(ServiceState* s, const char* path, const char* text, DWORD spare1 = 0,
                         DWORD spare2 = 0);
// Av1, Av2, AvK1, AvK2 in this order, each start logged; an instance whose worker was taken
// over (already watched) is left as it is.
void StartAllWorkers(ServiceState* s);
// Starts an instance's worker with its command line (into commandLine) and watches it from
// then on; 0 or the system error number.
DWORD StartEngineInstance(ServiceState* s, ChannelEngine engine, int instance,
                          char (&commandLine)[SERVICE_PATH_WIDTH + 16]);
// Clears an instance's Alive, ShutdownRequest, FailureCount, SignatureDate and SignatureCount, as
// before every start of it but the first, starts it and gives the engine its start grace.
DWORD RestartEngineInstance(ServiceState* s, ChannelEngine engine, int instance,
                            char (&commandLine)[SERVICE_PATH_WIDTH + 16]);

// One pass of the manager for one engine.
void ManageEngine(ServiceState* s, ChannelEngine engine);
