// The exported entry points. Each one checks its arguments, calls the core and turns anything
// unexpected into a result code: nothing thrown ever reaches the host.
#include "engines/bdcore/bdcore.h"

#include <yara.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "engines/bdcore/rule_set.h"
#include "engines/bdcore/scan_core.h"

namespace {

constexpr size_t kMaxFolderLength = 4095;

// Guards the count and also covers the YARA start and stop calls, so no thread can see a count
// that does not match the library's state.
std::mutex g_initLock;
int g_initCount = 0;

bool Initialised() {
  std::lock_guard<std::mutex> hold(g_initLock);
  return g_initCount > 0;
}

// Runs an entry point's body and maps exceptions to result codes, because a C caller cannot handle
// them. Locks taken inside the body are released as the exception unwinds.
template <class Body>
int Guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return BDCORE_E_MEMORY;
  } catch (...) {
    return BDCORE_E_FAIL;
  }
}

// Reads the arguments by the types each option prescribes. The compiler cannot check them, so a
// caller passing another type causes undefined behaviour.
int SetOption(BdCore* core, int option, va_list args) {
  switch (option) {
    case BDCORE_SET_PLUGIN_FOLDER: {
      const char* folder = va_arg(args, const char*);
      // Looking one byte past the limit is enough to tell a text of 4095 characters from a longer
      // one, without scanning the rest.
      if (!folder || !*folder || strnlen(folder, kMaxFolderLength + 1) > kMaxFolderLength)
        return BDCORE_E_ARGUMENT;
      core->PluginFolder = folder;
      return BDCORE_OK;
    }
    case BDCORE_LOAD_PLUGINS:
      return LoadCoreRules(core);
    case BDCORE_SET_ARCHIVES:
      core->Archives = va_arg(args, int) != 0;
      return BDCORE_OK;
    case BDCORE_SET_REFUSE_ENCRYPTED:
      core->RefuseEncrypted = va_arg(args, int) != 0;
      return BDCORE_OK;
    case BDCORE_SET_MACROS:
      core->Macros = va_arg(args, int);
      return BDCORE_OK;
    case BDCORE_SET_WARNINGS:
      core->Warnings = va_arg(args, int);
      return BDCORE_OK;
    case BDCORE_SET_CONTEXT:
      core->Context = va_arg(args, int32_t);
      return BDCORE_OK;
    case BDCORE_SET_CALLBACK:
      core->Callback = va_arg(args, BdScanCallback);
      return BDCORE_OK;
    case BDCORE_SCAN_FILE: {
      (void)va_arg(args, int);  // always 1: scan now
      // The int before it has to be taken first, since variadic arguments can only be read in
      // order.
      const char* path = va_arg(args, const char*);
      return ScanCoreFile(core, path);
    }
    default:
      return BDCORE_E_OPTION;
  }
}

int GetOption(BdCore* core, int option, void* result) {
  if (!result) return BDCORE_E_ARGUMENT;
  switch (option) {
    case BDCORE_GET_SIGNATURES:
      // The count exists only once BDCORE_LOAD_PLUGINS has produced rules.
      if (!core->Rules) return BDCORE_E_STATE;
      *static_cast<uint32_t*>(result) = RuleSetCount(core->Rules);
      return BDCORE_OK;
    case BDCORE_GET_VERSION: {
      // A heap copy made with strdup, because the caller releases the text with free().
      char* text = strdup("YARA " YR_VERSION);
      if (!text) return BDCORE_E_MEMORY;
      *static_cast<char**>(result) = text;
      return BDCORE_OK;
    }
    default:
      return BDCORE_E_OPTION;
  }
}

}  // namespace

extern "C" {

int CoreInit(void) {
  return Guarded([] {
    std::lock_guard<std::mutex> hold(g_initLock);
    // Only the first call starts YARA. The count rises after success, so a failed start leaves it
    // at 0 and a later call tries again.
    if (g_initCount == 0 && yr_initialize() != ERROR_SUCCESS) return BDCORE_E_FAIL;
    ++g_initCount;
    return BDCORE_OK;
  });
}

int CoreUninit(void) {
  return Guarded([] {
    std::lock_guard<std::mutex> hold(g_initLock);
    if (g_initCount == 0) return BDCORE_E_STATE;
    // Only the call matching the first CoreInit stops YARA: after two inits, one uninit leaves the
    // count at 1 and the library running. A surplus call is refused above, so the count cannot go
    // negative.
    if (--g_initCount == 0) yr_finalize();
    return BDCORE_OK;
  });
}

void* CoreNewInstance(void) {
  // Null covers both a missing CoreInit and a failed construction; the caller cannot tell them
  // apart.
  if (!Initialised()) return nullptr;
  try {
    return new BdCore();
  } catch (...) {
    return nullptr;
  }
}

int CoreDeleteInstance(void* core) {
  if (!core) return BDCORE_E_ARGUMENT;
  return Guarded([&] {
    auto* c = static_cast<BdCore*>(core);
    // Has to come before the delete, as it works on the core's own members.
    ReleaseCore(c);
    delete c;
    return BDCORE_OK;
  });
}

int CoreSet(void* core, int option, ...) {
  if (!core) return BDCORE_E_ARGUMENT;
  va_list args;
  va_start(args, option);
  // Guarded lets no exception out, so va_end below is reached on every path. For BDCORE_SCAN_FILE
  // the whole scan, callbacks included, runs inside this call.
  int result = Guarded([&] { return SetOption(static_cast<BdCore*>(core), option, args); });
  va_end(args);
  return result;
}

int CoreGet(void* core, int option, void* result) {
  if (!core) return BDCORE_E_ARGUMENT;
  return Guarded([&] { return GetOption(static_cast<BdCore*>(core), option, result); });
}

}  // extern "C"
