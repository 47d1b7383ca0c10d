#include "host/access_rules.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "host/http_message.h"
#include "host/net.h"

bool MatchDestination(std::string_view pattern, std::string_view host) {
  if (pattern == "*") return true;
  if (pattern.size() > 2 && pattern.substr(0, 2) == "*.") {
    std::string_view suffix = pattern.substr(1);  // ".domain"
    return host.size() > suffix.size() &&
           EqualsNoCase(host.substr(host.size() - suffix.size()), suffix);
  }
  return !pattern.empty() && EqualsNoCase(pattern, host);
}

bool InDestinationSet(const ProxyConfig& config, std::string_view set, std::string_view host) {
  // A fully qualified name written with its final dot is the same name.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  for (const DestinationEntry& e : config.destinations)
    if (e.set == set && MatchDestination(e.pattern, host)) return true;
  return false;
}

const AccessRule* FindAccessRule(const ProxyConfig& config, std::string_view host) {
  for (const AccessRule& r : config.rules)
    if (InDestinationSet(config, r.set, host)) return &r;
  return nullptr;
}

namespace {

constexpr uint64_t kAccessCheckMs = 1000;

// Identity, size and change time of both files ("-" for one that is missing).
std::string AccessStamp(const std::string& dir) {
  std::string stamp;
  for (const char* name : {"/destsets", "/rules"}) {
    struct stat st{};
    if (stat((dir + name).c_str(), &st) != 0) {
      stamp += "-;";
      continue;
    }
    stamp += std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ";";
  }
  return stamp;
}

std::shared_ptr<const ProxyConfig> RulesOf(const ProxyConfig& from) {
  auto c = std::make_shared<ProxyConfig>();
  c->dir = from.dir;
  c->destinations = from.destinations;
  c->rules = from.rules;
  return c;
}

// Under live->lock: current, replaced when the files changed.
std::shared_ptr<const ProxyConfig> LockedCurrentAccessRules(LiveAccessRules* live,
                                                            const ProxyConfig& config) {
  const uint64_t now = MonotonicMs();
  if (live->current == nullptr) {
    // The files may have changed since start-up: the first request reads them as they are now.
    live->stamp = AccessStamp(config.dir);
    live->checked_ms = now;
    ProxyConfig fresh;
    fresh.dir = config.dir;
    std::string error;
    live->current = !config.dir.empty() && LoadAccessFiles(config.dir, &fresh, &error)
                        ? RulesOf(fresh)
                        : RulesOf(config);
    live->generation.fetch_add(1);
    return live->current;
  }
  if (config.dir.empty() || now - live->checked_ms < kAccessCheckMs) return live->current;
  live->checked_ms = now;
  std::string stamp = AccessStamp(config.dir);
  if (stamp == live->stamp) return live->current;
  live->stamp = stamp;
  ProxyConfig fresh;
  fresh.dir = config.dir;
  std::string error;
  if (!LoadAccessFiles(config.dir, &fresh, &error)) {
    fprintf(stderr, "vendrel-proxy: destination sets and rules not read again: %s\n",
            error.c_str());
    return live->current;
  }
  live->current = RulesOf(fresh);
  live->generation.fetch_add(1);
  return live->current;
}

// Under live->lock: the rules, and when the files are looked at next (never without a folder).
std::shared_ptr<const ProxyConfig> LockedRules(LiveAccessRules* live, const ProxyConfig& config) {
  std::shared_ptr<const ProxyConfig> rules = LockedCurrentAccessRules(live, config);
  live->next_check_ms = config.dir.empty() ? UINT64_MAX : live->checked_ms + kAccessCheckMs;
  return rules;
}

}  // namespace

std::shared_ptr<const ProxyConfig> CurrentAccessRules(LiveAccessRules* live,
                                                      const ProxyConfig& config) {
  std::lock_guard<std::mutex> hold(live->lock);
  return LockedRules(live, config);
}

const ProxyConfig& HeldCurrentAccessRules(LiveAccessRules* live, const ProxyConfig& config,
                                          HeldAccessRules* held) {
  if (held->rules && held->generation == live->generation.load() && MonotonicMs() < live->next_check_ms.load())
    return *held->rules;
  std::lock_guard<std::mutex> hold(live->lock);
  held->rules = LockedRules(live, config);
  held->generation = live->generation.load();
  return *held->rules;
}
