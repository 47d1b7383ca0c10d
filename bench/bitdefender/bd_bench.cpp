// Scans one set of files (small and large, clean, archives, a few EICAR) through the second
// engine and through both, and prints files per second for each path:
//   yara       libyara in this process: the instance folder's rules compiled once, one scanner
//              per thread, 7 threads (the worker's slot threads), each file mapped and scanned
//              whole; zip members are not opened
//   bdcore     bdcore.so loaded into this process, one core per thread, 7 threads, zip members
//              scanned as the worker has it scan them
//   worker     QvxAvScan through its 7 scan slots, driven by 7 threads as the filter does
//   pair       QvxAvKScan and QvxAvScan together: every file posted to a slot of both and
//              waited for together, as the filter scans a download with both engines on
//   kaspersky  QvxAvKScan alone through its slots, for the pair's comparison
// Every round starts the workers afresh. Prints the best and the median of the rounds.
//   bd_bench [--rounds N] [--small N] [--large N] [--zips N]
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/kaspersky/scan_bench.h"
#include "engines/bdcore/bdcore.h"
// After the project's headers: libyara defines ERROR_SUCCESS as a macro.
#include <yara.h>

namespace fs = std::filesystem;

namespace {

constexpr int kThreads = SCAN_SLOTS;

BenchResult ScanYara(const std::vector<std::string>& files, const std::string& folder) {
  YR_COMPILER* compiler = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) exit(1);
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".yar") continue;
    FILE* f = fopen(entry.path().c_str(), "r");
    if (!f || yr_compiler_add_file(compiler, f, nullptr, entry.path().c_str()) != 0) exit(1);
    fclose(f);
  }
  YR_RULES* rules = nullptr;
  if (yr_compiler_get_rules(compiler, &rules) != ERROR_SUCCESS) exit(1);
  std::vector<YR_SCANNER*> scanners(kThreads);
  for (YR_SCANNER*& s : scanners)
    if (yr_scanner_create(rules, &s) != ERROR_SUCCESS) exit(1);
  BenchResult result = RunOnThreads(kThreads, files, [&](int t, const std::string& path) {
    bool found = false;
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

struct BdCoreLibrary {
  BdCoreInitProc Init;
  BdCoreUninitProc Uninit;
  BdCoreNewInstanceProc New;
  BdCoreDeleteInstanceProc Delete;
  BdCoreSetProc Set;
};

thread_local bool t_found = false;

int NoteFinding(void*, BdScanRecord* record) {
  if (record->Flags & (BDCORE_FLAG_INFECTED | BDCORE_FLAG_SUSPICIOUS)) t_found = true;
  return 0;
}

BenchResult ScanBdcore(const BdCoreLibrary& lib, const std::vector<std::string>& files,
                       const std::string& folder) {
  if (lib.Init() != 0) exit(1);
  std::vector<void*> cores(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    cores[t] = lib.New();
    if (!cores[t] || lib.Set(cores[t], BDCORE_SET_PLUGIN_FOLDER, folder.c_str()) != 0 ||
        lib.Set(cores[t], BDCORE_LOAD_PLUGINS) != 0 || lib.Set(cores[t], BDCORE_SET_ARCHIVES, 1) != 0 ||
        lib.Set(cores[t], BDCORE_SET_CONTEXT, t) != 0 ||
        lib.Set(cores[t], BDCORE_SET_CALLBACK, &NoteFinding) != 0) {
      fprintf(stderr, "bdcore.so cannot load %s\n", folder.c_str());
      exit(1);
    }
  }
  BenchResult result = RunOnThreads(kThreads, files, [&](int t, const std::string& path) {
    t_found = false;
    lib.Set(cores[t], BDCORE_SCAN_FILE, 1, path.c_str());
    return t_found;
  });
  for (void* core : cores) lib.Delete(core);
  lib.Uninit();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  FileSetOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    int value = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--rounds")) rounds = std::max(1, value);
    else if (!strcmp(argv[i], "--small")) options.small = value;
    else if (!strcmp(argv[i], "--large")) options.large = value;
    else if (!strcmp(argv[i], "--zips")) options.zips = value;
  }
  KavInstallation inst;
  std::string error;
  if (!KavInstall(&inst, &error) || !KavCreateChannel(&inst, &error)) {
    fprintf(stderr, "installation: %s\n", error.c_str());
    return 1;
  }
  const std::string rulesFolder = KavInstanceFolder(inst, 1, ENGINE_BD);
  const std::string folder = inst.root + "/files/";
  fs::create_directories(folder);
  FileSet set = MakeFileSet(folder, options, 42);
  const std::vector<std::string>& files = set.paths;

  void* module = dlopen(VENDREL_BIN_DIR "/bdcore.so", RTLD_NOW | RTLD_LOCAL);
  if (!module || yr_initialize() != ERROR_SUCCESS) {
    fprintf(stderr, "%s\n", module ? "libyara" : dlerror());
    return 1;
  }
  BdCoreLibrary lib = {
      reinterpret_cast<BdCoreInitProc>(dlsym(module, "CoreInit")),
      reinterpret_cast<BdCoreUninitProc>(dlsym(module, "CoreUninit")),
      reinterpret_cast<BdCoreNewInstanceProc>(dlsym(module, "CoreNewInstance")),
      reinterpret_cast<BdCoreDeleteInstanceProc>(dlsym(module, "CoreDeleteInstance")),
      reinterpret_cast<BdCoreSetProc>(dlsym(module, "CoreSet")),
  };

  printf("%zu files, %.1f MiB (%d small, %d of 256 KiB, %d of 16 MiB, %d zips, %d EICAR), "
         "%d threads, %d rounds\n",
         files.size(), set.bytes / 1048576.0, options.small, options.medium, options.large,
         options.zips, options.eicar, kThreads, rounds);
  std::vector<double> yara, bdcore, worker, pair, kaspersky;
  int found[5] = {};
  for (int r = 0; r < rounds; ++r) {
    BenchResult results[5] = {
        ScanYara(files, rulesFolder),
        ScanBdcore(lib, files, rulesFolder),
        ScanThroughSlots(&inst, {ENGINE_BD}, files, kThreads),
        ScanThroughSlots(&inst, {ENGINE_KAV, ENGINE_BD}, files, kThreads),
        ScanThroughSlots(&inst, {ENGINE_KAV}, files, kThreads),
    };
    std::vector<double>* rows[5] = {&yara, &bdcore, &worker, &pair, &kaspersky};
    for (int i = 0; i < 5; ++i) {
      rows[i]->push_back(results[i].seconds);
      found[i] = results[i].found;
    }
    printf("round %d: yara %.3f s, bdcore %.3f s, worker %.3f s, pair %.3f s, kaspersky %.3f s\n",
           r + 1, results[0].seconds, results[1].seconds, results[2].seconds, results[3].seconds,
           results[4].seconds);
  }
  PrintHeader();
  PrintRow("yara", yara, files.size(), found[0]);
  PrintRow("bdcore", bdcore, files.size(), found[1]);
  PrintRow("worker", worker, files.size(), found[2]);
  PrintRow("pair", pair, files.size(), found[3]);
  PrintRow("kaspersky", kaspersky, files.size(), found[4]);
  printf("worker / bdcore: %.3f best, %.3f median (the channel's own cost)\n",
         Best(worker) / Best(bdcore), Median(worker) / Median(bdcore));
  double slower = std::max(Best(worker), Best(kaspersky));
  printf("pair / slower engine's worker: %.3f best\n", Best(pair) / slower);
  yr_finalize();
  KavUninstall(&inst);
  return 0;
}
