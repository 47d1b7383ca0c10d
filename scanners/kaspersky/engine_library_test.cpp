#include "scanners/kaspersky/engine_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Every entry point of the record, called once: what each answers tells the stand-ins apart.
void ExpectAllNotImplemented(const KavEngineLibrary& lib) {
  DWORD value = 0;
  char buffer[260] = "";
  LONG length = -1;
  KavScanOptions options = {};
  KavScanAnswer answer = {};
  DWORD id = 0;
  EXPECT_EQ(KavCall(lib.Init, nullptr, "/nowhere/", DWORD{4}, DWORD{0}), KAV_E_NOTIMPL);
  EXPECT_EQ(KavCall(lib.Shutdown), KAV_E_NOTIMPL);
  EXPECT_EQ(KavCall(lib.Version, &value), KAV_E_NOTIMPL);
  EXPECT_EQ(KavCall(lib.Signatures, &value), KAV_E_NOTIMPL);
  EXPECT_EQ(KavCall(lib.Scan, "/x", static_cast<const KavScanOptions*>(&options), DWORD{100},
                    DWORD{0}, &value),
            KAV_E_NOTIMPL);
  EXPECT_EQ(KavCall(lib.Answer, DWORD{0}, &id, &value, &answer), KAV_E_NOTIMPL);
  EXPECT_EQ(KavCall(lib.TempFolder, DWORD{260}, buffer, &length), KAV_E_NOTIMPL);
  EXPECT_EQ(KavCall(lib.DatabaseFolder, DWORD{260}, buffer, &length), KAV_E_NOTIMPL);
  EXPECT_EQ(KavCall(lib.ScannerCount, &value), KAV_E_NOTIMPL);
  EXPECT_EQ(KavCall(lib.QueueLength, &value), KAV_E_NOTIMPL);
  EXPECT_EQ(KavCall(lib.ReloadOnUpdate, DWORD{0}), KAV_E_NOTIMPL);
}

std::string SystemLibraryPath() {
  // A real library without a single kavssdif name: the one that holds dlopen itself.
  Dl_info info = {};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&dlerror), &info), 0);
  return info.dli_fname ? info.dli_fname : "";
}

TEST(KavEngineLibrary, RefusedOrUnloadableLibrariesLeaveStandIns) {
  struct Case {
    const char* why;
    std::string path;
    DWORD error;
  };
  const std::string bin = VENDREL_BIN_DIR;
  const Case cases[] = {
      {"no file at the path", bin + "/no-such-folder/kavssdi.so", ERROR_MOD_NOT_FOUND},
      {"a file that is no library", std::string(VENDREL_SOURCE_DIR) + "/dist/signatures/kaspersky/vendrel.hdb",
       ERROR_MOD_NOT_FOUND},
      // 249 characters: one over the limit, refused before the loader sees it (a real
      // library behind the path would load otherwise).
      {"path over 248 characters", "/" + std::string(247, 'a') + "/", ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& c : cases) {
    KavEngineLibrary lib;
    char detail[512];
    SetLastError(0);
    EXPECT_FALSE(KavLibraryLoad(&lib, c.path.c_str(), detail, sizeof detail)) << c.why;
    EXPECT_EQ(GetLastError(), c.error) << c.why;
    EXPECT_EQ(lib.module, nullptr) << c.why;
    ExpectAllNotImplemented(lib);
  }
}

TEST(KavEngineLibrary, PathOfExactlyTheLimitIsLoaded) {
  // A symlink to the real engine whose full path is exactly 248 characters long.
  char tmpl[] = "/tmp/kavlib-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string folder = tmpl;
  std::string path = folder + "/";
  path += std::string(KAV_LIBRARY_PATH_LIMIT - path.size() - 3, 'k') + ".so";
  ASSERT_EQ(path.size(), KAV_LIBRARY_PATH_LIMIT);
  ASSERT_EQ(symlink((std::string(VENDREL_BIN_DIR) + "/kavssdi.so").c_str(), path.c_str()), 0);
  KavEngineLibrary lib;
  EXPECT_TRUE(KavLibraryLoad(&lib, path.c_str(), nullptr, 0));
  DWORD version = 0;
  EXPECT_EQ(KavCall(lib.Version, &version), KAV_S_OK);  // works before the engine starts
  EXPECT_NE(version, 0u);
  KavLibraryUnload(&lib);
  EXPECT_EQ(lib.module, nullptr);
  unlink(path.c_str());
  rmdir(folder.c_str());
}

TEST(KavEngineLibrary, MissingEntryPointsAnswerNotImplemented) {
  KavEngineLibrary lib;
  std::string path = SystemLibraryPath();
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(KavLibraryLoad(&lib, path.c_str(), nullptr, 0));
  EXPECT_NE(lib.module, nullptr);
  ExpectAllNotImplemented(lib);
  KavLibraryUnload(&lib);
}

}  // namespace
