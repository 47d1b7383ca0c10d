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
#include <clamav.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "engines/kavssdi/kavssdi.h"
#include "engines/kavssdi/test_zip.h"
#include "tests/kaspersky/kav_installation.h"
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

Result ScanDirect(const std::vector<std::string>& files, const std::string& database) {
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
  options.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX | CL_SCAN_HEURISTIC_BROKEN;

  Result result = RunOnThreads(kScanners, files, [&](int, const std::string& path) {
    const char* name = nullptr;
    unsigned long scanned = 0;
    return cl_scanfile(path.c_str(), &name, &scanned, engine, &options) == CL_VIRUS;
  });
  cl_engine_free(engine);
  return result;
}

struct Kavssdi {
  void* module;
  KavInitProc Init;
  KavShutdownProc Shutdown;
  KavScanProc Scan;
  KavAnswerProc Answer;
};

Result ScanKavssdi(const Kavssdi& kav, const std::vector<std::string>& files,
                   const std::string& database) {
  if (kav.Init(nullptr, database.c_str(), kScanners, 0) < 0) {
    fprintf(stderr, "kavssdi.so cannot start on %s\n", database.c_str());
    exit(1);
  }
  std::counting_semaphore<SCAN_SLOTS> free(SCAN_SLOTS);  // as many in flight as slots
  std::atomic<int> found{0};
  auto start = Clock::now();
  std::thread collector([&] {
    for (size_t got = 0; got < files.size();) {
      DWORD id = 0;
      KavScanAnswer answer = {};
      if (kav.Answer(3000, &id, nullptr, &answer) < 0) continue;
      if (answer.ObjectStatus != KAV_STATUS_CLEAN) ++found;
      ++got;
      free.release();
    }
  });
  KavScanOptions options = {{0x00D70400, 0xFFFFFFFF, 0x66666666}};
  DWORD counter = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    free.acquire();
    while (kav.Scan(files[i].c_str(), &options, 100 + static_cast<DWORD>(i % SCAN_SLOTS), 0, &counter) ==
           KAV_E_QUEUE_FULL)
      std::this_thread::yield();
  }
  collector.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  kav.Shutdown();
  return {seconds, found};
}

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

  if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) return 1;
  Kavssdi kav = {};
  kav.module = dlopen((std::string(VENDREL_BIN_DIR) + "/kavssdi.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!kav.module) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  kav.Init = reinterpret_cast<KavInitProc>(dlsym(kav.module, "kavssdif05"));
  kav.Shutdown = reinterpret_cast<KavShutdownProc>(dlsym(kav.module, "kavssdif06"));
  kav.Scan = reinterpret_cast<KavScanProc>(dlsym(kav.module, "kavssdif11"));
  kav.Answer = reinterpret_cast<KavAnswerProc>(dlsym(kav.module, "kavssdif13"));

  printf("%zu files, %.1f MiB (%d small, %d of 256 KiB, %d of 16 MiB, %d zips, %d EICAR), "
         "%u scanners, %d rounds\n",
         files.size(), bytes / 1048576.0, o.files.small, o.files.medium, o.files.large,
         o.files.zips, o.files.eicar, kScanners,
         o.rounds);
  std::vector<double> direct, inproc, worker, clamscan;
  int foundDirect = 0, foundKav = 0, foundWorker = 0, foundClamscan = 0;
  for (int r = 0; r < o.rounds; ++r) {
    Result d = ScanDirect(files, database);
    Result k = ScanKavssdi(kav, files, database);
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
