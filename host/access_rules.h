// Destination sets and the access rules over them.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/proxy_config.h"

// Whether host (lower case, no port) matches a destination-set pattern: a name compared without
// case, "*.domain" for every name under domain, "*" for all.
bool MatchDestination(std::string_view pattern, std::string_view host);

// Whether host is in the named set.
bool InDestinationSet(const ProxyConfig& config, std::string_view set, std::string_view host);

// The first rule whose set holds host, or nullptr.
const AccessRule* FindAccessRule(const ProxyConfig& config, std::string_view host);

// The destination sets and rules in force: those read at start, read again when "destsets" or
// "rules" of the configuration folder change (looked at no more than once a second), so that
// sets changed by the administration layer or a script take effect without a restart. Files
// that no longer read keep the sets and rules before them (with a line on standard error).
struct LiveAccessRules {
  std::mutex lock;
  std::shared_ptr<const ProxyConfig> current;  // destinations and rules only
  std::string stamp;                           // the files as they were when read
  uint64_t checked_ms = 0;
  // Read without the lock: how often current was replaced, and when the files are looked at next.
  std::atomic<uint64_t> generation{0};
  std::atomic<uint64_t> next_check_ms{0};
};

// The sets and rules to decide a request with; config is the start-up configuration.
std::shared_ptr<const ProxyConfig> CurrentAccessRules(LiveAccessRules* live,
                                                      const ProxyConfig& config);

// The sets and rules a connection keeps from one request to the next.
struct HeldAccessRules {
  std::shared_ptr<const ProxyConfig> rules;
  uint64_t generation = 0;
};
// The same as CurrentAccessRules, for a connection: while the files are not due to be looked at
// and nothing was replaced, the rules it holds, without the lock or a new reference.
const ProxyConfig& HeldCurrentAccessRules(LiveAccessRules* live, const ProxyConfig& config,
                                          HeldAccessRules* held);
