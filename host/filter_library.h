// Web filter libraries: loading, ordering, termination.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/proxy_config.h"
#include "platform/isapi/httpfilt.h"

struct LoadedFilter {
  std::string path;
  std::string guid;  // "" for --filter libraries
  int priority = 1;  // of the configuration entry (2 high, 1 medium, 0 low)
  void* handle = nullptr;
  PFN_HTTPFILTERPROC proc = nullptr;
  PFN_TERMINATEFILTER terminate = nullptr;
  PFN_VENDRELREOPENLOGS reopen_logs = nullptr;  // optional
  DWORD flags = 0;  // what GetFilterVersion returned
  std::string description;
};

// Every call into a filter passes this gate. Shutdown closes it, after which no notification
// reaches a filter, and waits until no thread is inside one before TerminateFilter unmaps what
// those threads use. Two atomics, no lock: the gate is passed several times per request.
struct FilterGate {
  // Threads inside a filter, counted in shards of one cache line each (by connection), so that
  // connection threads entering filters at once do not all write one line.
  static constexpr size_t kShards = 32;
  struct alignas(64) Shard {
    std::atomic<uint32_t> inside{0};
  };
  Shard shards[kShards];
  std::atomic<bool> closed{false};

  // False (and not entered) once the gate is closed. key: the caller's shard, e.g. its
  // connection id; Leave gets the same.
  bool Enter(uint32_t key) {
    std::atomic<uint32_t>& inside = shards[key % kShards].inside;
    inside.fetch_add(1);
    if (!closed.load()) return true;
    inside.fetch_sub(1);
    return false;
  }
  void Leave(uint32_t key) { shards[key % kShards].inside.fetch_sub(1); }
  uint32_t Inside() const {
    uint32_t n = 0;
    for (const Shard& s : shards) n += s.inside.load();
    return n;
  }
  // Closes the gate: no call enters from now on. Returns how many threads are inside.
  uint32_t Close() {
    closed.store(true);
    return Inside();
  }
  // Waits up to timeout_ms for the threads inside to leave; true when none is left.
  bool WaitEmpty(uint32_t timeout_ms);
};

// dlopen()s path, resolves the three exports and calls GetFilterVersion.
bool LoadFilterLibrary(const std::string& path, LoadedFilter* filter, std::string* error);

// Loads the enabled web filters of config (limited to the references of this server when it
// has any) and then the extra paths, and puts them in calling order.
bool LoadFilters(const ProxyConfig& config, const std::vector<std::string>& extra_paths,
                 std::vector<LoadedFilter>* filters, std::string* error);

// Calling order: configured priority, then the order flag of GetFilterVersion, then load order.
void OrderFilters(std::vector<LoadedFilter>* filters);

// VendrelReopenLogs of each filter that has it, through the gate (none once it is closed).
void ReopenFilterLogs(std::vector<LoadedFilter>* filters, FilterGate* gate);

// TerminateFilter(0) on each filter, in calling order.
void TerminateFilters(std::vector<LoadedFilter>* filters);
