// The Kaspersky scanning library of an instance folder, loaded at run time: its entry
// points by name, each missing one replaced by a stand-in that answers E_NOTIMPL, so the
// worker can always call through the record. Every call is guarded: an exception that
// escapes the library becomes KAV_E_FAIL.
#pragma once

#include "engines/kavssdi/kavssdi.h"
#include "platform/base/wintypes.h"

// Longest library path the worker loads.
constexpr size_t KAV_LIBRARY_PATH_LIMIT = 248;

struct KavEngineLibrary {
  void* module;  // null while no library is loaded
  KavInitProc Init;            // kavssdif05
  KavShutdownProc Shutdown;    // kavssdif06
  KavQueryProc Version;        // kavssdif07
  KavQueryProc Signatures;     // kavssdif08
  KavScanProc Scan;            // kavssdif11
  KavAnswerProc Answer;        // kavssdif13
  KavFolderProc TempFolder;    // kavssdif17
  KavFolderProc DatabaseFolder;  // kavssdif19
  KavQueryProc ScannerCount;   // kavssdif21
  KavQueryProc QueueLength;    // kavssdif23
  KavSetProc ReloadOnUpdate;   // kavssdif27
};

// Points every entry at its E_NOTIMPL stand-in; module null.
void KavLibraryStandIns(KavEngineLibrary* lib);

// Loads the library at path and looks its entry points up. On failure lib holds the
// stand-ins and the last error says why: ERROR_FILENAME_EXCED_RANGE for a path longer than
// KAV_LIBRARY_PATH_LIMIT (never loaded), ERROR_MOD_NOT_FOUND when it cannot be loaded
// (detail, when not null, gets the loader's text).
BOOL KavLibraryLoad(KavEngineLibrary* lib, const char* path, char* detail, size_t detailSize);

// Unloads the library (the stand-ins take its place).
void KavLibraryUnload(KavEngineLibrary* lib);

// Calls an entry point; an exception inside the library becomes KAV_E_FAIL.
template <class Proc, class... Args>
LONG KavCall(Proc proc, Args... args) {
  try {
    return proc(args...);
  } catch (...) {
    return KAV_E_FAIL;
  }
}
