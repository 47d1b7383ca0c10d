// The scanning library's C surface: the records the caller passes, the result codes and the
// entry points of kavssdi.so. The scanner worker looks the entry points up by name (dlsym) and
// calls them through the pointer types below.
#pragma once

#include <cstddef>

#include "platform/base/wintypes.h"

// HRESULT-style results: negative is a failure.
constexpr LONG KAV_S_OK = 0;
constexpr LONG KAV_E_NOTIMPL = static_cast<LONG>(0x80004001);
constexpr LONG KAV_E_POINTER = static_cast<LONG>(0x80004003);
constexpr LONG KAV_E_FAIL = static_cast<LONG>(0x80004005);
constexpr LONG KAV_E_UNEXPECTED = static_cast<LONG>(0x8000FFFF);    // engine not started / already started
constexpr LONG KAV_E_PATH_NOT_FOUND = static_cast<LONG>(0x80070003);  // database folder missing
constexpr LONG KAV_E_INVALID_DATA = static_cast<LONG>(0x8007000D);    // databases unloadable or empty
constexpr LONG KAV_E_OUTOFMEMORY = static_cast<LONG>(0x8007000E);
constexpr LONG KAV_E_INVALIDARG = static_cast<LONG>(0x80070057);
constexpr LONG KAV_E_INSUFFICIENT_BUFFER = static_cast<LONG>(0x8007007A);
constexpr LONG KAV_E_QUEUE_FULL = static_cast<LONG>(0x80040258);  // kavssdif11: engine overloaded
constexpr LONG KAV_E_NO_ANSWER = static_cast<LONG>(0x8004025A);   // kavssdif13: nothing finished in time

// Object status of an answer.
constexpr LONG KAV_STATUS_CLEAN = 0;
constexpr LONG KAV_STATUS_INFECTED = 1;
constexpr LONG KAV_STATUS_SUSPICIOUS = 3;
constexpr LONG KAV_STATUS_TIMEOUT = 5;
constexpr LONG KAV_STATUS_CANCELED = 6;
constexpr LONG KAV_STATUS_CORRUPTED = 64;
constexpr LONG KAV_STATUS_ACCESS_DENIED = 65;
constexpr LONG KAV_STATUS_ENGINE_FAILURE = -1;

// Scan options passed with every kavssdif11 call. The engine scans with one fixed option set,
// so the words are accepted as they come and not interpreted (see README.md).
struct KavScanOptions {
  DWORD Words[3];
};
static_assert(sizeof(KavScanOptions) == 12);

// One finished answer, filled by kavssdif13.
constexpr size_t KAV_OBJECT_NAME_LEN = 260;
struct KavScanAnswer {
  LONG ObjectStatus;
  char ObjectName[KAV_OBJECT_NAME_LEN];  // what was found, zero-terminated, cut to the width
};
static_assert(offsetof(KavScanAnswer, ObjectStatus) == 0);
static_assert(offsetof(KavScanAnswer, ObjectName) == 4);
static_assert(sizeof(KavScanAnswer) == 264);

// Limits and sizes of the engine (documented in README.md).
constexpr DWORD KAV_QUEUE_LENGTH = 32;  // requests between kavssdif11 and the kavssdif13 that answers them
constexpr DWORD KAV_MAX_SCANNERS = 64;
// Bits of kavssdif05's options word, fixed for the engine's life (the clean-file cache ignores
// scan options); other bits are ignored.
constexpr DWORD KAV_INIT_REFUSE_ENCRYPTED = 0x1;  // encrypted zip and rar members: status 3

extern "C" {
LONG kavssdif05(void* object, const char* databaseFolder, DWORD scanners, DWORD options);
LONG kavssdif06(void);
LONG kavssdif07(DWORD* version);
LONG kavssdif08(DWORD* signatures);
LONG kavssdif11(const char* path, const KavScanOptions* options, DWORD requestId, DWORD reserved,
                DWORD* counter);
LONG kavssdif13(DWORD waitMs, DWORD* requestId, DWORD* detail, KavScanAnswer* answer);
LONG kavssdif17(DWORD size, char* buffer, LONG* length);
LONG kavssdif19(DWORD size, char* buffer, LONG* length);
LONG kavssdif21(DWORD* scanners);
LONG kavssdif23(DWORD* queueLength);
LONG kavssdif27(DWORD reloadOnUpdate);
}

using KavInitProc = LONG (*)(void*, const char*, DWORD, DWORD);
using KavShutdownProc = LONG (*)(void);
using KavQueryProc = LONG (*)(DWORD*);
using KavScanProc = LONG (*)(const char*, const KavScanOptions*, DWORD, DWORD, DWORD*);
using KavAnswerProc = LONG (*)(DWORD, DWORD*, DWORD*, KavScanAnswer*);
using KavFolderProc = LONG (*)(DWORD, char*, LONG*);
using KavSetProc = LONG (*)(DWORD);
