// RateSite against the real QvxSrv: the service's rating threads run a test "SiteJudge.js" and
// answer through the channel's rating slots; the ratings land in the site history records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "filter/pipeline/site_rating.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/kobj/kobj.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "tests/scanclient/responder_process.h"

namespace {

// Counts the questions per engine; "slow.test" takes 800 ms, so a second request meets the
// first one still at work.
const char kScript[] = R"(var asked = 0;
function SiteJudge(site, a, b) {
  asked++;
  if (site == 'slow.test') {
    var end = Date.now() + 800;
    while (Date.now() < end) {}
    return '5 Slow #' + asked;
  }
  if (site == 'late.test') {
    var until = Date.now() + 3000;
    while (Date.now() < until) {}
    return '7 [Malware] late';
  }
  if (site == 'ten.test') return '10 Ten';
  if (site == 'malware.test') return '7 [Malware] ' + site;
  return '5 Allowed ' + site + ' #' + asked;
}
)";

constexpr DWORD kLimit = 1000;  // SiteJudgeTimeOut of these tests

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitFor(const std::function<bool()>& condition, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (condition()) return true;
    usleep(50000);
  }
  return condition();
}

class RatingClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeTestRoot("vrate", &root_, &ns_));
    product_ = root_ + "/opt/vendrel";
    ASSERT_EQ(std::system(("mkdir -p '" + product_ + "/debuglogs' && cp " VENDREL_BIN_DIR
                           "/QvxSrv '" + product_ + "/'").c_str()),
              0);
    std::ofstream(product_ + "/SiteJudge.js") << kScript;
    ASSERT_EQ(std::system(("cp " VENDREL_SOURCE_DIR "/dist/zivadiextension.vbs '" + product_ +
                           "/' && mkdir -p '" + root_ + "/etc/vendrel-proxy'").c_str()),
              0);
    ASSERT_EQ(RegWriteDword("SOFTWARE\\Orlenz\\Vendrel", "debug", 1), 0);
    StartService(kLimit);

    ResetSettings(&g_plugin.settings);
    g_plugin.settings.activeSiteChecking = 1;
    g_plugin.settings.siteJudgeTimeOut = kLimit;
    FilterChannelSettings settings{nullptr, false, false};
    ASSERT_TRUE(OpenFilterChannel(&g_plugin.channel, settings, nullptr));
    ASSERT_TRUE(SiteRatingSetUp());
    OpenMonitoringStores(&g_plugin.stores, "");
    ASSERT_NE(g_plugin.stores.site, nullptr);
    ForgetRatingError();
  }

  void TearDown() override {
    StopService();
    CloseMonitoringStores(&g_plugin.stores);
    CloseFilterChannel(&g_plugin.channel);
    RemoveTestRoot(root_, ns_);
  }

  // The service with the script's time limit it reads at start.
  void StartService(DWORD limit) {
    ASSERT_EQ(RegWriteDword("SOFTWARE\\Orlenz\\Vendrel", "SiteJudgeTimeOut", limit), 0);
    std::string line = "/bin/sh -c \"exec '" + product_ + "/QvxSrv' -debug 2> '" + root_ +
                       "/events.txt'\"";
    ASSERT_EQ(StartProcess(line.c_str(), product_.c_str(), &service_), 0u);
    ASSERT_TRUE(WaitFor([&] { return ReadAll(root_ + "/events.txt").find("started successfully") !=
                                     std::string::npos; }, 60))
        << ReadAll(root_ + "/events.txt");
  }

  void StopService() {
    if (service_ == 0) return;
    TerminateProcessById(service_);
    WaitForProcessExit(service_, 10000);
    service_ = 0;
  }

  struct Rating {
    int code;
    std::string text;
  };
  Rating Rate(const char* host, const char* client = "127.0.0.1", const char* user = "") {
    RequestObject obj;
    memset(&obj, 0, sizeof obj);
    snprintf(obj.url, sizeof obj.url, "http://%s/index.html", host);
    CopyText(obj.clientAddress, client);
    CopyText(obj.userName, user);
    RateSite(&obj, 0);
    const SiteRecord& r = g_plugin.stores.site->records[AddSite(&g_plugin.stores, host, 0)];
    return {r.RatingCode, r.RatingText};
  }
  int Asked(const std::string& site) {
    std::string log = ReadAll(product_ + "/debuglogs/VedraSrvLog.txt");
    std::string needle = "\"SiteChecking site:" + site + "\"";
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  std::string root_, ns_, product_;
  DWORD service_ = 0;
};

// Answers of the script as codes and texts; a final rating is not asked again.
TEST_F(RatingClientTest, RatesThroughTheService) {
  struct Case {
    const char* host;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"www.a.test", 5, "5 Allowed www.a.test #1"},
      {"ten.test", 10, "10 Ten"},
      // The site went to the destination set named in brackets, and the answer says so.
      {"malware.test", 7, "7 [Malware] malware.test. Added to Malware."},
  };
  for (const Case& c : cases) {
    Rating r = Rate(c.host);
    EXPECT_EQ(r.code, c.code) << c.host;
    EXPECT_EQ(r.text, c.text) << c.host;
  }
  // Asked once: the next request keeps the rating.
  Rating again = Rate("www.a.test");
  EXPECT_EQ(again.text, "5 Allowed www.a.test #1");
  EXPECT_EQ(Asked("www.a.test"), 1);
  EXPECT_EQ(ReadAll(root_ + "/etc/vendrel-proxy/destsets"), "Malware\nMalware\tmalware.test\n");
}

