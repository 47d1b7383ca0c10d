#include "host/proxy_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/base/root.h"

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool ParseU64(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *value = v;
  return true;
}

bool ParseU32(const std::string& text, uint32_t* value) {
  uint64_t v;
  if (!ParseU64(text, &v) || v > 0xFFFFFFFFu) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool ParsePriority(const std::string& text, int* priority) {
  if (text == "high" || text == "2") *priority = 2;
  else if (text == "medium" || text == "1") *priority = 1;
  else if (text == "low" || text == "0") *priority = 0;
  else return false;
  return true;
}

std::string Where(const std::string& path, size_t line) {
  return path + " entry " + std::to_string(line + 1) + ": ";
}

bool LoadProxyConf(const std::string& path, ProxyConfig* c, std::string* error) {
  std::vector<std::string> lines;
  bool missing;
  if (!ReadConfigLines(path, &lines, &missing)) {
    *error = "cannot read " + path;
    return false;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t eq = lines[i].find('=');
    if (eq == std::string::npos) {
      *error = Where(path, i) + "no '='";
      return false;
    }
    std::string key = Trim(lines[i].substr(0, eq));
    std::string value = Trim(lines[i].substr(eq + 1));
    bool ok = true;
    if (key == "listen") {
      ListenAddress a;
      ok = ParseListenAddress(value, &a);
      if (ok) c->listen.push_back(a);
    } else if (key == "server_name") {
      c->server_name = value;
    } else if (key == "auth") {
      ok = value == "off" || value == "basic";
      c->auth = value == "basic";
    } else if (key == "auth_realm") {
      ok = value.find('"') == std::string::npos && value.find('\\') == std::string::npos;
      c->auth_realm = value;
    } else if (key == "access_log") {
      c->access_log = value == "off" ? "" : ConfigRelativePath(c->dir, value);
    } else if (key == "max_connections") {
      ok = ParseU32(value, &c->max_connections) && c->max_connections > 0;
    } else if (key == "max_client_connections") {
      ok = ParseU32(value, &c->max_client_connections) && c->max_client_connections > 0;
    } else if (key == "max_header_bytes") {
      ok = ParseU32(value, &c->max_header_bytes) && c->max_header_bytes >= 1024;
    } else if (key == "idle_timeout_ms") {
      ok = ParseU32(value, &c->idle_timeout_ms);
    } else if (key == "header_timeout_ms") {
      ok = ParseU32(value, &c->header_timeout_ms) && c->header_timeout_ms > 0;
    } else if (key == "first_byte_timeout_ms") {
      ok = ParseU32(value, &c->first_byte_timeout_ms);
    } else if (key == "connect_timeout_ms") {
      ok = ParseU32(value, &c->connect_timeout_ms);
    } else if (key == "read_timeout_ms") {
      ok = ParseU32(value, &c->read_timeout_ms);
    } else if (key == "write_timeout_ms") {
      ok = ParseU32(value, &c->write_timeout_ms);
    } else if (key == "shutdown_grace_ms") {
      ok = ParseU32(value, &c->shutdown_grace_ms);
    } else if (key == "event_loops") {
      ok = ParseU32(value, &c->event_loops);
    } else if (key == "max_filter_memory") {
      ok = ParseU64(value, &c->max_filter_memory);
    } else if (key == "local_destinations") {
      ok = value == "deny" || value == "allow";
      c->allow_local_destinations = value == "allow";
    } else if (key == "connect_ports") {
      ok = ParsePortList(value, &c->connect_ports);
    } else if (ParseTlsSetting(key, value, c->dir, &c->tls, &ok)) {
    } else if (ParseIcapSetting(key, value, &c->icap, &ok)) {
    } else {
      fprintf(stderr, "vendrel-proxy: %sunknown key \"%s\" ignored\n", Where(path, i).c_str(),
              key.c_str());
    }
    if (!ok) {
      *error = Where(path, i) + "bad value for " + key;
      return false;
    }
  }
  return true;
}

// Reads a table file (a missing one is empty) and hands each entry's fields, with its index for
// the error text, to take; take returns false, with *error set, at a bad entry.
template <typename Take>
bool LoadTable(const std::string& path, std::string* error, Take take) {
  std::vector<std::string> lines;
  bool missing;
  if (!ReadConfigLines(path, &lines, &missing)) {
    *error = "cannot read " + path;
    return false;
  }
  for (size_t i = 0; i < lines.size(); ++i)
    if (!take(i, SplitFields(lines[i]))) return false;
  return true;
}

bool LoadWebFilters(const std::string& path, ProxyConfig* c, std::string* error) {
  return LoadTable(path, error, [&](size_t i, const std::vector<std::string>& f) {
    WebFilterEntry e;
    if (f.size() < 4 || f[0].empty() || (f[1] != "0" && f[1] != "1") ||
        !ParsePriority(f[2], &e.priority) || f[3].empty()) {
      *error = Where(path, i) + "expected GUID, enabled, priority, path";
      return false;
    }
    e.guid = f[0];
    e.enabled = f[1] == "1";
    e.path = f[3];
    if (f.size() > 4) e.name = f[4];
    if (f.size() > 5) e.description = f[5];
    if (f.size() > 6) e.vendor = f[6];
    if (f.size() > 7) e.version = f[7];
    if (f.size() > 8) e.direction = atoi(f[8].c_str());
    c->web_filters.push_back(e);
    return true;
  });
}

bool LoadServers(const std::string& path, ProxyConfig* c, std::string* error) {
  return LoadTable(path, error, [&](size_t i, const std::vector<std::string>& f) {
    if (f.size() != 2 || f[0].empty() || f[1].empty()) {
      *error = Where(path, i) + "expected server, GUID";
      return false;
    }
    c->server_refs.push_back(ServerFilterRef{f[0], f[1]});
    return true;
  });
}

bool LoadDestinations(const std::string& path, ProxyConfig* c, std::string* error) {
  return LoadTable(path, error, [&](size_t i, const std::vector<std::string>& f) {
    if (f.size() > 2 || f[0].empty()) {
      *error = Where(path, i) + "expected set, pattern";
      return false;
    }
    c->destinations.push_back(DestinationEntry{f[0], f.size() == 2 ? Trim(f[1]) : ""});
    return true;
  });
}

bool LoadRules(const std::string& path, ProxyConfig* c, std::string* error) {
  return LoadTable(path, error, [&](size_t i, const std::vector<std::string>& f) {
    AccessRule r;
    bool ok = f.size() >= 2 && !f[1].empty();
    if (ok && f[0] == "deny" && f.size() == 2) r.action = RULE_DENY;
    else if (ok && f[0] == "allow" && f.size() == 2) r.action = RULE_ALLOW;
    else if (ok && f[0] == "redirect" && f.size() == 3 && !f[2].empty()) r.action = RULE_REDIRECT;
    else ok = false;
    // The URL goes into a Location header: no control characters.
    if (ok && r.action == RULE_REDIRECT)
      for (char ch : f[2])
        if (static_cast<unsigned char>(ch) < 0x21) ok = false;
    if (!ok) {
      *error = Where(path, i) + "expected deny|allow SET or redirect SET URL";
      return false;
    }
    r.set = f[1];
    if (r.action == RULE_REDIRECT) r.url = f[2];
    c->rules.push_back(r);
    return true;
  });
}

}  // namespace

