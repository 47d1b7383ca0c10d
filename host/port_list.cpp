#include "host/port_list.h"

namespace {

bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

bool ParsePortList(const std::string& text, PortList* ports) {
  ports->clear();
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(", ", i);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(i, end - i);
    i = end + 1;
    if (item.empty()) continue;
    size_t dash = item.find('-');
    PortRange r{};
    if (!ParsePort(item.substr(0, dash), &r.first)) return false;
    r.last = r.first;
    if (dash != std::string::npos && (!ParsePort(item.substr(dash + 1), &r.last) || r.last < r.first))
      return false;
    ports->push_back(r);
  }
  return !ports->empty();
}

bool InPortList(const PortList& ports, uint16_t port) {
  for (const PortRange& r : ports)
    if (port >= r.first && port <= r.last) return true;
  return false;
}
