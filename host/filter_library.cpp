/*
 * Turns filter libraries on disk into the ordered list of entry points that a filter session
 * walks. LoadFilters picks the libraries, LoadFilterLibrary opens and checks each one, and
 * OrderFilters then fixes the calling order for the whole list. Log reopening passes the filter
 * gate like a notification, while TerminateFilters does not, so the gate should be closed and
 * empty before it runs.
 */
#include "host/filter_library.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// The high flag is tested first, so a filter that sets both high and medium ranks 2; one with
// neither ranks 0.
int OrderRank(DWORD flags) {
  if (flags & SF_NOTIFY_ORDER_HIGH) return 2;
  if (flags & SF_NOTIFY_ORDER_MEDIUM) return 1;
  return 0;
}

}  // namespace

// *filter is written only after each check has passed, so a failed load leaves it as it was. On
// success the handle stays open, since the stored function pointers lead into the library.
bool LoadFilterLibrary(const std::string& path, LoadedFilter* filter, std::string* error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    *error = "cannot load filter " + path + ": " + (e ? e : "unknown error");
    return false;
  }
  auto get_version = reinterpret_cast<PFN_GETFILTERVERSION>(dlsym(handle, "GetFilterVersion"));
  auto proc = reinterpret_cast<PFN_HTTPFILTERPROC>(dlsym(handle, "HttpFilterProc"));
  auto terminate = reinterpret_cast<PFN_TERMINATEFILTER>(dlsym(handle, "TerminateFilter"));
  // TerminateFilter may be absent: the pointer then stays null and TerminateFilters skips the
  // filter.
  if (!get_version || !proc) {
    *error = "filter " + path + " lacks GetFilterVersion or HttpFilterProc";
    dlclose(handle);
    return false;
  }
  HTTP_FILTER_VERSION version{};
  version.dwServerFilterVersion = HTTP_FILTER_REVISION;
  if (!get_version(&version)) {
    *error = "GetFilterVersion of " + path + " failed";
    dlclose(handle);
    return false;
  }
  // The library filled this array itself; the terminator bounds the copy into description below.
  version.lpszFilterDesc[SF_MAX_FILTER_DESC_LEN - 1] = '\0';
  filter->path = path;
  filter->handle = handle;
  filter->proc = proc;
  filter->terminate = terminate;
  filter->reopen_logs = reinterpret_cast<PFN_VENDRELREOPENLOGS>(dlsym(handle, VENDREL_REOPEN_LOGS_EXPORT));
  filter->flags = version.dwFlags;
  filter->description = version.lpszFilterDesc;
  return true;
}

bool LoadFilters(const ProxyConfig& config, const std::vector<std::string>& extra_paths,
                 std::vector<LoadedFilter>* filters, std::string* error) {
  bool server_listed = false;
  // References to other servers do not count: if none names this server, each enabled filter
  // loads.
  for (const ServerFilterRef& r : config.server_refs) server_listed |= r.server == config.server_name;
  for (const WebFilterEntry& e : config.web_filters) {
    if (!e.enabled) continue;
    if (server_listed) {
      bool referenced = false;
      for (const ServerFilterRef& r : config.server_refs)
        referenced |= r.server == config.server_name && r.guid == e.guid;
      if (!referenced) continue;
    }
    LoadedFilter f;
    if (!LoadFilterLibrary(ConfigRelativePath(config.dir, e.path), &f, error)) return false;
    f.guid = e.guid;
    f.priority = e.priority;
    filters->push_back(f);
  }
  for (const std::string& path : extra_paths) {
    LoadedFilter f;
    if (!LoadFilterLibrary(path, &f, error)) return false;
    // A library given on the command line ranks by its own order flag alone.
    f.priority = OrderRank(f.flags);
    filters->push_back(f);
  }
  OrderFilters(filters);
  return true;
}

void OrderFilters(std::vector<LoadedFilter>* filters) {
  // The stable sort keeps load order for ties. Priorities 1, 2, 1 with order ranks 0, 0, 2 are
  // called as second, third, first.
  std::stable_sort(filters->begin(), filters->end(), [](const LoadedFilter& a, const LoadedFilter& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return OrderRank(a.flags) > OrderRank(b.flags);
  });
}

void ReopenFilterLogs(std::vector<LoadedFilter>* filters, FilterGate* gate) {
  for (LoadedFilter& f : *filters) {
    // The export is tested before Enter, so a filter without it never leaves a count behind in
    // shard 0.
    if (!f.reopen_logs || !gate->Enter(0)) continue;
    f.reopen_logs();
    gate->Leave(0);
  }
}

void TerminateFilters(std::vector<LoadedFilter>* filters) {
  for (LoadedFilter& f : *filters)
    if (f.terminate) f.terminate(0);
}

bool FilterGate::WaitEmpty(uint32_t timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The count is read before the clock, so an empty gate gives true even with a timeout of 0.
  while (Inside() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
