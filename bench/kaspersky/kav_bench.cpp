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
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "engines/kavssdi/kavssdi.h"
#include "engines/kavssdi/test_zip.h"
#include "tests/kaspersky/kav_installation.h"
#include "tests/kaspersky/slot_client.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr DWORD kScanners = 4;  // the worker's default KaParallelScanners

struct Options {
  int rounds = 5;
  int small = 400;   // 1..8 KiB text files
  int medium = 40;   // 256 KiB binaries
  int large = 6;     // 16 MiB binaries
  int zips = 40;     // archives of 12 members
  int eicar = 10;
};

struct Result {
  double seconds;
  int found;  // files reported infected or suspicious
};

std::string RandomBytes(std::mt19937_64& rng, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    memcpy(&bytes[i], &v, 8);
  }
  return bytes;
}

std::string RandomText(std::mt19937_64& rng, size_t size) {
  static const char words[] = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do ";
  std::string text;
  while (text.size() < size) text += words[rng() % (sizeof words - 1)];
  return text;
}

std::vector<std::string> MakeFiles(const std::string& folder, const Options& o,
                                   uint64_t* totalBytes) {
  std::mt19937_64 rng(42);
  std::vector<std::string> files;
  auto add = [&](const std::string& name, const std::string& bytes) {
    WriteFileBytes(folder + name, bytes);
    files.push_back(folder + name);
    *totalBytes += bytes.size();
  };
  // Every file unique: a clean-file cache never answers for a file it has not seen.
  for (int i = 0; i < o.small; ++i)
    add("small" + std::to_string(i) + ".txt", std::to_string(i) + RandomText(rng, 1024 + rng() % 7168));
  for (int i = 0; i < o.medium; ++i)
    add("medium" + std::to_string(i) + ".bin", RandomBytes(rng, 256 << 10));
  for (int i = 0; i < o.large; ++i)
    add("large" + std::to_string(i) + ".bin", RandomBytes(rng, 16 << 20));
  for (int i = 0; i < o.zips; ++i) {
    std::vector<ZipMember> members;
    for (int m = 0; m < 12; ++m)
      members.push_back({"member" + std::to_string(m) + ".txt", RandomText(rng, 4096 + rng() % 61440)});
    add("archive" + std::to_string(i) + ".zip", BuildZip(members));
  }
  for (int i = 0; i < o.eicar; ++i)
    add("eicar" + std::to_string(i) + ".com", kEicar + std::string("\n") + std::to_string(i));
  return files;
}

bool Found(const char* text) { return text[0] == '7'; }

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

  std::atomic<size_t> next{0};
  std::atomic<int> found{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (DWORD t = 0; t < kScanners; ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < files.size();) {
        const char* name = nullptr;
        unsigned long scanned = 0;
        if (cl_scanfile(files[i].c_str(), &name, &scanned, engine, &options) == CL_VIRUS) ++found;
      }
    });
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  cl_engine_free(engine);
  return {seconds, found};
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

Result ScanWorker(KavInstallation* inst, const std::vector<std::string>& files) {
  pid_t pid = KavStartWorker(*inst, "Av1", false);
  if (!KavWaitServing(*inst, 1, pid, 60000)) {
    fprintf(stderr, "QvxAvKScan did not start: %s\n",
            EngineBlock(inst->channel.view, ENGINE_KAV, 1)->StatusText);
    exit(1);
  }
  SlotClient client;
  if (!SlotClientOpen(&client, inst->channel.view, 1)) {
    fprintf(stderr, "cannot open the slot events\n");
    exit(1);
  }
  std::atomic<size_t> next{0};
  std::atomic<int> found{0};
  std::atomic<int> failed{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int slot = 0; slot < SCAN_SLOTS; ++slot)
    threads.emplace_back([&, slot] {
      for (size_t i; (i = next++) < files.size();) {
        std::string result = SlotScan(&client, slot, files[i], 300000);
        if (result[0] == '(') ++failed;
        if (Found(result.c_str())) ++found;
      }
    });
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) fprintf(stderr, "%d worker scans got no answer\n", failed.load());
  ChannelStore(EngineBlock(inst->channel.view, ENGINE_KAV, 1)->ShutdownRequest, 1);
  SetEvent(client.command[0]);
  KavStopWorker(inst, 1, pid, 30000);
  ChannelStore(EngineBlock(inst->channel.view, ENGINE_KAV, 1)->ShutdownRequest, 0);
  SlotClientClose(&client);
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    int value = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--rounds")) o.rounds = std::max(1, value);
    else if (!strcmp(argv[i], "--small")) o.small = value;
    else if (!strcmp(argv[i], "--large")) o.large = value;
    else if (!strcmp(argv[i], "--zips")) o.zips = value;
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
  uint64_t bytes = 0;
  std::vector<std::string> files = MakeFiles(folder, o, &bytes);
  std::string list = inst.root + "/files.lst";
  {
    FILE* f = fopen(list.c_str(), "w");
    for (const std::string& path : files) fprintf(f, "%s\n", path.c_str());
    fclose(f);
  }
  for (const std::string& path : files) ReadFileBytes(path);  // into the page cache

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
         files.size(), bytes / 1048576.0, o.small, o.medium, o.large, o.zips, o.eicar, kScanners,
         o.rounds);
  std::vector<double> direct, inproc, worker, clamscan;
  int foundDirect = 0, foundKav = 0, foundWorker = 0, foundClamscan = 0;
  for (int r = 0; r < o.rounds; ++r) {
    Result d = ScanDirect(files, database);
    Result k = ScanKavssdi(kav, files, database);
    Result w = ScanWorker(&inst, files);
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
  double n = static_cast<double>(files.size());
  auto row = [n](const char* name, const std::vector<double>& t, int found) {
    double best = *std::min_element(t.begin(), t.end());
    printf("%-10s %10.3f %12.1f %10.3f %8d\n", name, best, n / best, Median(t), found);
  };
  printf("%-10s %10s %12s %10s %8s\n", "path", "best s", "files/s", "median s", "found");
  row("direct", direct, foundDirect);
  row("kavssdi", inproc, foundKav);
  row("worker", worker, foundWorker);
  if (!clamscan.empty())
    row("clamscan", clamscan, foundClamscan);
  else
    printf("clamscan   not installed (apt-get install clamav)\n");
  auto best = [](const std::vector<double>& t) { return *std::min_element(t.begin(), t.end()); };
  printf("worker / direct:  %.3f best, %.3f median (goal: at most 1.10)\n",
         best(worker) / best(direct), Median(worker) / Median(direct));
  printf("worker / kavssdi: %.3f best, %.3f median (the channel's own cost)\n",
         best(worker) / best(inproc), Median(worker) / Median(inproc));
  KavUninstall(&inst);
  return 0;
}
