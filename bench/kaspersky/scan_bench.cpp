#include "bench/kaspersky/scan_bench.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "engines/kavssdi/test_zip.h"
#include "tests/kaspersky/slot_client.h"

using Clock = std::chrono::steady_clock;

namespace {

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

}  // namespace

FileSet MakeFileSet(const std::string& folder, const FileSetOptions& o, uint64_t seed) {
  std::mt19937_64 rng(seed);
  FileSet set;
  const std::string tag = std::to_string(seed);
  auto add = [&](const std::string& name, const std::string& bytes) {
    WriteFileBytes(folder + name, bytes);
    set.paths.push_back(folder + name);
    set.bytes += bytes.size();
  };
  for (int i = 0; i < o.small; ++i)
    add("small" + std::to_string(i) + ".txt",
        tag + "-" + std::to_string(i) + RandomText(rng, 1024 + rng() % 7168));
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
    add("eicar" + std::to_string(i) + ".com", kEicar + std::string("\n") + tag + std::to_string(i));
  for (const std::string& path : set.paths) ReadFileBytes(path);  // into the page cache
  return set;
}

BenchResult RunOnThreads(int threads, const std::vector<std::string>& files,
                         const std::function<bool(int, const std::string&)>& scan) {
  std::atomic<size_t> next{0};
  std::atomic<int> found{0};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (size_t i; (i = next++) < files.size();)
        if (scan(t, files[i])) ++found;
    });
  for (std::thread& t : pool) t.join();
  return {std::chrono::duration<double>(Clock::now() - start).count(), found};
}

BenchResult ScanThroughSlots(KavInstallation* inst, const std::vector<ChannelEngine>& engines,
                             const std::vector<std::string>& files, int threads) {
  struct Running {
    ChannelEngine engine;
    pid_t pid;
    SlotClient client;
  };
  std::vector<Running> running;
  for (ChannelEngine engine : engines) {
    Running r{engine, KavStartWorker(*inst, "Av1", false, engine), {}};
    if (!KavWaitServing(*inst, 1, r.pid, 60000, engine) ||
        !SlotClientOpen(&r.client, inst->channel.view, 1, engine)) {
      fprintf(stderr, "%s did not start: %s\n", engine == ENGINE_KAV ? "QvxAvKScan" : "QvxAvScan",
              EngineBlock(inst->channel.view, engine, 1)->StatusText);
      exit(1);
    }
    running.push_back(r);
  }
  std::atomic<int> failed{0};
  BenchResult result = RunOnThreads(threads, files, [&](int slot, const std::string& path) {
    bool found = false;
    for (Running& r : running)  // Kaspersky first when both are given so
      if (!SlotPost(&r.client, slot, path)) ++failed;
    for (Running& r : running) {
      std::string text;
      if (!SlotWait(&r.client, slot, 300000, &text)) ++failed;
      found = found || text[0] == '7';
    }
    return found;
  });
  if (failed) fprintf(stderr, "%d slot scans got no answer\n", failed.load());
  for (Running& r : running) {
    ChannelStore(EngineBlock(inst->channel.view, r.engine, 1)->ShutdownRequest, 1);
    // The Kaspersky command loop looks at the request when a wait returns: wake it now. (The
    // BitDefender slot threads look every 250 ms; a signalled command would be scanned.)
    if (r.engine == ENGINE_KAV) SetEvent(r.client.command[0]);
    KavStopWorker(inst, 1, r.pid, 30000, r.engine);
    ChannelStore(EngineBlock(inst->channel.view, r.engine, 1)->ShutdownRequest, 0);
    SlotClientClose(&r.client);
  }
  return result;
}

double Best(const std::vector<double>& seconds) {
  return *std::min_element(seconds.begin(), seconds.end());
}

double Median(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

void PrintHeader() {
  printf("%-12s %10s %12s %10s %8s\n", "path", "best s", "files/s", "median s", "found");
}

void PrintRow(const char* name, const std::vector<double>& seconds, size_t files, int found) {
  double best = Best(seconds);
  printf("%-12s %10.3f %12.1f %10.3f %8d\n", name, best, static_cast<double>(files) / best,
         Median(seconds), found);
}
