// The library's process-wide engine: one compiled libclamav engine, a fixed number of scanner
// threads, a bounded queue of requests and a queue of finished answers that callers wait on.
#pragma once

#include <climits>

#include "engines/kavssdi/kavssdi.h"

// Loads the databases of folder and starts scanners threads (1..KAV_MAX_SCANNERS); with
// refuseEncrypted every scan reports encrypted archive members.
LONG StartScanPool(const char* folder, DWORD scanners, bool refuseEncrypted);
// Stops the scanners (running scans end early, queued requests are dropped) and frees the engine.
// KAV_S_OK also when nothing runs.
LONG StopScanPool();
// Queues path for scanning. KAV_E_QUEUE_FULL when KAV_QUEUE_LENGTH requests are between
// SubmitScan and the TakeAnswer that delivers them.
LONG SubmitScan(const char* path, DWORD requestId);
// Waits up to waitMs (0xFFFFFFFF: no limit) for one finished answer; KAV_E_NO_ANSWER when none
// came in time or the engine stopped meanwhile (requestId and detail then read 0).
LONG TakeAnswer(DWORD waitMs, DWORD* requestId, DWORD* detail, KavScanAnswer* answer);

struct ScanPoolInfo {
  DWORD Signatures;
  DWORD Scanners;
  DWORD QueueLength;
  char DatabaseFolder[PATH_MAX];
  char TempFolder[PATH_MAX];
};
// KAV_E_UNEXPECTED when the engine is not started.
LONG QueryScanPool(ScanPoolInfo* info);
