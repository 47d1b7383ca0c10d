// The exported entry points. Each one checks its arguments, calls the engine and turns anything
// unexpected into a result code: nothing thrown ever reaches the host.
#include "engines/kavssdi/kavssdi.h"

#include <cstring>
#include <new>

#include "engines/kavssdi/clam_engine.h"
#include "engines/kavssdi/scan_pool.h"
#include "platform/base/text.h"


namespace {

template <class Body>
LONG Guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return KAV_E_OUTOFMEMORY;
  } catch (...) {
    return KAV_E_FAIL;
  }
}

// Copies a folder text into the caller's buffer; length receives its length without the NUL,
// or the size needed (with the NUL) when the buffer is too small.
LONG CopyFolder(const char* folder, DWORD size, char* buffer, LONG* length) {
  if (!buffer) return KAV_E_POINTER;
  size_t n = strlen(folder);
  if (n + 1 > size) {
    if (length) *length = static_cast<LONG>(n + 1);
    return KAV_E_INSUFFICIENT_BUFFER;
  }
  CopyText(buffer, size, folder);
  if (length) *length = static_cast<LONG>(n);
  return KAV_S_OK;
}

LONG QueryDword(DWORD* out, DWORD ScanPoolInfo::*field) {
  if (!out) return KAV_E_POINTER;
  ScanPoolInfo info;
  LONG result = QueryScanPool(&info);
  if (result == KAV_S_OK) *out = info.*field;
  return result;
}

LONG QueryFolder(DWORD size, char* buffer, LONG* length, char (ScanPoolInfo::*field)[PATH_MAX]) {
  if (!buffer) return KAV_E_POINTER;
  ScanPoolInfo info;
  LONG result = QueryScanPool(&info);
  if (result != KAV_S_OK) return result;
  return CopyFolder(info.*field, size, buffer, length);
}

}  // namespace

extern "C" {

LONG kavssdif05(void* object, const char* databaseFolder, DWORD scanners, DWORD options) {
  (void)object;
  return Guarded([&] {
    return StartScanPool(databaseFolder, scanners, (options & KAV_INIT_REFUSE_ENCRYPTED) != 0);
  });
}

LONG kavssdif06(void) {
  return Guarded([] { return StopScanPool(); });
}

LONG kavssdif07(DWORD* version) {
  if (!version) return KAV_E_POINTER;
  *version = ClamVersionWord();
  return KAV_S_OK;
}

LONG kavssdif08(DWORD* signatures) {
  return Guarded([&] { return QueryDword(signatures, &ScanPoolInfo::Signatures); });
}

LONG kavssdif11(const char* path, const KavScanOptions* options, DWORD requestId,
                           DWORD reserved, DWORD* counter) {
  (void)options;  // one fixed option set per engine
  (void)reserved;
  (void)counter;  // the caller's own count; never written
  return Guarded([&] { return SubmitScan(path, requestId); });
}

LONG kavssdif13(DWORD waitMs, DWORD* requestId, DWORD* detail, KavScanAnswer* answer) {
  return Guarded([&] { return TakeAnswer(waitMs, requestId, detail, answer); });
}

LONG kavssdif17(DWORD size, char* buffer, LONG* length) {
  return Guarded([&] { return QueryFolder(size, buffer, length, &ScanPoolInfo::TempFolder); });
}

LONG kavssdif19(DWORD size, char* buffer, LONG* length) {
  return Guarded([&] { return QueryFolder(size, buffer, length, &ScanPoolInfo::DatabaseFolder); });
}

LONG kavssdif21(DWORD* scanners) {
  return Guarded([&] { return QueryDword(scanners, &ScanPoolInfo::Scanners); });
}

LONG kavssdif23(DWORD* queueLength) {
  return Guarded([&] { return QueryDword(queueLength, &ScanPoolInfo::QueueLength); });
}

// The engine never reloads its databases by itself, so there is nothing to switch.
LONG kavssdif27(DWORD reloadOnUpdate) {
  (void)reloadOnUpdate;
  return KAV_S_OK;
}

}  // extern "C"
