// What both scanner workers do with their EngineStatus block: publish the inactive state
// with the signature date at start-up, the signature count, the start failure, the heartbeat, the shutdown request.
// A worker of instance 0 has no block: every call does nothing then.
#pragma once

#include <atomic>

#include "common/channel_log.h"
#include "common/control_channel.h"

constexpr int WORKER_EXIT_SHUTDOWN = 74;
constexpr int WORKER_EXIT_ENGINE_FAILED = 424344;

// StatusText "Inactive.", Alive, ShutdownRequest, FailureCount and SignatureCount 0, Pid,
// and SignatureDate from the engine's version file in engineFolder (0 when it is missing or
// malformed); logs " Version of AvScan to be loaded ..." when log is verbose. Returns the
// date, also without a block.
FILETIME WorkerPublishInactive(EngineStatus* block, ChannelEngine engine,
                               const char* engineFolder, const ChannelLog* log);

// The reason into StatusText, Alive 0, FailureCount 1. Returns WORKER_EXIT_ENGINE_FAILED.
int WorkerStartFailure(EngineStatus* block, const char* reason);

// The number of signatures (rules) the engine loaded, once it has loaded its set.
void WorkerPublishSignatureCount(EngineStatus* block, uint32_t count);

// Alive goes up by 1, back to 1 past 1,000.
void WorkerHeartbeat(EngineStatus* block);

// A worker ends when the service that runs it is gone (killed outright, it could not ask), unless
// a new service names itself in the channel within this time and takes the worker over.
constexpr DWORD WORKER_ORPHAN_GRACE_MS = 5000;

// How a worker follows its service through the channel.
struct WorkerServiceWatch {
  bool watching = false;      // a live service was named when the worker started
  ULONGLONG lostSince = 0;    // tick at which no live service was named, 0 while one is
  std::atomic<bool> orphaned{false};  // the grace ran out: the worker ends as if asked to
};

// At start-up: a worker started while no live service is named (by hand, by a test playing
// the filter) never ends for want of one.
void WorkerWatchServiceStart(WorkerServiceWatch* watch, const ControlChannel* channel);
// Once per pass of the worker's main loop: counts the time without a live service, logs when
// it begins and when it runs out.
void WorkerWatchService(WorkerServiceWatch* watch, const ControlChannel* channel,
                        const ChannelLog* log);

// The service's ShutdownRequest, or the service gone for longer than the grace.
bool WorkerShutdownRequested(const EngineStatus* block, const WorkerServiceWatch* watch);

// Registry value "RefuseEncryptedArchives" (REG_DWORD, SOFTWARE\Orlenz\Vendrel), read once when a
// worker starts: nonzero makes its engine report encrypted zip and rar members as suspicious (the
// download is refused); absent or 0 scans them as clean, their members unread.
bool WorkerRefusesEncryptedArchives();
