// Port lists of the proxy's settings: "443", "443, 8443", "1024-65535".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PortRange {
  uint16_t first;
  uint16_t last;
};
using PortList = std::vector<PortRange>;

// Pieces separated by commas or blanks, each a port or "first-last". False for an empty list
// or a piece that is neither.
bool ParsePortList(const std::string& text, PortList* ports);
bool InPortList(const PortList& ports, uint16_t port);
