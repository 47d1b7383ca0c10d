// Web filter libraries: loading, ordering, termination.
#pragma once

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
  DWORD flags = 0;  // what GetFilterVersion returned
  std::string description;
};

// dlopen()s path, resolves the three exports and calls GetFilterVersion.
bool LoadFilterLibrary(const std::string& path, LoadedFilter* filter, std::string* error);

// Loads the enabled web filters of config (limited to the references of this server when it
// has any) and then the extra paths, and puts them in calling order.
bool LoadFilters(const ProxyConfig& config, const std::vector<std::string>& extra_paths,
                 std::vector<LoadedFilter>* filters, std::string* error);

// Calling order: configured priority, then the order flag of GetFilterVersion, then load order.
void OrderFilters(std::vector<LoadedFilter>* filters);

// TerminateFilter(0) on each filter, in calling order.
void TerminateFilters(std::vector<LoadedFilter>* filters);
