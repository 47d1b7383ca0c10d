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
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/kaspersky/engine_paths.h"
#include "bench/kaspersky/scan_bench.h"

namespace fs = std::filesystem;

namespace {

constexpr int kThreads = SCAN_SLOTS;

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

  BdLibrary lib = LoadBdLibrary();

  printf("%zu files, %.1f MiB (%d small, %d of 256 KiB, %d of 16 MiB, %d zips, %d EICAR), "
         "%d threads, %d rounds\n",
         files.size(), set.bytes / 1048576.0, options.small, options.medium, options.large,
         options.zips, options.eicar, kThreads, rounds);
  std::vector<double> yara, bdcore, worker, pair, kaspersky;
  int found[5] = {};
  for (int r = 0; r < rounds; ++r) {
    BenchResult results[5] = {
        ScanYara(files, rulesFolder, kThreads),
        ScanBdLibrary(lib, files, rulesFolder, kThreads),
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
  KavUninstall(&inst);
  return 0;
}
