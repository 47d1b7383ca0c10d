/*
 * Runs one set of files through each scan engine inside the calling process and reports the time
 * taken and the number of files with findings. The libclamav, libyara and bdcore paths prepare
 * their engine first, then hand RunOnThreads a callback that answers whether one file had a
 * finding. The kavssdi path is queue-driven instead: the caller submits files while a collector
 * thread takes the answers. Each scan function builds its engine state and tears it down again, so
 * rounds share only the one-time library initialisation and the loaded modules. Setup failures
 * that are detected end the process.
 */
#include "bench/kaspersky/engine_paths.h"

#include <clamav.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <semaphore>
#include <thread>

// After the project's headers: libyara defines ERROR_SUCCESS as a macro.
#include <yara.h>

using Clock = std::chrono::steady_clock;

namespace {

// RTLD_NOW resolves the module's undefined functions here, so a missing one stops the run before
// any scan is timed. The handle is never closed, which keeps the entry points taken from it valid
// until exit.
void* OpenLibrary(const char* name) {
  void* module = dlopen((std::string(VENDREL_BIN_DIR) + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "%s\n", dlerror());
    exit(1);
  }
  return module;
}

template <class Proc>
Proc Entry(void* module, const char* name) {
  return reinterpret_cast<Proc>(dlsym(module, name));
}

// Carries a finding from the callback back to the scan call. It works because the callback runs on
// the thread that started the scan.
thread_local bool t_found = false;

// Only ever sets the flag, so a clean record after an infected one cannot erase the finding; the
// caller clears it before each file.
int NoteFinding(void*, BdScanRecord* record) {
  if (record->Flags & (BDCORE_FLAG_INFECTED | BDCORE_FLAG_SUSPICIOUS)) t_found = true;
  return 0;
}

}  // namespace

BenchResult ScanClamav(const std::vector<std::string>& files, const std::string& database,
                       int threads) {
  static std::once_flag init;
  std::call_once(init, [] { cl_init(CL_INIT_DEFAULT); });
  cl_engine* engine = cl_engine_new();
  cl_engine_set_num(engine, CL_ENGINE_MAX_SCANSIZE, 400LL << 20);
  cl_engine_set_num(engine, CL_ENGINE_MAX_FILESIZE, 400LL << 20);
  cl_engine_set_num(engine, CL_ENGINE_MAX_RECURSION, 16);
  cl_engine_set_num(engine, CL_ENGINE_MAX_FILES, 10000);
  cl_engine_set_num(engine, CL_ENGINE_MAX_SCANTIME, 120000);
  unsigned int signatures = 0;
  if (cl_load(database.c_str(), engine, &signatures, CL_DB_STDOPT) != CL_SUCCESS ||
      cl_engine_compile(engine) != CL_SUCCESS) {
    fprintf(stderr, "libclamav cannot load %s\n", database.c_str());
    exit(1);
  }
  cl_scan_options options = {};
  options.general = CL_SCAN_GENERAL_HEURISTICS;
  options.parse = ~0u;
  // Files that exceed a limit above, or are broken executables, are also reported as CL_VIRUS and
  // so count as found.
  options.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX | CL_SCAN_HEURISTIC_BROKEN;
  BenchResult result = RunOnThreads(threads, files, [&](int, const std::string& path) {
    const char* name = nullptr;
    unsigned long scanned = 0;
    return cl_scanfile(path.c_str(), &name, &scanned, engine, &options) == CL_VIRUS;
  });
  cl_engine_free(engine);
  return result;
}

BenchResult ScanYara(const std::vector<std::string>& files, const std::string& folder,
                     int threads) {
  static std::once_flag init;
  std::call_once(init, [] { yr_initialize(); });
  YR_COMPILER* compiler = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) exit(1);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".yar") continue;
    FILE* f = fopen(entry.path().c_str(), "r");
    if (!f || yr_compiler_add_file(compiler, f, nullptr, entry.path().c_str()) != 0) exit(1);
    fclose(f);
  }
  YR_RULES* rules = nullptr;
  if (yr_compiler_get_rules(compiler, &rules) != ERROR_SUCCESS) exit(1);
  // A scanner holds the state of a running scan and cannot be shared between threads, while the
  // compiled rules can.
  std::vector<YR_SCANNER*> scanners(threads);
  for (YR_SCANNER*& s : scanners)
    if (yr_scanner_create(rules, &s) != ERROR_SUCCESS) exit(1);
  BenchResult result = RunOnThreads(threads, files, [&](int t, const std::string& path) {
    bool found = false;
    // Set again for every file because the user data points to this call's local variable.
    yr_scanner_set_callback(scanners[t], [](YR_SCAN_CONTEXT*, int message, void*, void* data) {
      if (message == CALLBACK_MSG_RULE_MATCHING) *static_cast<bool*>(data) = true;
      return CALLBACK_CONTINUE;
    }, &found);
    yr_scanner_scan_file(scanners[t], path.c_str());
    return found;
  });
  for (YR_SCANNER* s : scanners) yr_scanner_destroy(s);
  yr_rules_destroy(rules);
  yr_compiler_destroy(compiler);
  return result;
}

