#include "common/worker_status.h"

#include <unistd.h>

#include <cstdio>

#include "common/version_file.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"

FILETIME WorkerPublishInactive(EngineStatus* block, ChannelEngine engine,
                               const char* engineFolder, const ChannelLog* log) {
  char path[512];
  snprintf(path, sizeof path, "%s%s", engineFolder, VersionFileName(engine));
  FILETIME date = {0, 0};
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
  ChannelStore(block->Alive, alive > 1000 ? 1 : alive);
}

void WorkerPublishSignatureCount(EngineStatus* block, uint32_t count) {
  if (block) ChannelStore(block->SignatureCount, count);
}

bool WorkerShutdownRequested(const EngineStatus* block) {
  return block && ChannelLoad(block->ShutdownRequest) != 0;
}

bool WorkerRefusesEncryptedArchives() {
  DWORD value = 0;
  return RegReadDword("Software\\Orlenz\\Vendrel", "RefuseEncryptedArchives", &value) && value != 0;
}
