// Settings of the ICAP service beside the proxy (proxy.conf keys icap_*).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct IcapSettings {
  bool on = false;                   // icap_listen is set
  std::string host;                  // icap_listen: numeric address
  uint16_t port = 1344;              // ... its port (1344 when none is given)
  // icap_clients: the ICAP clients (numeric addresses) that are served and whose X-Client-IP
  // and X-Authenticated-User are believed; every other one gets 403.
  std::vector<std::string> clients = {"127.0.0.1", "::1"};
  bool status_window = false;        // icap_status_window: action 2 stays the status window
  uint32_t max_connections = 100;    // icap_max_connections: ICAP connections at once
  uint32_t preview_bytes = 4096;     // icap_preview: the Preview the OPTIONS answer asks for
  uint32_t options_ttl = 300;        // icap_options_ttl: seconds an OPTIONS answer holds
};

// Takes key = value when it is one of the icap_* keys: true (with *ok false for a bad value),
// false for any other key.
bool ParseIcapSetting(const std::string& key, const std::string& value, IcapSettings* icap, bool* ok);

// Whether text is an IPv4 or IPv6 address in numeric form.
bool IsNumericAddress(const std::string& text);

// Whether address (numeric text) is on the allowed list.
bool IcapClientAllowed(const IcapSettings& icap, const std::string& address);