KavLibrary LoadKavLibrary() {
  void* m = OpenLibrary("kavssdi.so");
  // Filled by position, so the order must match the fields of KavLibrary.
  return {Entry<KavInitProc>(m, "kavssdif05"), Entry<KavShutdownProc>(m, "kavssdif06"),
          Entry<KavScanProc>(m, "kavssdif11"), Entry<KavAnswerProc>(m, "kavssdif13")};
}

BdLibrary LoadBdLibrary() {
  void* m = OpenLibrary("bdcore.so");
  return {Entry<BdCoreInitProc>(m, "CoreInit"), Entry<BdCoreUninitProc>(m, "CoreUninit"),
          Entry<BdCoreNewInstanceProc>(m, "CoreNewInstance"),
          Entry<BdCoreDeleteInstanceProc>(m, "CoreDeleteInstance"), Entry<BdCoreSetProc>(m, "CoreSet")};
}

BenchResult ScanKavLibrary(const KavLibrary& lib, const std::vector<std::string>& files,
                           const std::string& database, int scanners, int inFlight) {
  if (lib.Init(nullptr, database.c_str(), static_cast<DWORD>(scanners), 0) < 0) {
    fprintf(stderr, "kavssdi.so cannot start on %s\n", database.c_str());
    exit(1);
  }
  // Caps the files submitted but not yet answered. With inFlight 1, the second file waits until
  // the first is answered.
  std::counting_semaphore<64> free(inFlight);
  std::atomic<int> found{0};
  auto start = Clock::now();
  std::thread collector([&] {
    for (size_t got = 0; got < files.size();) {
      // A negative result counts as no answer yet and is retried; the thread ends only after one
      // answer per file.
      DWORD id = 0;
      KavScanAnswer answer = {};
      if (lib.Answer(3000, &id, nullptr, &answer) < 0) continue;
      if (answer.ObjectStatus != KAV_STATUS_CLEAN) ++found;
      ++got;
      free.release();
    }
  });
  KavScanOptions options = {{0x00D70400, 0xFFFFFFFF, 0x66666666}};
  DWORD counter = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    // Tags cycle through the slots: with 7 slots, file 6 gets 106 and file 7 gets 100 again.
    free.acquire();
    while (lib.Scan(files[i].c_str(), &options, 100 + static_cast<DWORD>(i % SCAN_SLOTS), 0,
                    &counter) == KAV_E_QUEUE_FULL)
      std::this_thread::yield();
  }
  // Joining before the clock is read includes the last answer in the time and makes the count
  // final.
  collector.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  lib.Shutdown();
  return {seconds, found};
}

BenchResult ScanBdLibrary(const BdLibrary& lib, const std::vector<std::string>& files,
                          const std::string& folder, int threads) {
  if (lib.Init() != 0) exit(1);
  std::vector<void*> cores(threads);
  for (int t = 0; t < threads; ++t) {
    cores[t] = lib.New();
    if (!cores[t] || lib.Set(cores[t], BDCORE_SET_PLUGIN_FOLDER, folder.c_str()) != 0 ||
        lib.Set(cores[t], BDCORE_LOAD_PLUGINS) != 0 || lib.Set(cores[t], BDCORE_SET_ARCHIVES, 1) != 0 ||
        lib.Set(cores[t], BDCORE_SET_CONTEXT, t) != 0 ||
        lib.Set(cores[t], BDCORE_SET_CALLBACK, &NoteFinding) != 0) {
      fprintf(stderr, "bdcore.so cannot load %s\n", folder.c_str());
      exit(1);
    }
  }
  BenchResult result = RunOnThreads(threads, files, [&](int t, const std::string& path) {
    t_found = false;
    lib.Set(cores[t], BDCORE_SCAN_FILE, 1, path.c_str());
    return t_found;
  });
  // Cores go before the library that created them is shut down.
  for (void* core : cores) lib.Delete(core);
  lib.Uninit();
  return result;
}
