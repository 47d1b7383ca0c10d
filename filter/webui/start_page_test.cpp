// The start page's data through the in-process filter host, on the time seam's clock: the
// engines' state from the control channel, the 24 hourly bars of each chart from the plug-in's
// traffic counts, and the last refusals of the blocked-request log with their references, for
// the clients that may use the interface only.
// libstdc++ 12's regex trips -Wmaybe-uninitialized under the sanitizers' optimisation.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/version_file.h"
#include "filter/pipeline/handlers.h"
#include "filter/pipeline/interface_access.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/saved_file.h"
#include "filter/state/plugin_state.h"
#include "filter/webui/interface.h"
#include "platform/base/text.h"
#include "tests/support/filter_test_host.h"
#include "tests/support/test_root.h"

namespace {

// Draws the start page through the whole filter and checks its HTML as text. The fixture fills the
// process-wide g_plugin with a temporary product folder, a control channel, a traffic table and a
// blocked-request log under a frozen clock. Page() then sends one browser request and returns the
// bytes the client got. Bars() turns a chart's SVG back into numbers, so counts put in through the
// traffic functions can be compared with the bars drawn. Since that state is global, TearDown has
// to undo what SetUp and the test changed.
const std::string kAddress = "http://vendrel.invalid";
constexpr ULONGLONG kNow = 134000000000000000ULL + 30 * 60 * 10000000ULL;  // half past an hour

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One bar of a chart: its height in the picture and the count it stands for.
struct Bar {
  int height;
  unsigned long long value;
  bool now;
};

// Cuts out one chart, from its id to the end of its SVG, and reads the bars in page order, the
// oldest hour first. A chart that is absent gives an empty list, which the callers' size checks
// catch.
std::vector<Bar> Bars(const std::string& page, const std::string& chart) {
  const size_t from = page.find("<div class=\"chart\" id=\"" + chart + "\">");
  const size_t to = page.find("</svg>", from);
  if (from == std::string::npos || to == std::string::npos) return {};
  const std::string svg = page.substr(from, to - from);
  // The background rectangles have the class slot and do not match. A bar whose markup differs
  // from this form is left out, so the count falls below 24.
  static const std::regex bar(
      "<rect class=\"bar( now)?\" x=\"\\d+\" y=\"\\d+\" width=\"16\" height=\"(\\d+)\" "
      "data-value=\"(\\d+)\"><title>\\d\\d:\\d\\d to \\d\\d:\\d\\d: [^<]+</title></rect>");
  std::vector<Bar> bars;
  for (std::sregex_iterator i(svg.begin(), svg.end(), bar), end; i != end; ++i)
    bars.push_back({std::stoi((*i)[2]), std::stoull((*i)[3]), (*i)[1].matched});
  return bars;
}

class StartPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeTestRoot("vstart", &root_, &ns_));
    ResetSettings(&g_plugin.settings);
    // With both engines switched on, an engine without an active instance is reported as starting
    // or stopped and not as switched off.
    g_plugin.settings.avScanOn = g_plugin.settings.avkScanOn = 1;
    product_ = root_ + "/opt/vendrel";
    std::filesystem::create_directories(product_ + "/Interface");
    std::filesystem::create_directories(product_ + "/debuglogs");
    CopyText(g_plugin.settings.path, product_.c_str());
    std::ofstream(product_ + "/Interface/Hdr.htm") << "<!--Hdr.htm-->";
    // The mark stands between two known pieces of markup, so the test can see that the state
    // replaces it and that the text on both sides survives.
    std::ofstream(product_ + "/Interface/Index.htm")
        << "<html><body><main><!--gateway state--><h2>Monitoring</h2></main></body></html>";
    ResetDownloadPage(&g_plugin.downloadPage);
    SetInterfaceEntries(ServeInterface, ServeSavedFile);
    table_ = std::make_unique<RtDataTable>();
    AttachRtDataTable(table_.get());
    FilterChannelSettings channel{nullptr, true, true};
    ASSERT_TRUE(OpenFilterChannel(&g_plugin.channel, channel, nullptr));
    // The clock stands still before anything is counted, so an hour's bar depends only on the
    // Hours() calls of the test.
    TimeSeamFreeze(kNow);
    g_plugin.traffic.data = {};
    BlockedLogStart(&g_plugin.blockedLog, (product_ + "/debuglogs/").c_str(), 0);
    // The page looks for the day files in this folder, and the log above writes them to the same
    // one; if the two differed, no refusals would be found.
    CopyText(g_plugin.log.folder, (product_ + "/debuglogs/").c_str());
  }
  void TearDown() override {
    BlockedLogClose(&g_plugin.blockedLog);
    g_plugin.log.folder[0] = '\0';
    g_plugin.traffic.data = {};
    TimeSeamRelease();
    CloseFilterChannel(&g_plugin.channel);
    AttachRtDataTable(nullptr);
    SetInterfaceEntries(nullptr, nullptr);
    ResetSettings(&g_plugin.settings);
    RemoveTestRoot(root_, ns_);
  }
  // Each call uses a new connection. REMOTE_ADDR is the client that the refusals table checks
  // against the allowed addresses.
  std::string Page(const std::string& client) {
    FilterTestConnection c(HttpFilterProc, kFilterFlags);
    c.SetVariable("REMOTE_ADDR", client);
    c.SetVariable("URL", kAddress + "/");
    c.ClientData("GET " + kAddress + "/ HTTP/1.1\r\nHost: vendrel.invalid\r\n\r\n", 65536);
    return c.ToClient();
  }
  // Passes whole hours in milliseconds: Hours(3) is 10,800,000. The place within the hour stays
  // the same.
  void Hours(ULONGLONG hours) { TimeSeamAdvance(hours * 3600 * 1000); }

  std::string root_, ns_, product_;
  std::unique_ptr<RtDataTable> table_;
};

