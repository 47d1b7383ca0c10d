// The engines scanned without the workers, for the benchmarks: each engine's own library in
// this process (libclamav, libyara) and the stand-in libraries (kavssdi.so, bdcore.so) loaded
// with dlopen. Each call loads a fresh engine, times only the scans, and frees it again.
#pragma once

#include <string>
#include <vector>

#include "bench/kaspersky/scan_bench.h"
#include "engines/bdcore/bdcore.h"
#include "engines/kavssdi/kavssdi.h"

// libclamav with kavssdi.so's limits and options, one engine shared by threads threads.
BenchResult ScanClamav(const std::vector<std::string>& files, const std::string& database,
                       int threads);
// libyara: the folder's *.yar rules compiled once, one scanner per thread, each file scanned
// whole (zip members are not opened).
BenchResult ScanYara(const std::vector<std::string>& files, const std::string& folder,
                     int threads);

struct KavLibrary {
  KavInitProc Init;
  KavShutdownProc Shutdown;
  KavScanProc Scan;
  KavAnswerProc Answer;
};
struct BdLibrary {
  BdCoreInitProc Init;
  BdCoreUninitProc Uninit;
  BdCoreNewInstanceProc New;
  BdCoreDeleteInstanceProc Delete;
  BdCoreSetProc Set;
};
// From the build's bin folder; exits the benchmark when a library cannot be loaded.
KavLibrary LoadKavLibrary();
BdLibrary LoadBdLibrary();

// kavssdi.so with scanners engine threads, up to inFlight requests queued at once.
BenchResult ScanKavLibrary(const KavLibrary& lib, const std::vector<std::string>& files,
                           const std::string& database, int scanners, int inFlight);
// bdcore.so with one core per thread, archive scanning on as the worker sets it.
BenchResult ScanBdLibrary(const BdLibrary& lib, const std::vector<std::string>& files,
                          const std::string& folder, int threads);
