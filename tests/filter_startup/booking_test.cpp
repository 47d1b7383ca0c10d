// The history bookings of finished requests, driven through the in-process filter host: each
// request goes through HttpFilterProc from the client's bytes to END_OF_REQUEST, and the stores
// are real named sections mapped as start-up maps them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/isapi/httpfilt.h"
#include "platform/time/systime.h"
#include "tests/support/filter_test_host.h"

namespace {

constexpr DWORD kFlags = kFilterFlags;

// UTC file time of a local wall time.
ULONGLONG LocalTime(WORD year, WORD month, WORD day, WORD hour, WORD minute) {
  SYSTEMTIME st{year, month, 0, day, hour, minute, 0, 0};
  FILETIME local, utc;
  EXPECT_TRUE(SystemTimeToFileTime(&st, &local));
  EXPECT_TRUE(LocalFileTimeToFileTime(&local, &utc));
  return FileTimeToU64(utc);
}

class Booking : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vendrel-booking-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("VENDREL_ROOT", root_.c_str(), 1);
    setenv("VENDREL_NAMESPACE", ("bk" + std::to_string(getpid()) + "-").c_str(), 1);
    ResetSettings(&g_plugin.settings);
    g_plugin.settings.resetDailyData = 0;
    table_ = std::make_unique<RtDataTable>();
    AttachRtDataTable(table_.get());
    OpenMonitoringStores(&g_plugin.stores, "");
    ASSERT_NE(g_plugin.stores.site, nullptr);
    ASSERT_NE(g_plugin.stores.user, nullptr);
    StartMonitoringPeriod(&g_plugin.stores);
    g_plugin.stores.overflowNote[0] = '\0';
  }
  void TearDown() override {
    TimeSeamRelease();
    CloseMonitoringStores(&g_plugin.stores);
    AttachRtDataTable(nullptr);
    std::filesystem::remove_all(root_);
  }

  // One request through the filter, from the request line to END_OF_REQUEST.
  // user: REMOTE_USER.
  void Request(const std::string& method, const std::string& target, const std::string& user = "",
               bool referer = false) {
    const int status = 200;
    const std::string body = "0123456789";
    FilterTestConnection c(HttpFilterProc, kFlags);
    if (!user.empty()) c.SetVariable("REMOTE_USER", user);
    if (method == "CONNECT") c.SetVariable("HTTPS", "on");
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: h\r\n";
    if (referer) request += "Referer: http://elsewhere.test/\r\n";
    c.ClientChunk(request + "\r\n");
    c.ServerChunk("HTTP/1.1 " + std::to_string(status) +
                  " X\r\nContent-Type: text/plain\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    c.EndOfRequest();
  }

  SiteHistory& Sites() { return *g_plugin.stores.site; }
  UserHistory& Users() { return *g_plugin.stores.user; }
  // Position of a host, 0 when it is not booked.
  DWORD Find(const std::string& host) {
    for (DWORD p = 1; p <= Sites().recordCount; ++p)
      if (host == Sites().records[p].host) return p;
    return 0;
  }
  DWORD FindUser(const std::string& name) {
    for (DWORD u = 1; u <= Users().userCount; ++u)
      if (Users().records[u].nameLength == name.size() &&
          memcmp(Users().records[u].name, name.data(), name.size()) == 0)
        return u;
    return 0;
  }
  // Fills every site position with sites of its own, booked directly.
  void FillStore() {
    for (DWORD i = Sites().recordCount; i < SITE_POSITIONS; ++i)
      AddSite(&g_plugin.stores, ("http://site" + std::to_string(i) + ".test/").c_str(), 0);
    ASSERT_EQ(Sites().recordCount, SITE_POSITIONS);
  }

  std::string root_;
  std::unique_ptr<RtDataTable> table_;
};

TEST_F(Booking, HostsAreBookedWithoutPortLowerCaseAndTunnelsByHost) {
  Request("GET", "http://WWW.Example.TEST:8080/a");
  Request("GET", "http://www.example.test/b", "", true);
  Request("CONNECT", "tunnel.test:443");

  const DWORD p = Find("www.example.test");
  ASSERT_NE(p, 0u) << "capitals and port give the lower-case host";
  const SiteRecord& site = Sites().records[p];
  EXPECT_EQ(site.hits, 2u);
  EXPECT_EQ(site.directRequests, 1u) << "only the request without a Referer";
  EXPECT_EQ(site.active, 1u);
  EXPECT_EQ(Sites().recordCount, 2u);
  const DWORD t = Find("tunnel.test");
  ASSERT_NE(t, 0u) << "a tunnel's host:port gives the host";
  EXPECT_EQ(Sites().records[t].tunnels, 1u);
}

TEST_F(Booking, UrlClosingACharacterDataSectionIsBookedWithTheBracketTurned) {
  // A host that starts with a character outside host names takes the rest of the URL.
  Request("GET", "http://[x]]>y]]>/");
  EXPECT_NE(Find("[x[]>y[]>/"), 0u);
  EXPECT_EQ(Find("[x]]>y]]>/"), 0u);
}