TEST_F(StartPage, ShowsTheEnginesTheLastDayByHourAndTheLastRefusals) {
  ControlChannel* c = g_plugin.channel.view;
  // Instance numbers start at 1 and the array at 0, so active instance 1 is KavInstance[0].
  c->ActiveKavInstance = 1;
  // The date of the shipped set makes the engine count as holding test signatures, which brings up
  // the notice and the source text expected below.
  ASSERT_TRUE(VersionTextToFileTime(SHIPPED_KASPERSKY_SET_DATE, VERSION_TEXT_LENGTH,
                                    &c->KavInstance[0].SignatureDate));
  c->KavInstance[0].SignatureCount = 2;
  c->ActiveBdInstance = 0;
  // No active instance together with a start grace other than 0 gives the state "starting"; with 0
  // it would be "stopped".
  c->BdStartGrace = 1;

  // A day ago (gone from the charts), three hours ago, and now.
  CountTrafficRequest(&g_plugin.traffic, 999999);
  // 21 and 3 hours make 24, so the first request falls just outside a chart of 24 hours that
  // includes the current one. What is counted now ends up three hours back, in bar 23 - 3 = 20.
  Hours(21);
  for (int i = 0; i < 3; ++i) CountTrafficRequest(&g_plugin.traffic, 1024);
  CountTrafficRefusal(&g_plugin.traffic);
  Hours(3);
  CountTrafficRequest(&g_plugin.traffic, 100);
  CountTrafficRefusal(&g_plugin.traffic);
  AppendBlockedRequest(&g_plugin.blockedLog, {"http://rated.test/", "", "10.0.0.7", "[Malware]"});
  AppendAntivirusRefusal(&g_plugin.blockedLog,
                         {"http://o.test/eicar.com?<vx>", "alice", "10.0.0.8", "Infected: EICAR-Test-File"},
                         "5F3A0C-12");
  CopyText(g_plugin.settings.allowedIPs, ";127.0.0.1;");

  const std::string page = Page("127.0.0.1");
  ASSERT_TRUE(Contains(page, "\r\nContent-Security-Policy: script-src 'self'; object-src 'none'"))
      << "no inline script runs on it" << page.substr(0, 600);
  EXPECT_TRUE(Contains(page, "<main><div id=\"testSignatures\"")) << "the state stands at the file's mark";
  EXPECT_TRUE(Contains(page, "<h2>Monitoring</h2></main></body></html>"));
  EXPECT_FALSE(Contains(page, "<!--Hdr.htm-->")) << "the page has a head of its own";

  const struct {
    const char* shows;
    const char* why;
  } engines[] = {
      {"<div class=\"engine\" data-state=\"serving\"><span class=\"dot\"></span><b>Kaspersky</b>"
       "<span class=\"engineState\">Serving</span><dl><dt>Signatures of</dt><dd class=\"signatureDate\">"
       "2026-12-18 13:48 UTC</dd><dt>Signatures</dt><dd class=\"signatureCount\">2</dd><dt>Source</dt>"
       "<dd class=\"signatureSource\">test signatures only</dd>",
       "a serving engine with its set's date, count and source"},
      {"<div class=\"engine\" data-state=\"starting\"><span class=\"dot\"></span><b>BitDefender</b>"
       "<span class=\"engineState\">Not serving yet: starting</span><dl></dl>",
       "an engine still starting"},
  };
  for (const auto& e : engines) EXPECT_TRUE(Contains(page, e.shows)) << e.why << "\n" << page;

  const struct {
    const char* chart;
    unsigned long long threeHoursAgo, now;
  } charts[] = {{"requests", 3, 1}, {"bytes", 3072, 100}, {"refusals", 1, 1}};
  for (const auto& chart : charts) {
    SCOPED_TRACE(chart.chart);
    const std::vector<Bar> bars = Bars(page, chart.chart);
    ASSERT_EQ(bars.size(), 24u) << page;
    unsigned long long total = 0;
    for (const Bar& b : bars) total += b.value;
    EXPECT_EQ(total, chart.threeHoursAgo + chart.now) << "the day-old hour is not shown";
    EXPECT_EQ(bars[20].value, chart.threeHoursAgo);
    EXPECT_EQ(bars[23].value, chart.now);
    EXPECT_TRUE(bars[23].now);
    // For requests the bar of 1 beside 3 is 1 * 96 / 3 = 32 high; for bytes 100 beside 3072 gives
    // 3. The two refusal bars are equal, and both reach 96.
    const Bar& tallest = bars[20].value > bars[23].value ? bars[20] : bars[23];
    EXPECT_EQ(tallest.height, 96) << "the largest hour fills the chart";
    EXPECT_GE(bars[23].height, 2) << "a small hour stays visible";
    EXPECT_EQ(bars[0].height, 0);
  }
  // 3072 + 100 = 3172 bytes, and 3172 / 1024 = 3.098 is shown with one decimal.
  EXPECT_TRUE(Contains(page, "<span class=\"total\">3.1 KB</span>")) << "bytes in a short unit";

  // The newest refusal first, its reference in a cell of its own; outside text as text.
  const size_t eicar = page.find("<tr class=\"refusal\">");
  const size_t rated = page.find("http://rated.test/");
  ASSERT_NE(eicar, std::string::npos) << page;
  EXPECT_LT(eicar, rated);
  EXPECT_TRUE(Contains(page, "http://o.test/eicar.com?&lt;vx&gt;</td><td>10.0.0.8 alice</td><td>Infected: "
                             "EICAR-Test-File</td><td class=\"reference\">5F3A0C-12</td>"))
      << page;
  // The category text does not end in a closing parenthesis, so SplitReference leaves the
  // reference empty.
  EXPECT_TRUE(Contains(page, "<td>[Malware]</td><td class=\"reference\"></td>")) << "a rated site has none";
  EXPECT_FALSE(Contains(page, "<vx>"));

  // Another client sees the gateway's state, not who was refused what.
  const std::string other = Page("10.9.9.9");
  // The charts do not depend on the client's address; only the refusals table does.
  EXPECT_EQ(Bars(other, "requests").size(), 24u);
  EXPECT_FALSE(Contains(other, "eicar.com")) << other;
  EXPECT_TRUE(Contains(other, "Shown to the clients that may use the web interface."));

  // The deployment's record of the source is text.
  std::filesystem::create_directories(product_ + "/AvK1");
  // The folder belongs to instance 1, the active one. Pages were served before the file existed,
  // so its text has to be read anew for the next page.
  std::ofstream(product_ + "/AvK1/signature_source.txt") << "folder /srv/<b>sets\n";
  EXPECT_TRUE(Contains(Page("127.0.0.1"), "<dd class=\"signatureSource\">folder /srv/&lt;b&gt;sets</dd>"));

  // Without the channel: both engines not serving, and no test-set notice.
  g_plugin.channel.view = nullptr;
  const std::string alone = Page("127.0.0.1");
  // Put back at once, so that TearDown closes the channel with its view in place.
  g_plugin.channel.view = c;
  // Without a channel LookAtEngine returns before it compares the signature date, and testSet
  // keeps its initial false.
  EXPECT_FALSE(Contains(alone, "testSignatures"));
  EXPECT_TRUE(Contains(alone, "data-state=\"no-service\"><span class=\"dot\"></span><b>Kaspersky</b>"));
}

}  // namespace
