// The libclamav side of the library: building one compiled engine from a database folder, and
// scanning one file with it into an object status.
#pragma once

#include <atomic>
#include <cstdint>

#include "engines/kavssdi/kavssdi.h"

struct cl_engine;

// Limits set on every engine before it is compiled; the zip check uses the same numbers.
struct ClamLimits {
  uint64_t MaxScanSize;
  uint64_t MaxFileSize;
  uint32_t MaxRecursion;
  uint32_t MaxFiles;
  uint32_t MaxScanTimeMs;
};
extern const ClamLimits kClamLimits;

// What one scan found: the object status of the answer record, the name of the finding
// and a detail word (libclamav's result code, or errno when the file could not be opened).
struct ScanVerdict {
  LONG ObjectStatus;
  DWORD Detail;
  char ObjectName[KAV_OBJECT_NAME_LEN];
};

// libclamav's version as four bytes, most significant first: major, minor, patch, 0.
DWORD ClamVersionWord();

// cl_init once per process; false when libclamav cannot be initialised.
bool InitClamLibrary();

// Loads every database file of folder into a new engine that keeps its temporary files in
// tempFolder, and compiles it. Answers KAV_S_OK with the engine and its signature count, or
// KAV_E_PATH_NOT_FOUND, KAV_E_INVALID_DATA (nothing loadable, a malformed file, no signatures),
// KAV_E_OUTOFMEMORY, KAV_E_FAIL.
LONG LoadClamEngine(const char* folder, const char* tempFolder, cl_engine** engine, DWORD* signatures);
void FreeClamEngine(cl_engine* engine);

// Scans the file at path; refuseEncrypted (the same for every scan of one engine) turns on
// libclamav's encrypted-archive heuristic. Raising *stop makes a running scan end early (status 6).
void ScanOneFile(const cl_engine* engine, bool refuseEncrypted, const char* path,
                 const std::atomic<bool>* stop, ScanVerdict* verdict);