TEST_F(Booking, AnonymousAndEmptyUsersAreCountedUnderTheClientAddress) {
  const struct {
    const char* user;
    const char* booked;
  } cases[] = {
      {"ANONYMOUS", "127.0.0.1"},
      {"", "127.0.0.1"},
      {"anonymous2", "anonymous2"},  // not exactly "anonymous"
      {"Alice", "alice"},
  };
  for (const auto& c : cases) Request("GET", "http://users.test/", c.user);
  EXPECT_EQ(Users().userCount, 3u);
  const DWORD address = FindUser("127.0.0.1");
  ASSERT_NE(address, 0u);
  EXPECT_EQ(Users().records[address].requests, 2u);
  EXPECT_NE(FindUser("anonymous2"), 0u);
  const DWORD alice = FindUser("alice");
  ASSERT_NE(alice, 0u);
  EXPECT_EQ(Sites().records[Find("users.test")].perUser[alice], 1u);
  EXPECT_EQ(Sites().records[Find("users.test")].perUser[address], 2u);
}

TEST_F(Booking, FullStoreReplacesTheSavedSiteWithFewestHits) {
  FillStore();
  {
    std::lock_guard<std::mutex> period(g_plugin.stores.periodLock);
    ResetPeriod(&g_plugin.stores, "test reset\r\n");
  }
  for (DWORD p = 1; p <= SITE_POSITIONS; ++p) Sites().records[p].hits = 50 + p;
  Sites().records[100].hits = 3;  // the first of two with the fewest hits
  Sites().records[200].hits = 3;
  Sites().records[100].RatingCode = 7;
  CopyText(Sites().records[100].RatingText, "7 Adult");
  Sites().records[100].bytesSent = 999;

  Request("GET", "http://newcomer.test/x");
  const SiteRecord& taken = Sites().records[100];
  EXPECT_STREQ(taken.host, "newcomer.test");
  EXPECT_EQ(taken.hostLength, strlen("newcomer.test"));
  EXPECT_EQ(taken.hits, 1u);
  EXPECT_EQ(taken.active, 1u);
  EXPECT_EQ(taken.bytesSent, 0u);
  EXPECT_EQ(taken.RatingCode, 0) << "the new site is not rated yet";
  EXPECT_STREQ(taken.RatingText, "7 Adult") << "the old text stays until the new site is rated";
  EXPECT_EQ(Sites().records[200].hits, 3u);
  EXPECT_STREQ(Sites().records[200].host, "site199.test");
  EXPECT_EQ(Sites().recordCount, SITE_POSITIONS);
  EXPECT_EQ(g_plugin.stores.overflowNote[0], '\0');
}

TEST_F(Booking, FullStoreWithoutSavedSitesSetsTheOverflowNoteOnce) {
  TimeSeamFreeze(LocalTime(2024, 3, 5, 9, 7));
  FillStore();
  Request("GET", "http://late1.test/", "bob");
  EXPECT_STREQ(g_plugin.stores.overflowNote, "New sites are not monitored since:  2024-03-05 09:07 <br>");
  EXPECT_STREQ(Sites().records[0].host, "late1.test") << "written into the scratch record";
  EXPECT_EQ(Find("late1.test"), 0u);
  EXPECT_EQ(FindUser("bob"), 0u) << "a site that is not booked books no user either";

  TimeSeamAdvance(3600 * 1000);
  Request("GET", "http://late2.test/");
  EXPECT_STREQ(g_plugin.stores.overflowNote, "New sites are not monitored since:  2024-03-05 09:07 <br>");
  EXPECT_STREQ(Sites().records[0].host, "late2.test");
  EXPECT_EQ(Sites().recordCount, SITE_POSITIONS);
}

TEST_F(Booking, FirstRequestOfANewDayResetsThePeriodBeforeItIsBooked) {
  g_plugin.settings.resetDailyData = 1;
  TimeSeamFreeze(LocalTime(2024, 3, 5, 23, 58));
  StartMonitoringPeriod(&g_plugin.stores);
  Request("GET", "http://yesterday.test/", "carol");
  Request("GET", "http://both.test/", "carol");
  Sites().records[Find("both.test")].RatingCode = 4;
  ASSERT_EQ(Sites().records[Find("both.test")].timeline[23 * 12 + 11], 1);

  TimeSeamAdvance(5 * 60 * 1000);  // 00:03 of the next day
  Request("GET", "http://both.test/", "dave");

  EXPECT_EQ(g_plugin.stores.currentDay, 6);
  const SiteRecord& old = Sites().records[Find("yesterday.test")];
  EXPECT_EQ(old.active, 0u) << "saved by the reset";
  EXPECT_EQ(old.hits, 1u) << "hits survive the reset for the replacement choice";
  EXPECT_EQ(old.timeline[23 * 12 + 11], 0);
  EXPECT_EQ(old.perUser[1], 0u);
  const SiteRecord& again = Sites().records[Find("both.test")];
  EXPECT_EQ(again.active, 1u);
  EXPECT_EQ(again.hits, 1u) << "a saved site requested again restarts from 0";
  EXPECT_EQ(again.timeline[0], 1);
  EXPECT_EQ(again.timeline[23 * 12 + 11], 0);
  EXPECT_EQ(again.RatingCode, 4) << "the rating stays";
  EXPECT_EQ(Users().userCount, 1u) << "the user store started again";
  EXPECT_NE(FindUser("dave"), 0u);
  EXPECT_EQ(FindUser("carol"), 0u);

  TimeSeamAdvance(60 * 1000);
  Request("GET", "http://both.test/", "dave");
  EXPECT_EQ(Sites().records[Find("both.test")].hits, 2u) << "no second reset on the same day";
}

}  // namespace
