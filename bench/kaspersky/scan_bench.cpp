/*
 * Writes a repeatable set of test files, has threads scan them against the clock, and turns the
 * times into table rows. One file set can serve several scanners: RunOnThreads knows nothing of
 * engines and only calls the function it is given. The worker path builds on it by using the
 * thread number as the slot number, so two threads never share a slot. Workers must be started
 * before a scan and stopped after it, and both steps lie outside the measured time.
 */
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

using Clock = std::chrono::steady_clock;

namespace {

// Fills eight bytes at a time, so a size that is no multiple of 8 would keep zero bytes at its
// end. The sizes used here, 256 KiB and 16 MiB, divide evenly.
std::string RandomBytes(std::mt19937_64& rng, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    memcpy(&bytes[i], &v, 8);
  }
  return bytes;
}

// Picks single letters, not whole words, from the string; the - 1 keeps its terminating zero out
// of the text.
std::string RandomText(std::mt19937_64& rng, size_t size) {
  static const char words[] = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do ";
  std::string text;
  while (text.size() < size) text += words[rng() % (sizeof words - 1)];
  return text;
}

}  // namespace

// The same seed and options give the same files, because every size and byte comes from one
// generator in a fixed order. Reordering the loops changes the contents.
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
    // Each member holds 4096 to 65535 bytes of text before packing.
    for (int m = 0; m < 12; ++m)
      members.push_back({"member" + std::to_string(m) + ".txt", RandomText(rng, 4096 + rng() % 61440)});
    add("archive" + std::to_string(i) + ".zip", BuildZip(members));
  }
  // The tag and number after the newline make each file different: with seed 42, file 3 ends in
  // 423.
  for (int i = 0; i < o.eicar; ++i)
    add("eicar" + std::to_string(i) + ".com", kEicar + std::string("\n") + tag + std::to_string(i));
  for (const std::string& path : set.paths) ReadFileBytes(path);  // into the page cache
  return set;
}

// The threads draw indexes from one counter, so a thread with small files simply takes more of
// them. With 3 files and 2 threads, indexes 0 to 2 are scanned and 3 and 4 end the threads.
// Starting and joining the threads is part of the time.
BenchResult RunOnThreads(int threads, const std::vector<std::string>& files,
                         const std::function<bool(int, const std::string&)>& scan) {
  std::atomic<size_t> next{0};
  std::atomic<int> found{0};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  // t is captured by value, since the loop changes it while earlier threads still run.
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (size_t i; (i = next++) < files.size();)
        if (scan(t, files[i])) ++found;
    });
  for (std::thread& t : pool) t.join();
  return {std::chrono::duration<double>(Clock::now() - start).count(), found};
}

void StartSlotWorkers(KavInstallation* inst, const std::vector<ChannelEngine>& engines,
                      SlotWorkers* workers) {
  workers->inst = inst;
  for (ChannelEngine engine : engines) {
    SlotWorker w{engine, KavStartWorker(*inst, "Av1", false, engine), {}};
    // The slots are opened only once the worker serves, with up to 60 seconds allowed for that.
    if (!KavWaitServing(*inst, 1, w.pid, 60000, engine) ||
        !SlotClientOpen(&w.client, inst->channel.view, 1, engine)) {
      fprintf(stderr, "%s did not start: %s\n", engine == ENGINE_KAV ? "QvxAvKScan" : "QvxAvScan",
              EngineBlock(inst->channel.view, engine, 1)->StatusText);
      exit(1);
    }
    workers->running.push_back(w);
  }
}

BenchResult ScanWithWorkers(SlotWorkers* workers, const std::vector<ChannelEngine>& engines,
                            const std::vector<std::string>& files, int threads) {
  // These pointers go into running, so no worker may be added or removed during the scan.
  std::vector<SlotWorker*> used;  // Kaspersky first when both are given so
  for (ChannelEngine engine : engines)
    for (SlotWorker& w : workers->running)
      if (w.engine == engine) used.push_back(&w);
  std::atomic<int> failed{0};
  BenchResult result = RunOnThreads(threads, files, [&](int slot, const std::string& path) {
    bool found = false;
    for (SlotWorker* w : used)
      if (!SlotPost(&w->client, slot, path)) ++failed;
    // Every engine is waited for even after a finding, as the slot is used again for this thread's
    // next file. An empty text gives text[0] as zero and counts as no finding.
    for (SlotWorker* w : used) {
      std::string text;
      if (!SlotWait(&w->client, slot, 300000, &text)) ++failed;
      found = found || text[0] == '7';
    }
    return found;
  });
  if (failed) fprintf(stderr, "%d slot scans got no answer\n", failed.load());
  return result;
}

void StopSlotWorkers(SlotWorkers* workers) {
  ControlChannel* view = workers->inst->channel.view;
  for (SlotWorker& w : workers->running) {
    ChannelStore(EngineBlock(view, w.engine, 1)->ShutdownRequest, 1);
    // The Kaspersky command loop looks at the request when a wait returns: wake it now. (The
    // BitDefender slot threads look every 250 ms; a signalled command would be scanned.)
    if (w.engine == ENGINE_KAV) SetEvent(w.client.command[0]);
    KavStopWorker(workers->inst, 1, w.pid, 30000, w.engine);
    // Cleared only after the stop call, so the next worker started on this instance does not meet
    // an old request.
    ChannelStore(EngineBlock(view, w.engine, 1)->ShutdownRequest, 0);
    SlotClientClose(&w.client);
  }
  workers->running.clear();
}

BenchResult ScanThroughSlots(KavInstallation* inst, const std::vector<ChannelEngine>& engines,
                             const std::vector<std::string>& files, int threads) {
  SlotWorkers workers;
  StartSlotWorkers(inst, engines, &workers);
  BenchResult result = ScanWithWorkers(&workers, engines, files, threads);
  StopSlotWorkers(&workers);
  return result;
}

// Needs at least one time; an empty list has no smallest element to read.
double Best(const std::vector<double>& seconds) {
  return *std::min_element(seconds.begin(), seconds.end());
}

// Sorts its own copy, so the caller's order of rounds stays. An even count gives the upper middle
// value: for 1, 2, 3, 4 it is 3.
double Median(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

void PrintHeader() {
  printf("%-12s %10s %12s %10s %8s\n", "path", "best s", "files/s", "median s", "found");
}

// The rate comes from the best round: 500 files in 2 s print as 250.0. The column widths must
// match PrintHeader.
void PrintRow(const char* name, const std::vector<double>& seconds, size_t files, int found) {
  double best = Best(seconds);
  printf("%-12s %10.3f %12.1f %10.3f %8d\n", name, best, static_cast<double>(files) / best,
         Median(seconds), found);
}
