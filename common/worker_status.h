// What both scanner workers do with their EngineStatus block: publish the inactive state
// with the signature date at start-up, the signature count, the start failure, the heartbeat, the shutdown request.
// A worker of instance 0 has no block: every call does nothing then.
#pragma once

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

bool WorkerShutdownRequested(const EngineStatus* block);

// Registry value "RefuseEncryptedArchives" (REG_DWORD, SOFTWARE\Orlenz\Vendrel), read once when a
// worker starts: nonzero makes its engine report encrypted zip and rar members as suspicious (the
// download is refused); absent or 0 scans them as clean, their members unread.
bool WorkerRefusesEncryptedArchives();
