// Scanning at the engine's own speed: fresh random downloads (a new set for every batch, so no
// clean-file cache answers), scanned one at a time and 7 at once, each engine alone in this
// process, through its library, through its worker's slots, and both workers together as the
// filter scans a download with both engines on.
//   download_bench [--rounds N] [--batches N] [--mib N] [--only NAME,NAME...]
// A round starts both workers afresh (engines newly loaded) and runs its batches; within a
// batch the paths take turns, so the machine's changing load meets them alike. Per path: the
// best and the median batch, seconds per file one at a time and MiB/s with 7 at once.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/kaspersky/engine_paths.h"
#include "bench/kaspersky/scan_bench.h"
#include "engines/kavssdi/test_zip.h"
#include "platform/registry/registry.h"

namespace fs = std::filesystem;

namespace {

constexpr int kAtOnce = SCAN_SLOTS;

// kAtOnce fresh random executables of mib MiB ("MZ" first, as the filter holds them).
std::vector<std::string> FreshDownloads(const std::string& folder, int mib, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> files;
  fs::create_directories(folder);
  for (int i = 0; i < kAtOnce; ++i) {
    std::string bytes(static_cast<size_t>(mib) << 20, '\0');
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      uint64_t v = rng();
      memcpy(&bytes[at], &v, 8);
    }
    bytes[0] = 'M';
    bytes[1] = 'Z';
    std::string path = folder + "download" + std::to_string(i) + ".exe";
    WriteFileBytes(path, bytes);
    files.push_back(path);
  }
  return files;
}

using ScanPath = std::function<BenchResult(const std::vector<std::string>&, int threads)>;

struct Path {
  Path(const char* n, ScanPath s) : name(n), scan(std::move(s)) {}
  const char* name;
  ScanPath scan;  // scans the files on threads threads (1: one at a time)
  std::vector<double> one;   // seconds per file, one at a time
  std::vector<double> many;  // seconds for all, 7 at once
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int batches = 3;
  int mib = 20;
  std::string only;  // comma-separated path names; empty: all
  for (int i = 1; i + 1 < argc; i += 2) {
    int value = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--rounds")) rounds = std::max(1, value);
    else if (!strcmp(argv[i], "--batches")) batches = std::max(1, value);
    else if (!strcmp(argv[i], "--mib")) mib = std::max(1, value);
    else if (!strcmp(argv[i], "--only")) only = "," + std::string(argv[i + 1]) + ",";
  }
  KavInstallation inst;
  std::string error;
  if (!KavInstall(&inst, &error) || !KavCreateChannel(&inst, &error)) {
    fprintf(stderr, "installation: %s\n", error.c_str());
    return 1;
  }
  // The shipped installation's setting: an engine scanner for every slot.
  RegWriteDword("SOFTWARE\\Orlenz\\Vendrel", "KaParallelScanners", SCAN_SLOTS);
  const std::string database = KavInstanceFolder(inst, 1, ENGINE_KAV);
  const std::string rules = KavInstanceFolder(inst, 1, ENGINE_BD);
  KavLibrary kav = LoadKavLibrary();
  BdLibrary bd = LoadBdLibrary();
  SlotWorkers workers;  // both engines' Av1, started afresh every round

  std::vector<Path> paths = {
      {"clamav", [&](const std::vector<std::string>& f, int t) { return ScanClamav(f, database, t); }},
      {"kavssdi", [&](const std::vector<std::string>& f, int t) {
         return ScanKavLibrary(kav, f, database, SCAN_SLOTS, t);
       }},
      {"kav worker", [&](const std::vector<std::string>& f, int t) {
         return ScanWithWorkers(&workers, {ENGINE_KAV}, f, t);
       }},
      {"yara", [&](const std::vector<std::string>& f, int t) { return ScanYara(f, rules, t); }},
      {"bdcore", [&](const std::vector<std::string>& f, int t) { return ScanBdLibrary(bd, f, rules, t); }},
      {"bd worker", [&](const std::vector<std::string>& f, int t) {
         return ScanWithWorkers(&workers, {ENGINE_BD}, f, t);
       }},
      {"pair", [&](const std::vector<std::string>& f, int t) {
         return ScanWithWorkers(&workers, {ENGINE_KAV, ENGINE_BD}, f, t);
       }},
  };
  auto chosen = [&](const Path& p) {
    return only.empty() || only.find("," + std::string(p.name) + ",") != std::string::npos;
  };
  printf("%d fresh downloads of %d MiB a batch, %d rounds of %d batches\n", kAtOnce, mib, rounds,
         batches);
  uint64_t seed = 1000;
  for (int r = 0; r < rounds; ++r) {
    StartSlotWorkers(&inst, {ENGINE_KAV, ENGINE_BD}, &workers);
    for (int b = 0; b < batches; ++b)
      for (Path& p : paths) {
        if (!chosen(p)) continue;
        // New bytes for each path and mode: nothing is ever scanned twice.
        std::string folder = inst.root + "/batch/";
        std::vector<std::string> files = FreshDownloads(folder, mib, ++seed);
        p.one.push_back(p.scan(files, 1).seconds / kAtOnce);
        files = FreshDownloads(folder, mib, ++seed);
        p.many.push_back(p.scan(files, kAtOnce).seconds);
        fs::remove_all(folder);
      }
    StopSlotWorkers(&workers);
    printf("round %d done\n", r + 1);
  }
  printf("%-12s %14s %14s %14s %14s\n", "path", "1: s/file", "1: median", "7: MiB/s", "7: median");
  const double total = static_cast<double>(kAtOnce) * mib;
  for (const Path& p : paths)
    if (chosen(p))
      printf("%-12s %14.3f %14.3f %14.1f %14.1f\n", p.name, Best(p.one), Median(p.one),
             total / Best(p.many), total / Median(p.many));
  // Speed of a against b (1 = as fast), best and median batches.
  auto ratio = [&](int a, int b) {
    if (!chosen(paths[a]) || !chosen(paths[b])) return;
    printf("%s / %s: one at a time %.3f (median %.3f), 7 at once %.3f (median %.3f)\n",
           paths[a].name, paths[b].name, Best(paths[b].one) / Best(paths[a].one),
           Median(paths[b].one) / Median(paths[a].one), Best(paths[b].many) / Best(paths[a].many),
           Median(paths[b].many) / Median(paths[a].many));
  };
  ratio(2, 0);
  ratio(5, 3);
  ratio(5, 4);
  if (chosen(paths[0]) && chosen(paths[3]) && chosen(paths[6])) {
    auto slower = [&](double (*pick)(std::vector<double>), bool many) {
      const auto& a = many ? paths[0].many : paths[0].one;
      const auto& b = many ? paths[3].many : paths[3].one;
      return std::max(pick(a), pick(b));
    };
    auto best = [](std::vector<double> v) { return Best(v); };
    printf("pair / slower engine alone: one at a time %.3f (median %.3f), 7 at once %.3f "
           "(median %.3f) (time, goal at most 1.10)\n",
           Best(paths[6].one) / slower(best, false), Median(paths[6].one) / slower(Median, false),
           Best(paths[6].many) / slower(best, true), Median(paths[6].many) / slower(Median, true));
  }
  KavUninstall(&inst);
  return 0;
}
