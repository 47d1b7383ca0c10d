/*
 * Keeps a worker's shared status block up to date and decides when the worker should end. Start-up
 * publishes the inactive state and begins the service watch; the main loop then calls the
 * heartbeat and the watch in each pass and asks whether to shut down. The block may be null, while
 * the watch works from the channel and needs no block.
 */
#include "common/worker_status.h"

#include <unistd.h>

#include <cstdio>

#include "common/version_file.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"

FILETIME WorkerPublishInactive(EngineStatus* block, ChannelEngine engine,
                               const char* engineFolder, const ChannelLog* log) {
  char path[512];
  // The two parts are joined without a separator, so the folder must bring its own trailing slash
  // unless the file name starts with one.
  snprintf(path, sizeof path, "%s%s", engineFolder, VersionFileName(engine));
  FILETIME date = {0, 0};
  // The result can be ignored: on failure date is zero, which is then published as the signature
  // date.
  ReadVersionFile(path, &date);
  if (block) {
    CopyText(block->StatusText, "Inactive.");
    ChannelStore(block->Alive, 0);
    ChannelStore(block->ShutdownRequest, 0);
    block->FailureCount = 0;
    ChannelStore(block->SignatureCount, 0u);
    block->Pid = static_cast<uint32_t>(getpid());
    block->SignatureDate = date;
  }
  if (ChannelVerbose(log)) {
    SYSTEMTIME st = {};
    FileTimeToSystemTime(&date, &st);
    ChannelLogf(log, CHANNEL_LOG_INFO,
                " Version of AvScan to be loaded ...%04d-%02d-%02d-%02d:%02d:%02d", st.wYear,
                st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
  }
  return date;
}

int WorkerStartFailure(EngineStatus* block, const char* reason) {
  if (block) {
    CopyText(block->StatusText, reason);
    block->FailureCount = 1;
    ChannelStore(block->Alive, 0);
  }
  return WORKER_EXIT_ENGINE_FAILED;
}

void WorkerHeartbeat(EngineStatus* block) {
  if (!block) return;
  int32_t alive = ChannelLoad(block->Alive) + 1;
  // 999 goes to 1000 and 1000 goes back to 1. Skipping 0 keeps a beating worker distinct from the
  // 0 published for an inactive or failed one.
  ChannelStore(block->Alive, alive > 1000 ? 1 : alive);
}

void WorkerWatchServiceStart(WorkerServiceWatch* watch, const ControlChannel* channel) {
  watch->watching = ChannelServiceRunning(channel);
  watch->lostSince = 0;
  watch->orphaned = false;
}

void WorkerWatchService(WorkerServiceWatch* watch, const ControlChannel* channel,
                        const ChannelLog* log) {
  // Once set, orphaned stays set: a service that appears after the grace does not call the
  // shutdown off.
  if (!watch->watching || watch->orphaned) return;
  if (ChannelServiceRunning(channel)) {
    if (watch->lostSince != 0)
      ChannelLogf(log, CHANNEL_LOG_INFO, "Service PID:%u runs this worker now.",
                  static_cast<unsigned>(ChannelLoad(channel->ServicePid)));
    watch->lostSince = 0;
    return;
  }
  const ULONGLONG now = GetTickCount64();
  if (watch->lostSince == 0) {
    // 0 means "not lost", so a tick count of 0 is stored as 1. The grace runs from this first pass
    // without a service: lost at tick 10,000, the worker is orphaned in the first pass at 15,000
    // or later.
    watch->lostSince = now ? now : 1;
    ChannelLogf(log, CHANNEL_LOG_ERROR,
                "Service PID:%u is gone; ending unless a new service takes over within %u ms.",
                static_cast<unsigned>(ChannelLoad(channel->ServicePid)),
                static_cast<unsigned>(WORKER_ORPHAN_GRACE_MS));
  } else if (now - watch->lostSince >= WORKER_ORPHAN_GRACE_MS) {
    ChannelLogText(log, CHANNEL_LOG_ERROR, "No service took over; ending.");
    watch->orphaned = true;
  }
}

bool WorkerShutdownRequested(const EngineStatus* block, const WorkerServiceWatch* watch) {
  // Either reason is enough, and either pointer may be null; a worker without a block can still
  // end through its watch.
  return (block && ChannelLoad(block->ShutdownRequest) != 0) || (watch && watch->orphaned);
}

void WorkerPublishSignatureCount(EngineStatus* block, uint32_t count) {
  if (block) ChannelStore(block->SignatureCount, count);
}

bool WorkerRefusesEncryptedArchives() {
  DWORD value = 0;
  return RegReadDword("Software\\Orlenz\\Vendrel", "RefuseEncryptedArchives", &value) && value != 0;
}
