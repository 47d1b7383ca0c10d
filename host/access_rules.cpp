#include "host/access_rules.h"

#include "host/http_message.h"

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
