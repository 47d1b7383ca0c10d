// The proxy never connects to itself and never trusts itself.
//
// Before a connection to a server, every address the name resolved to is checked: an address of
// this machine (any interface address, 0.0.0.0/8 and ::, 127.0.0.0/8, ::1, and the IPv4-mapped and
// IPv4-compatible IPv6 forms of all of these) is refused with a port the proxy listens on, and
// with any other port unless `local_destinations = allow`. The check is made on the addresses the
// connection then uses, so no spelling of a name or number gets past it.
//
// The proxy's own outgoing connections are remembered by their local end, so that one that comes
// back to a listener (through an address this machine gained since its interfaces were last
// read) is not taken for a client of that address.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

enum class DestinationVerdict {
  kAllowed,
  kOwnListener,   // this machine, a port the proxy listens on
  kLocalService,  // this machine, another port, while local destinations are denied
};
const char* DestinationVerdictText(DestinationVerdict verdict);

struct SelfGuard {
  std::vector<uint16_t> listen_ports;
  bool allow_local = false;

  std::mutex mutex;
  // Every interface address of the machine (IPv4-mapped forms already folded to IPv4), read
  // again when older than kInterfaceRefreshMs.
  std::vector<sockaddr_storage> interfaces;
  uint64_t interfaces_read_ms = 0;
  bool interfaces_read = false;
  // Both ends ("address port address port", local first) of each outgoing connection, by socket.
  std::unordered_map<int, std::string> outgoing_by_fd;
  std::unordered_map<std::string, int> outgoing;
};

constexpr uint64_t kInterfaceRefreshMs = 1000;

// True when a is an address of this machine; interfaces are the machine's interface addresses.
bool IsThisMachine(const sockaddr_storage& a, const std::vector<sockaddr_storage>& interfaces);

// The verdict for connecting to addresses (all of them: one refused address refuses the lot).
DestinationVerdict CheckDestination(SelfGuard* guard, const std::vector<sockaddr_storage>& addresses);

// Remembers the ends of the connected socket fd until ForgetOutgoing(fd).
void NoteOutgoing(SelfGuard* guard, int fd);
void ForgetOutgoing(SelfGuard* guard, int fd);
// True when the accepted connection accepted_fd is one of the proxy's own outgoing connections.
bool IsOwnOutgoing(SelfGuard* guard, int accepted_fd);
