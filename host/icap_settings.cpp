#include "host/icap_settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "host/proxy_config.h"

namespace {

bool ParseCount(const std::string& value, uint32_t low, uint32_t high, uint32_t* out) {
  char* stop = nullptr;
  unsigned long n = strtoul(value.c_str(), &stop, 10);
  if (value.empty() || *stop || value[0] == '-' || n < low || n > high) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

// "ADDR:PORT", "[V6]:PORT", or the address alone (port 1344).
bool ParseIcapListen(const std::string& value, IcapSettings* icap) {
  ListenAddress a;
  if (ParseListenAddress(value, &a)) {
    icap->host = a.host;
    icap->port = a.port;
    return true;
  }
  std::string host = value;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!IsNumericAddress(host)) return false;
  icap->host = host;
  icap->port = 1344;
  return true;
}

bool ParseClientList(const std::string& value, std::vector<std::string>* clients) {
  std::vector<std::string> list;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) {
      if (!IsNumericAddress(item)) return false;
      list.push_back(item);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *clients = list;
  return true;
}

bool ParseOnOff(const std::string& value, bool* out) {
  if (value != "on" && value != "off") return false;
  *out = value == "on";
  return true;
}

}  // namespace

bool IsNumericAddress(const std::string& text) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, text.c_str(), &a4) == 1 || inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

bool ParseIcapSetting(const std::string& key, const std::string& value, IcapSettings* icap, bool* ok) {
  *ok = true;
  if (key == "icap_listen") {
    icap->on = value != "off";
    if (icap->on) *ok = ParseIcapListen(value, icap);
  } else if (key == "icap_clients") {
    *ok = ParseClientList(value, &icap->clients);
  } else if (key == "icap_status_window") {
    *ok = ParseOnOff(value, &icap->status_window);
  } else if (key == "icap_max_connections") {
    *ok = ParseCount(value, 1, 100000, &icap->max_connections);
  } else if (key == "icap_preview") {
    *ok = ParseCount(value, 0, 1u << 20, &icap->preview_bytes);
  } else if (key == "icap_options_ttl") {
    *ok = ParseCount(value, 1, 86400 * 30, &icap->options_ttl);
  } else {
    return false;
  }
  return true;
}

bool IcapClientAllowed(const IcapSettings& icap, const std::string& address) {
  // An IPv4 client on a dual-stack socket is named in its mapped form.
  std::string plain = address;
  if (plain.rfind("::ffff:", 0) == 0 && plain.find('.') != std::string::npos) plain = plain.substr(7);
  return std::find(icap.clients.begin(), icap.clients.end(), plain) != icap.clients.end();
}
