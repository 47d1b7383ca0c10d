#include "host/tls_settings.h"

#include <cstdlib>

#include "host/proxy_config.h"

bool ParseTlsSetting(const std::string& key, const std::string& value, const std::string& dir,
                     TlsSettings* tls, bool* ok) {
  *ok = true;
  if (key == "tls_inspect") {
    *ok = value == "on" || value == "off";
    tls->inspect = value == "on";
  } else if (key == "tls_inspect_ports") {
    *ok = ParsePortList(value, &tls->ports);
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
