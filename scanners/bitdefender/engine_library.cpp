#include "scanners/bitdefender/engine_library.h"

#include <dlfcn.h>

#include "platform/base/text.h"

template <class Proc>
static bool LookUp(void* module, const char* name, Proc* entry) {
  *entry = reinterpret_cast<Proc>(dlsym(module, name));
  return *entry != nullptr;
}

bool BdLibraryLoad(BdEngineLibrary* lib, const char* path, char* detail, size_t detailSize) {
  *lib = {};
  if (detail && detailSize) detail[0] = '\0';
  // By its absolute path, so the library comes from the instance folder. The engine keeps
  // process-wide state (libyara's) that is not made to be unmapped; the process ends right
  // after the unload anyway.
  void* module = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) : nullptr;
  if (!module) {
    if (detail && detailSize) CopyText(detail, detailSize, path ? dlerror() : "no path");
    return false;
  }
  bool all = LookUp(module, "CoreInit", &lib->Init) && LookUp(module, "CoreUninit", &lib->Uninit) &&
             LookUp(module, "CoreNewInstance", &lib->NewInstance) &&
             LookUp(module, "CoreDeleteInstance", &lib->DeleteInstance) &&
             LookUp(module, "CoreSet", &lib->Set) && LookUp(module, "CoreGet", &lib->Get);
  if (!all) {
    if (detail && detailSize) CopyText(detail, detailSize, "an entry point is missing");
    dlclose(module);
    *lib = {};
    return false;
  }
  lib->module = module;
  return true;
}

void BdLibraryUnload(BdEngineLibrary* lib) {
  if (lib->module) dlclose(lib->module);
  *lib = {};
}
