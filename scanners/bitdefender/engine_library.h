// The BitDefender core library of an instance folder, loaded at run time: the six entry
// points by name, all of which must be there.
#pragma once

#include <cstddef>

#include "engines/bdcore/bdcore.h"

struct BdEngineLibrary {
  void* module;  // null while no library is loaded
  BdCoreInitProc Init;
  BdCoreUninitProc Uninit;
  BdCoreNewInstanceProc NewInstance;
  BdCoreDeleteInstanceProc DeleteInstance;
  BdCoreSetProc Set;
  BdCoreGetProc Get;
};

// Loads the library at path and looks up its entry points. False, with nothing loaded, when
// it cannot be loaded or an entry point is missing; detail (when not null) gets the loader's
// text.
bool BdLibraryLoad(BdEngineLibrary* lib, const char* path, char* detail, size_t detailSize);
void BdLibraryUnload(BdEngineLibrary* lib);
