#include "host/tls_settings.h"

#include <cstdlib>

#include "host/proxy_config.h"

namespace {

bool ParsePorts(const std::string& value, std::vector<uint16_t>* ports) {
  ports->clear();
  size_t i = 0;
  while (i < value.size()) {
    size_t end = value.find_first_of(", ", i);
    if (end == std::string::npos) end = value.size();
    std::string item = value.substr(i, end - i);
    i = end + 1;
    if (item.empty()) continue;
    char* stop = nullptr;
    unsigned long port = strtoul(item.c_str(), &stop, 10);
    if (*stop || port == 0 || port > 65535) return false;
    ports->push_back(static_cast<uint16_t>(port));
  }
  return !ports->empty();
}

}  // namespace

bool ParseTlsSetting(const std::string& key, const std::string& value, const std::string& dir,
                     TlsSettings* tls, bool* ok) {
  *ok = true;
  if (key == "tls_inspect") {
    *ok = value == "on" || value == "off";
    tls->inspect = value == "on";
  } else if (key == "tls_inspect_ports") {
    *ok = ParsePorts(value, &tls->ports);
  } else if (key == "tls_exception") {
    *ok = !value.empty();
    tls->exceptions.push_back(value);
  } else if (key == "tls_ca_dir") {
    *ok = !value.empty();
    tls->ca_dir = ConfigRelativePath(dir, value);
  } else if (key == "tls_trust_file") {
    *ok = !value.empty();
    tls->trust_file = ConfigRelativePath(dir, value);
  } else if (key == "tls_leaf_cache") {
    char* stop = nullptr;
    unsigned long n = strtoul(value.c_str(), &stop, 10);
    *ok = !value.empty() && !*stop && n > 0 && n <= 1000000;
    tls->leaf_cache = static_cast<uint32_t>(n);
  } else {
    return false;
  }
  return true;
}
