// Which addresses are this machine, which destinations the proxy refuses, and how it tells its
// own outgoing connections from clients, on real sockets.
#include "host/self_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>

#include "host/net.h"
#include "host/port_list.h"

namespace {

sockaddr_storage Address(const std::string& text, uint16_t port = 80) {
  sockaddr_storage ss{};
  if (text.find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &a.sin6_addr), 1) << text;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &a.sin_addr), 1) << text;
  }
  return ss;
}

TEST(SelfGuard, WhatIsThisMachine) {
  const std::vector<sockaddr_storage> interfaces = {Address("192.0.2.2"), Address("fd00::2")};
  const struct {
    const char* address;
    bool mine;
    const char* why;
  } cases[] = {
      {"127.0.0.1", true, "loopback"},
      {"127.200.1.9", true, "all of 127.0.0.0/8"},
      {"0.0.0.0", true, "any: connects to this machine"},
      {"0.1.2.3", true, "this network"},
      {"::1", true, "IPv6 loopback"},
      {"::", true, "IPv6 any"},
      {"::ffff:127.0.0.1", true, "IPv4-mapped loopback"},
      {"::ffff:0.0.0.0", true, "IPv4-mapped any"},
      {"::127.0.0.1", true, "IPv4-compatible loopback"},
      {"192.0.2.2", true, "an interface address"},
      {"::ffff:192.0.2.2", true, "an interface address, mapped"},
      {"fd00::2", true, "an IPv6 interface address"},
      {"192.0.2.3", false, "a neighbour"},
      {"fd00::3", false, "an IPv6 neighbour"},
      {"::ffff:192.0.2.3", false, "a neighbour, mapped"},
      {"128.0.0.1", false, "just past 127/8"},
  };
  for (const auto& c : cases) EXPECT_EQ(IsThisMachine(Address(c.address), interfaces), c.mine) << c.why;
}

TEST(SelfGuard, OwnPortsAlwaysRefusedOtherLocalPortsBySetting) {
  SelfGuard guard;
  guard.listen_ports = {8080};
  const std::vector<sockaddr_storage> own = {Address("203.0.113.9", 8080), Address("::ffff:127.0.0.1", 8080)};
  const std::vector<sockaddr_storage> service = {Address("127.0.0.1", 25)};
  const std::vector<sockaddr_storage> elsewhere = {Address("203.0.113.9", 8080)};
  EXPECT_EQ(CheckDestination(&guard, own), DestinationVerdict::kOwnListener) << "one refused address refuses all";
  EXPECT_EQ(CheckDestination(&guard, service), DestinationVerdict::kLocalService);
  EXPECT_EQ(CheckDestination(&guard, elsewhere), DestinationVerdict::kAllowed);
  guard.allow_local = true;
  EXPECT_EQ(CheckDestination(&guard, own), DestinationVerdict::kOwnListener);
  EXPECT_EQ(CheckDestination(&guard, service), DestinationVerdict::kAllowed);
}

TEST(SelfGuard, OwnOutgoingConnectionsAreKnownByBothEnds) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage any = Address("127.0.0.1", 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t len = sizeof any;
  getsockname(listener, reinterpret_cast<sockaddr*>(&any), &len);

  SelfGuard guard;
  auto dial = [&](const char* from) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage source = Address(from, 0);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&source), sizeof(sockaddr_in)), 0);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
    return s;
  };
  int own = dial("127.0.0.1");
  NoteOutgoing(&guard, own);
  int client = dial("127.0.0.1");  // another connection of this machine: a client
  int first = accept(listener, nullptr, nullptr);
  int second = accept(listener, nullptr, nullptr);
  EXPECT_TRUE(IsOwnOutgoing(&guard, first));
  EXPECT_FALSE(IsOwnOutgoing(&guard, second));
  ForgetOutgoing(&guard, own);
  EXPECT_FALSE(IsOwnOutgoing(&guard, first)) << "forgotten once closed";
  for (int fd : {own, client, first, second, listener}) close(fd);
}

TEST(PortList, SettingsText) {
  PortList ports;
  ASSERT_TRUE(ParsePortList("443, 8443,1024-2048", &ports));
  for (uint16_t in : {443, 8443, 1024, 2048}) EXPECT_TRUE(InPortList(ports, in)) << in;
  for (uint16_t out : {80, 444, 1023, 2049}) EXPECT_FALSE(InPortList(ports, out)) << out;
  for (const char* bad : {"", " , ", "0", "65536", "443x", "20-10", "1-", "-5", "1-2-3"})
    EXPECT_FALSE(ParsePortList(bad, &ports)) << '"' << bad << '"';
}

}  // namespace
