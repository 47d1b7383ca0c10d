// Settings of TLS inspection (proxy.conf keys tls_*).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/port_list.h"

struct TlsSettings {
  bool inspect = false;                 // tls_inspect = on
  PortList ports = {{443, 443}};        // tls_inspect_ports: CONNECT ports that are inspected
  std::vector<std::string> exceptions;  // tls_exception: destination sets that stay plain tunnels
  std::string ca_dir;                   // tls_ca_dir: ca.crt and ca.key; default DIR/ca
  std::string trust_file;               // tls_trust_file: origins' CAs; "" = the system store
  uint32_t leaf_cache = 1024;           // tls_leaf_cache: issued certificates kept in memory
};

// Takes key = value when it is one of the tls_* keys: true (with *ok false for a bad value),
// false for any other key. dir resolves relative paths.
bool ParseTlsSetting(const std::string& key, const std::string& value, const std::string& dir,
                     TlsSettings* tls, bool* ok);
