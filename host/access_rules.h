// Destination sets and the access rules over them.
#pragma once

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
