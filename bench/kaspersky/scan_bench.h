// What the scanning benchmarks share: the file sets, timing many scans on a number of threads,
// scanning through the workers' slots as the filter does (one engine or both at once), and the
// table of results.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/control_channel.h"
#include "tests/kaspersky/kav_installation.h"
#include "tests/kaspersky/slot_client.h"

struct FileSetOptions {
  int small = 400;   // 1..8 KiB text files
  int medium = 40;   // 256 KiB binaries
  int large = 6;     // 16 MiB binaries
  int zips = 40;     // archives of 12 members
  int eicar = 10;
};

struct FileSet {
  std::vector<std::string> paths;
  uint64_t bytes = 0;
};

// Writes the set into folder; every file unique (seed varies the bytes), so no clean-file
// cache answers for a file it has not scanned. The files are read once (page cache).
FileSet MakeFileSet(const std::string& folder, const FileSetOptions& options, uint64_t seed);

struct BenchResult {
  double seconds = 0;
  int found = 0;  // files reported infected or suspicious
};

// Hands every file once to scan(thread, path) on threads threads; scan answers true for a finding.
BenchResult RunOnThreads(int threads, const std::vector<std::string>& files,
                         const std::function<bool(int, const std::string&)>& scan);

// Av1 of each engine started, serving, and its slots open on the filter's side.
struct SlotWorker {
  ChannelEngine engine;
  pid_t pid;
  SlotClient client;
};
struct SlotWorkers {
  KavInstallation* inst;
  std::vector<SlotWorker> running;
};
// Exits the benchmark when a worker does not start.
void StartSlotWorkers(KavInstallation* inst, const std::vector<ChannelEngine>& engines,
                      SlotWorkers* workers);
// Scans every file through slots 0..threads-1 of the given engines' workers as the filter does
// (with both engines: posted to both, Kaspersky first, and waited for together). A file counts
// as found when any engine's answer begins with "7".
BenchResult ScanWithWorkers(SlotWorkers* workers, const std::vector<ChannelEngine>& engines,
                            const std::vector<std::string>& files, int threads);
void StopSlotWorkers(SlotWorkers* workers);
// All three for one file set.
BenchResult ScanThroughSlots(KavInstallation* inst, const std::vector<ChannelEngine>& engines,
                             const std::vector<std::string>& files, int threads);

double Best(const std::vector<double>& seconds);
double Median(std::vector<double> seconds);
// One row: best seconds, files per second at the best, median seconds, found.
void PrintHeader();
void PrintRow(const char* name, const std::vector<double>& seconds, size_t files, int found);