std::string DefaultConfigDir() { return RootPath("/etc/vendrel-proxy"); }

std::string ConfigRelativePath(const std::string& dir, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return dir + "/" + path;
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

bool ReadConfigLines(const std::string& path, std::vector<std::string>* lines, bool* missing) {
  lines->clear();
  *missing = false;
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) {
      *missing = true;
      return true;
    }
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    lines->push_back(line);
  }
  return !in.bad();
}

bool WriteConfigFile(const std::string& path, const std::string& content, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  fchmod(fd, mode);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == content.size() && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool ParseListenAddress(const std::string& text, ListenAddress* address) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr a6;
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
  }
  uint32_t p;
  if (!ParseU32(port, &p) || p > 65535) return false;
  address->host = host;
  address->port = static_cast<uint16_t>(p);
  return true;
}

bool LoadProxyConfig(const std::string& dir, ProxyConfig* config, std::string* error) {
  config->dir = dir;
  config->tls.ca_dir = dir + "/ca";
  config->access_log = RootPath("/var/log/vendrel-proxy/access.log");
  return LoadProxyConf(dir + "/proxy.conf", config, error) &&
         LoadWebFilters(dir + "/webfilters", config, error) &&
         LoadServers(dir + "/servers", config, error) &&
         LoadAccessFiles(dir, config, error);
}

bool LoadAccessFiles(const std::string& dir, ProxyConfig* config, std::string* error) {
  return LoadDestinations(dir + "/destsets", config, error) &&
         LoadRules(dir + "/rules", config, error);
}
