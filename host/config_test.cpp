#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "host/access_rules.h"
#include "host/proxy_config.h"
#include "host/users.h"

namespace {

class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vendrel-proxy-conf-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  std::string dir_;
};

TEST_F(ConfigDir, ReadsEveryFile) {
  Write("proxy.conf", "# comment\nlisten = 127.0.0.1:9001\nlisten=[::1]:9002\nauth = basic\n"
                      "idle_timeout_ms = 1500\naccess_log = off\n");
  Write("webfilters", "{A}\t1\tlow\t/x/a.so\tFilter A\n{B}\t0\thigh\tb.so\n");
  Write("servers", "vendrel-proxy\t{A}\n");
  Write("destsets", "Blocked Sites\t*.bad.test\nBlocked Sites\tworse.test\nEmpty\n");
  Write("rules", "allow\tEmpty\nredirect\tBlocked Sites\thttp://info.test/blocked\n");
  ProxyConfig c;
  std::string error;
  ASSERT_TRUE(LoadProxyConfig(dir_, &c, &error)) << error;
  ASSERT_EQ(c.listen.size(), 2u);
  EXPECT_EQ(c.listen[1].host, "::1");
  EXPECT_TRUE(c.auth);
  EXPECT_EQ(c.idle_timeout_ms, 1500u);
  EXPECT_EQ(c.access_log, "");
  ASSERT_EQ(c.web_filters.size(), 2u);
  EXPECT_EQ(c.web_filters[0].name, "Filter A");
  EXPECT_EQ(c.web_filters[1].priority, 2);
  EXPECT_FALSE(c.web_filters[1].enabled);
  EXPECT_EQ(ConfigRelativePath(dir_, c.web_filters[1].path), dir_ + "/b.so");
  ASSERT_EQ(c.rules.size(), 2u);
  EXPECT_EQ(c.rules[1].url, "http://info.test/blocked");
}

TEST_F(ConfigDir, MissingFolderGivesDefaults) {
  ProxyConfig c;
  std::string error;
  ASSERT_TRUE(LoadProxyConfig(dir_ + "/none", &c, &error)) << error;
  EXPECT_TRUE(c.listen.empty());
  EXPECT_FALSE(c.auth);
  EXPECT_EQ(c.max_connections, 4096u);
}

TEST_F(ConfigDir, RefusesLinesItCannotUnderstand) {
  struct Case { const char* file; const char* text; } cases[] = {
      {"proxy.conf", "idle_timeout_ms = soon\n"},
      {"proxy.conf", "listen = localhost:80\n"},
      {"webfilters", "{A}\tyes\tlow\ta.so\n"},
      {"rules", "redirect\tSet\n"},
      {"rules", "redirect\tSet\thttp://x/\r\nInjected: 1\n"},
  };
  for (const Case& k : cases) {
    system(("rm -f '" + dir_ + "'/*").c_str());
    Write(k.file, k.text);
    ProxyConfig c;
    std::string error;
    EXPECT_FALSE(LoadProxyConfig(dir_, &c, &error)) << k.file << ": " << k.text;
  }
}

TEST(DestinationSets, PatternMatching) {
  struct Case { const char* pattern; const char* host; bool match; } cases[] = {
      {"example.test", "example.test", true},
      {"example.test", "EXAMPLE.test", true},
      {"example.test", "www.example.test", false},
      {"*.example.test", "www.example.test", true},
      {"*.example.test", "a.b.example.test", true},
      {"*.example.test", "example.test", false},
      {"*.example.test", "badexample.test", false},
      {"*", "anything.test", true},
      {"127.0.0.1", "127.0.0.1", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchDestination(c.pattern, c.host), c.match) << c.pattern << " " << c.host;
}

TEST(DestinationSets, FirstMatchingRuleDecides) {
  ProxyConfig c;
  c.destinations = {{"Allowed", "ok.bad.test"}, {"Bad", "*.bad.test"}};
  c.rules = {{RULE_ALLOW, "Allowed", ""}, {RULE_DENY, "Bad", ""}};
  ASSERT_NE(FindAccessRule(c, "ok.bad.test"), nullptr);
  EXPECT_EQ(FindAccessRule(c, "ok.bad.test")->action, RULE_ALLOW);
  EXPECT_EQ(FindAccessRule(c, "x.bad.test.")->action, RULE_DENY);  // trailing dot: same name
  EXPECT_EQ(FindAccessRule(c, "good.test"), nullptr);
}

// Changed sets and rules are read again (at most once a second); a broken file keeps the old.
TEST_F(ConfigDir, AccessRulesFollowTheirFiles) {
  Write("destsets", "Malware\tone.test\n");
  Write("rules", "deny\tMalware\n");
  ProxyConfig c;
  std::string error;
  ASSERT_TRUE(LoadProxyConfig(dir_, &c, &error)) << error;
  LiveAccessRules live;
  // A connection's held rules are asked first (so they look at the files themselves), the
  // shared ones must agree; "early" holds the rules of the first request until the end.
  HeldAccessRules held, early;
  auto denied = [&](const char* host) {
    bool by_held = FindAccessRule(HeldCurrentAccessRules(&live, c, &held), host) != nullptr;
    std::shared_ptr<const ProxyConfig> rules = CurrentAccessRules(&live, c);
    EXPECT_EQ(FindAccessRule(*rules, host) != nullptr, by_held) << host;
    return by_held;
  };
  Write("destsets", "Malware\tone.test\nMalware\tearly.test\n");  // changed before any request
  EXPECT_TRUE(denied("early.test"));
  HeldCurrentAccessRules(&live, c, &early);
  EXPECT_TRUE(denied("one.test"));
  EXPECT_FALSE(denied("two.test"));
  Write("destsets", "Malware\tone.test\nMalware\ttwo.test\n");
  usleep(1100 * 1000);
  EXPECT_TRUE(denied("two.test"));
  Write("rules", "deny\tMalware\nwhatever\n");
  usleep(1100 * 1000);
  EXPECT_TRUE(denied("two.test"));
  Write("rules", "");
  usleep(1100 * 1000);
  EXPECT_FALSE(denied("one.test"));
  EXPECT_EQ(FindAccessRule(HeldCurrentAccessRules(&live, c, &early), "one.test"), nullptr);
}

TEST_F(ConfigDir, UsersAddCheckAndReplace) {
  std::string path = dir_ + "/users", error;
  ASSERT_TRUE(AddUser(path, "alice", "one", &error)) << error;
  ASSERT_TRUE(AddUser(path, "bob", "two", &error)) << error;
  ASSERT_TRUE(AddUser(path, "alice", "three", &error)) << error;  // replaces, keeps bob
  std::vector<ProxyUser> users;
  ASSERT_TRUE(LoadUsers(path, &users, &error)) << error;
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].hash[0], '$');  // salted crypt form, never the password
  EXPECT_TRUE(CheckUserPassword(users, "alice", "three"));
  EXPECT_FALSE(CheckUserPassword(users, "alice", "one"));
  EXPECT_TRUE(CheckUserPassword(users, "bob", "two"));
  EXPECT_FALSE(CheckUserPassword(users, "carol", "two"));
  EXPECT_NE(HashPassword("same"), HashPassword("same"));  // fresh salt each time
  EXPECT_FALSE(AddUser(path, "bad:name", "x", &error));
  EXPECT_FALSE(AddUser(path, "bad name", "x", &error));
}

}  // namespace
