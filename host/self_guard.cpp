#include "host/self_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "host/net.h"

namespace {

// The IPv4 address inside an IPv6 one that carries it: mapped (::ffff:a.b.c.d) or compatible
// (::a.b.c.d, a deprecated form the kernel still routes to the IPv4 address).
bool EmbeddedIpv4(const in6_addr& a, uint32_t* ip) {
  static const uint8_t kZeros[10] = {};
  if (memcmp(a.s6_addr, kZeros, sizeof kZeros) != 0) return false;
  bool mapped = a.s6_addr[10] == 0xFF && a.s6_addr[11] == 0xFF;
  bool compatible = a.s6_addr[10] == 0 && a.s6_addr[11] == 0;
  if (!mapped && !compatible) return false;
  uint32_t v;
  memcpy(&v, &a.s6_addr[12], sizeof v);
  v = ntohl(v);
  // :: and ::1 are IPv6's own unspecified and loopback addresses, not IPv4 ones.
  if (compatible && v <= 1) return false;
  *ip = v;
  return true;
}

// a with an IPv4 address carried in IPv6 folded to plain IPv4 (port kept).
sockaddr_storage Folded(const sockaddr_storage& a) {
  uint32_t ip;
  if (a.ss_family != AF_INET6 || !EmbeddedIpv4(reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, &ip))
    return a;
  sockaddr_storage out{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  v4.sin_family = AF_INET;
  v4.sin_port = reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
  v4.sin_addr.s_addr = htonl(ip);
  return out;
}

bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

std::vector<sockaddr_storage> ReadInterfaces() {
  std::vector<sockaddr_storage> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    sockaddr_storage ss{};
    memcpy(&ss, i->ifa_addr, i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    out.push_back(Folded(ss));
  }
  freeifaddrs(list);
  return out;
}

// The interface addresses as of at most kInterfaceRefreshMs ago (the caller holds the lock).
const std::vector<sockaddr_storage>& CurrentInterfaces(SelfGuard* guard) {
  uint64_t now = MonotonicMs();
  if (!guard->interfaces_read || now - guard->interfaces_read_ms >= kInterfaceRefreshMs) {
    guard->interfaces = ReadInterfaces();
    guard->interfaces_read_ms = now;
    guard->interfaces_read = true;
  }
  return guard->interfaces;
}

std::string EndpointText(const sockaddr_storage& a) {
  const sockaddr* s = reinterpret_cast<const sockaddr*>(&a);
  return AddressText(s) + " " + std::to_string(AddressPort(s));
}

// "from to" of a connection: a port of this machine may serve several connections to
// different places at once, so only both ends name one.
bool ConnectionKey(int fd, bool outgoing, std::string* key) {
  sockaddr_storage local{}, remote{};
  socklen_t local_len = sizeof local, remote_len = sizeof remote;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0)
    return false;
  *key = outgoing ? EndpointText(local) + " " + EndpointText(remote)
                  : EndpointText(remote) + " " + EndpointText(local);
  return true;
}

}  // namespace

const char* DestinationVerdictText(DestinationVerdict verdict) {
  switch (verdict) {
    case DestinationVerdict::kAllowed: return "allowed";
    case DestinationVerdict::kOwnListener: return "this proxy's own port";
    case DestinationVerdict::kLocalService: return "a service of this machine";
  }
  return "allowed";
}

bool IsThisMachine(const sockaddr_storage& address, const std::vector<sockaddr_storage>& interfaces) {
  sockaddr_storage a = Folded(address);
  if (a.ss_family == AF_INET) {
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr);
    // 0.0.0.0/8 ("this network") reaches this machine on Linux as 0.0.0.0 does.
    if ((ip >> 24) == 0 || (ip >> 24) == 127) return true;
  } else if (a.ss_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip)) return true;
  } else {
    return false;
  }
  return std::any_of(interfaces.begin(), interfaces.end(),
                     [&](const sockaddr_storage& i) { return SameHost(a, i); });
}

DestinationVerdict CheckDestination(SelfGuard* guard, const std::vector<sockaddr_storage>& addresses) {
  std::lock_guard<std::mutex> lock(guard->mutex);
  for (const sockaddr_storage& a : addresses) {
    if (!IsThisMachine(a, CurrentInterfaces(guard))) continue;
    uint16_t port = AddressPort(reinterpret_cast<const sockaddr*>(&a));
    if (std::find(guard->listen_ports.begin(), guard->listen_ports.end(), port) != guard->listen_ports.end())
      return DestinationVerdict::kOwnListener;
    if (!guard->allow_local) return DestinationVerdict::kLocalService;
  }
  return DestinationVerdict::kAllowed;
}

void NoteOutgoing(SelfGuard* guard, int fd) {
  std::string key;
  if (!ConnectionKey(fd, true, &key)) return;
  std::lock_guard<std::mutex> lock(guard->mutex);
  guard->outgoing_by_fd[fd] = key;
  guard->outgoing[key] = fd;
}

void ForgetOutgoing(SelfGuard* guard, int fd) {
  std::lock_guard<std::mutex> lock(guard->mutex);
  auto it = guard->outgoing_by_fd.find(fd);
  if (it == guard->outgoing_by_fd.end()) return;
  guard->outgoing.erase(it->second);
  guard->outgoing_by_fd.erase(it);
}

bool IsOwnOutgoing(SelfGuard* guard, int accepted_fd) {
  std::string key;
  if (!ConnectionKey(accepted_fd, false, &key)) return false;
  std::lock_guard<std::mutex> lock(guard->mutex);
  return guard->outgoing.count(key) != 0;
}
