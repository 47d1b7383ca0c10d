// The proxy's configuration folder: proxy.conf, users, webfilters, servers, destsets, rules.
// One entry a line, TAB between fields; writers replace a file atomically (WriteConfigFile).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/icap_settings.h"
#include "host/port_list.h"
#include "host/tls_settings.h"

struct ListenAddress {
  std::string host;  // numeric address
  uint16_t port = 0;
};

// A web filter entry of "webfilters".
struct WebFilterEntry {
  std::string guid;
  bool enabled = false;
  int priority = 1;  // 2 high, 1 medium, 0 low
  std::string path;  // as written; relative paths are taken from the folder
  std::string name, description, vendor, version;
  int direction = 0;
};

struct ServerFilterRef {
  std::string server;
  std::string guid;
};

struct DestinationEntry {
  std::string set;
  std::string pattern;  // "" for a line that only declares the set
};

enum RuleAction { RULE_ALLOW, RULE_DENY, RULE_REDIRECT };

struct AccessRule {
  RuleAction action = RULE_DENY;
  std::string set;
  std::string url;  // RULE_REDIRECT
};

struct ProxyConfig {
  std::string dir;
  std::vector<ListenAddress> listen;
  std::string server_name = "vendrel-proxy";
  bool auth = false;
  std::string auth_realm = "Vendrel Proxy";
  std::string access_log;  // "" = off
  uint32_t max_connections = 4096;
  uint32_t max_client_connections = 256;  // from one client address
  uint32_t max_header_bytes = 65536;
  uint32_t idle_timeout_ms = 60000;
  uint32_t header_timeout_ms = 20000;  // a request header, from its first byte to its end
  uint32_t first_byte_timeout_ms = 10000;  // a new connection until its first byte; 0: idle_timeout_ms
  uint32_t connect_timeout_ms = 10000;
  uint32_t read_timeout_ms = 120000;
  uint32_t write_timeout_ms = 120000;
  uint32_t shutdown_grace_ms = 10000;
  uint32_t event_loops = 0;  // loops connections wait on between reads; 0: 2/5 of the processors
  uint64_t max_filter_memory = 64ull << 20;
  // "local_destinations": whether services of this machine may be reached through the proxy
  // (its own ports never may).
  bool allow_local_destinations = false;
  PortList connect_ports = {{443, 443}};  // where CONNECT may open tunnels
  std::vector<WebFilterEntry> web_filters;
  std::vector<ServerFilterRef> server_refs;
  std::vector<DestinationEntry> destinations;
  std::vector<AccessRule> rules;
  TlsSettings tls;
  IcapSettings icap;  // the ICAP service beside the proxy (host/icap_service.h)
};

// The default folder: $VENDREL_ROOT/etc/vendrel-proxy.
std::string DefaultConfigDir();

// Reads every file of dir (missing files keep the defaults). False with a message in *error
// for a file that cannot be read or a line that cannot be understood.
bool LoadProxyConfig(const std::string& dir, ProxyConfig* config, std::string* error);

// Reads "destsets" and "rules" of dir into config's destinations and rules (as at start-up).
bool LoadAccessFiles(const std::string& dir, ProxyConfig* config, std::string* error);

bool ParseListenAddress(const std::string& text, ListenAddress* address);

// Splits a line at TAB characters.
std::vector<std::string> SplitFields(const std::string& line);

// Lines of a config file without comments and blank lines (trailing CR removed).
bool ReadConfigLines(const std::string& path, std::vector<std::string>* lines, bool* missing);

// Replaces path with content: writes path + ".tmp" (mode), syncs it and renames it over path.
bool WriteConfigFile(const std::string& path, const std::string& content, unsigned mode);

// A path from a config file: absolute as is, else joined to dir.
std::string ConfigRelativePath(const std::string& dir, const std::string& path);
