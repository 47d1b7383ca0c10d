#include "scanners/kaspersky/engine_library.h"

#include <dlfcn.h>

#include <cstring>

#include "platform/base/text.h"

static LONG NotImplInit(void*, const char*, DWORD, DWORD) { return KAV_E_NOTIMPL; }
static LONG NotImplShutdown() { return KAV_E_NOTIMPL; }
static LONG NotImplQuery(DWORD*) { return KAV_E_NOTIMPL; }
static LONG NotImplScan(const char*, const KavScanOptions*, DWORD, DWORD, DWORD*) {
  return KAV_E_NOTIMPL;
}
static LONG NotImplAnswer(DWORD, DWORD*, DWORD*, KavScanAnswer*) { return KAV_E_NOTIMPL; }
static LONG NotImplFolder(DWORD, char*, LONG*) { return KAV_E_NOTIMPL; }
static LONG NotImplSet(DWORD) { return KAV_E_NOTIMPL; }

void KavLibraryStandIns(KavEngineLibrary* lib) {
  lib->module = nullptr;
  lib->Init = NotImplInit;
  lib->Shutdown = NotImplShutdown;
  lib->Version = NotImplQuery;
  lib->Signatures = NotImplQuery;
  lib->Scan = NotImplScan;
  lib->Answer = NotImplAnswer;
  lib->TempFolder = NotImplFolder;
  lib->DatabaseFolder = NotImplFolder;
  lib->ScannerCount = NotImplQuery;
  lib->QueueLength = NotImplQuery;
  lib->ReloadOnUpdate = NotImplSet;
}

// The entry point of that name, or the stand-in already in place.
template <class Proc>
static void LookUp(void* module, const char* name, Proc* entry) {
  if (void* address = dlsym(module, name)) *entry = reinterpret_cast<Proc>(address);
}

BOOL KavLibraryLoad(KavEngineLibrary* lib, const char* path, char* detail, size_t detailSize) {
  KavLibraryStandIns(lib);
  if (detail && detailSize) detail[0] = '\0';
  if (!path || strnlen(path, KAV_LIBRARY_PATH_LIMIT + 1) > KAV_LIBRARY_PATH_LIMIT) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  // An absolute path: the library comes from the instance folder and nowhere else; what it
  // needs itself is found through its own run path. The engine keeps process-wide state
  // (libclamav's among it) that is not made to be unmapped: unloading releases the handle,
  // the code stays mapped until the process ends, which follows the unload at once.
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!module) {
    if (detail && detailSize) CopyText(detail, detailSize, dlerror());
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  lib->module = module;
  LookUp(module, "kavssdif05", &lib->Init);
  LookUp(module, "kavssdif06", &lib->Shutdown);
  LookUp(module, "kavssdif07", &lib->Version);
  LookUp(module, "kavssdif08", &lib->Signatures);
  LookUp(module, "kavssdif11", &lib->Scan);
  LookUp(module, "kavssdif13", &lib->Answer);
  LookUp(module, "kavssdif17", &lib->TempFolder);
  LookUp(module, "kavssdif19", &lib->DatabaseFolder);
  LookUp(module, "kavssdif21", &lib->ScannerCount);
  LookUp(module, "kavssdif23", &lib->QueueLength);
  LookUp(module, "kavssdif27", &lib->ReloadOnUpdate);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

void KavLibraryUnload(KavEngineLibrary* lib) {
  if (lib->module) dlclose(lib->module);
  KavLibraryStandIns(lib);
}
