// Scans one set of files (small and large, clean, archives, a few EICAR) four ways and
// prints files per second for each:
//   direct     libclamav in this process, one engine shared by as many threads as the
//              worker's engine runs scanners, the same limits and options as kavssdi.so
//   kavssdi    kavssdi.so loaded into this process (its queue, its zip check)
//   worker     QvxAvKScan through its 7 scan slots, driven by 7 threads as the filter does
//   clamscan   Debian's clamscan on the same database, one process per round
// Each round gives every path a fresh engine, so no path profits from another's clean-file
// cache, and every file is scanned once per path and round. Prints the best and the median of
// the rounds and the ratio of the worker path to the direct path.
//   kav_bench [--rounds N] [--small N] [--large N] [--zips N]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engines/kavssdi/kavssdi.h"
#include "engines/kavssdi/test_zip.h"
#include "tests/kaspersky/kav_installation.h"
#include "bench/kaspersky/engine_paths.h"
#include "bench/kaspersky/scan_bench.h"
#include "tests/kaspersky/slot_client.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr DWORD kScanners = 4;  // the worker's default KaParallelScanners

struct Options {
  int rounds = 5;
  FileSetOptions files;
};

using Result = BenchResult;

Result ScanClamscan(const std::string& list, const std::string& database,
                    const std::string& output) {
  fflush(stdout);  // the child must not write this process's buffered lines again
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(output.c_str(), "w", stdout)) _exit(127);
    execlp("clamscan", "clamscan", "--no-summary", "--infected", "-d", database.c_str(),
           ("--file-list=" + list).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return {-1, 0};
  // One "<path>: <name> FOUND" line per finding.
  int found = 0;
  std::string lines = ReadFileBytes(output);
  for (size_t at = 0; (at = lines.find(" FOUND\n", at)) != std::string::npos; ++at) ++found;
  return {seconds, found};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    int value = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--rounds")) o.rounds = std::max(1, value);
    else if (!strcmp(argv[i], "--small")) o.files.small = value;
    else if (!strcmp(argv[i], "--large")) o.files.large = value;
    else if (!strcmp(argv[i], "--zips")) o.files.zips = value;
  }
  KavInstallation inst;
  std::string error;
  if (!KavInstall(&inst, &error) || !KavCreateChannel(&inst, &error)) {
    fprintf(stderr, "installation: %s\n", error.c_str());
    return 1;
  }
  std::string database = KavInstanceFolder(inst, 1);
  std::string folder = inst.root + "/files/";
  fs::create_directories(folder);
  FileSet set = MakeFileSet(folder, o.files, 42);
  const std::vector<std::string>& files = set.paths;
  const uint64_t bytes = set.bytes;
  std::string list = inst.root + "/files.lst";
  {
    FILE* f = fopen(list.c_str(), "w");
    for (const std::string& path : files) fprintf(f, "%s\n", path.c_str());
    fclose(f);
  }

  KavLibrary kav = LoadKavLibrary();

  printf("%zu files, %.1f MiB (%d small, %d of 256 KiB, %d of 16 MiB, %d zips, %d EICAR), "
         "%u scanners, %d rounds\n",
         files.size(), bytes / 1048576.0, o.files.small, o.files.medium, o.files.large,
         o.files.zips, o.files.eicar, kScanners,
         o.rounds);
  std::vector<double> direct, inproc, worker, clamscan;
  int foundDirect = 0, foundKav = 0, foundWorker = 0, foundClamscan = 0;
  for (int r = 0; r < o.rounds; ++r) {
    Result d = ScanClamav(files, database, kScanners);
    Result k = ScanKavLibrary(kav, files, database, kScanners, SCAN_SLOTS);
    Result w = ScanThroughSlots(&inst, {ENGINE_KAV}, files, SCAN_SLOTS);
    Result c = ScanClamscan(list, database, inst.root + "/clamscan.out");
    direct.push_back(d.seconds);
    inproc.push_back(k.seconds);
    worker.push_back(w.seconds);
    if (c.seconds > 0) clamscan.push_back(c.seconds);
    foundDirect = d.found;
    foundKav = k.found;
    foundWorker = w.found;
    foundClamscan = c.found;
    printf("round %d: direct %.3f s, kavssdi %.3f s, worker %.3f s, clamscan %s\n", r + 1,
           d.seconds, k.seconds, w.seconds,
           c.seconds > 0 ? (std::to_string(c.seconds) + " s").c_str() : "not run");
  }
  // Best of the rounds: other load on the machine only ever makes a round slower.
  PrintHeader();
  PrintRow("direct", direct, files.size(), foundDirect);
  PrintRow("kavssdi", inproc, files.size(), foundKav);
  PrintRow("worker", worker, files.size(), foundWorker);
  if (!clamscan.empty())
    PrintRow("clamscan", clamscan, files.size(), foundClamscan);
  else
    printf("clamscan   not installed (apt-get install clamav)\n");
  printf("worker / direct:  %.3f best, %.3f median (goal: at most 1.10)\n",
         Best(worker) / Best(direct), Median(worker) / Median(direct));
  printf("worker / kavssdi: %.3f best, %.3f median (the channel's own cost)\n",
         Best(worker) / Best(inproc), Median(worker) / Median(inproc));
  KavUninstall(&inst);
  return 0;
}