// The web interface's destination-set form posts a code-1 command; the service runs the
// destination-set script and answers in CommandText.
TEST_F(RatingClientTest, DestinationSetCommand) {
  ControlChannel* ch = g_plugin.channel.view;
  ServiceCommand& cmd = ch->Command;
  cmd.CommandCode = 1;
  CopyText(cmd.CommandText, "www.news.test News Sites");
  ChannelStore(cmd.CommandState, EXCHANGE_POSTED);
  ASSERT_TRUE(WaitFor([&] { return ChannelLoad(cmd.CommandState) == EXCHANGE_DONE; }, 30));
  EXPECT_STREQ(cmd.CommandText, "Added to News Sites.");
  EXPECT_EQ(ReadAll(root_ + "/etc/vendrel-proxy/destsets"), "News Sites\nNews Sites\twww.news.test\n");
}

TEST_F(RatingClientTest, Exclusions) {
  CopyText(g_plugin.settings.categoryExcludedURLs, ";;excluded.test;;other.test;;");
  CopyText(g_plugin.settings.categoryExcludedIPs, ";;10.1.1.1;;alice;;");
  struct Case {
    const char* host;
    const char* client;
    const char* user;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"excluded.test", "127.0.0.1", "", 255, "255 Website is excluded from site checking."},
      {"EXCLUDED.test", "10.1.1.1", "alice", 255, "255 Website is excluded from site checking."},
      {"b.test", "10.1.1.1", "", 6, "Source IP is excluded from site checking."},
      {"c.test", "127.0.0.1", "alice", 6, "User is excluded from site checking."},
      // A user name of two characters is not looked up.
      {"d.test", "127.0.0.1", "al", 5, "5 Allowed d.test #1"},
      // An excluded client leaves a site's rating as it is.
      {"d.test", "10.1.1.1", "", 5, "5 Allowed d.test #1"},
  };
  for (const Case& c : cases) {
    Rating r = Rate(c.host, c.client, c.user);
    EXPECT_EQ(r.code, c.code) << c.host << " " << c.client;
    EXPECT_EQ(r.text, c.text) << c.host << " " << c.client;
  }
  EXPECT_EQ(Asked("excluded.test") + Asked("b.test") + Asked("c.test"), 0);
  // A client-excluded site is rated for the next client.
  EXPECT_EQ(Rate("b.test").code, 5);
}

TEST_F(RatingClientTest, RatingOffAndOnAgain) {
  g_plugin.settings.activeSiteChecking = 0;
  EXPECT_EQ(Rate("e.test").code, 3);
  EXPECT_EQ(Rate("f.test").code, 3);
  EXPECT_EQ(Asked("e.test"), 0);
  g_plugin.settings.activeSiteChecking = 1;
  Rating r = Rate("e.test");
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.text, "5 Allowed e.test #1");
}

// Two requests for one unrated site: the second takes over the first one's result.
TEST_F(RatingClientTest, SecondRequestTakesOverTheFirstResult) {
  Rating first, second;
  std::thread a([&] { first = Rate("slow.test"); });
  ASSERT_TRUE(WaitFor([&] { return g_plugin.stores.site->records[1].RatingCode == 1; }, 10));
  std::thread b([&] { second = Rate("slow.test"); });
  a.join();
  b.join();
  EXPECT_EQ(first.text, "5 Slow #1");
  EXPECT_EQ(second.text, "5 Slow #1");
  EXPECT_EQ(Asked("slow.test"), 1);
}

// An answer that comes after its asker gave up is not the rating of the site asked next in the
// same slot: that site gets its own answer.
TEST_F(RatingClientTest, LateAnswerStaysWithItsSite) {
  StopService();
  StartService(8000);                        // the script may run its 3 s
  g_plugin.settings.siteJudgeTimeOut = 0;    // the filter waits 2 s
  Rating late = Rate("late.test");
  EXPECT_EQ(late.code, 2) << late.text;
  ForgetRatingError();
  Rating next = Rate("next.test");
  EXPECT_EQ(next.code, 5) << next.text;
  EXPECT_EQ(next.text.rfind("5 Allowed next.test", 0), 0u) << next.text;
  EXPECT_EQ(Asked("next.test"), 1);
}

// A stopped service: the first rating waits the limit plus 2 seconds; for 30 seconds the
// others answer its error at once, marked " +".
TEST_F(RatingClientTest, ServiceStopped) {
  StopService();
  Rating first = Rate("g.test");
  EXPECT_EQ(first.code, 2);
  int waited = 0;
  ASSERT_EQ(sscanf(first.text.c_str(), "2 Check timeout(%dms.).", &waited), 1) << first.text;
  EXPECT_GE(waited, static_cast<int>(kLimit + 2000));
  for (const char* host : {"h.test", "i.test", "g.test"}) {
    Rating r = Rate(host);
    EXPECT_EQ(r.code, 2) << host;
    EXPECT_EQ(r.text, first.text + " +") << host;
  }
}

}  // namespace
