// The configuration and scanning pages through the in-process filter host: list forms, the
// data blocks, notification values, engine switches, the action table, update intervals, the
// destination-set command, and the rule that changes come from the interface's own pages.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/interface_access.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/saved_file.h"
#include "filter/state/plugin_state.h"
#include "common/version_file.h"
#include "filter/webui/interface.h"
#include "platform/base/text.h"
#include "platform/profile/profile.h"
#include "tests/support/filter_test_host.h"
#include "tests/support/page_check.h"
#include "tests/support/test_root.h"

namespace {

const std::string kAddress = "http://vendrel.invalid";
const std::string kReferer = kAddress + "/56058monitor.isaCONFIG";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ConfigPages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeTestRoot("vcfg", &root_, &ns_));
    ResetSettings(&g_plugin.settings);
    product_ = root_ + "/opt/vendrel";
    std::filesystem::create_directories(product_ + "/Interface");
    CopyText(g_plugin.settings.path, product_.c_str());
    CopyText(g_plugin.settings.configFile, (product_ + "/VedraCfg.txt").c_str());
    for (const char* name : {"Hdr.htm", "GC.htm", "SR.htm", "VI.htm", "AV.htm", "BD.htm", "KA.htm", "Index.htm"})
      std::ofstream(product_ + "/Interface/" + name) << "<!--" << name << "-->";
    ResetDownloadPage(&g_plugin.downloadPage);
    SetInterfaceEntries(ServeInterface, ServeSavedFile);
    table_ = std::make_unique<RtDataTable>();
    AttachRtDataTable(table_.get());
    FilterChannelSettings channel{nullptr, true, true};
    ASSERT_TRUE(OpenFilterChannel(&g_plugin.channel, channel, nullptr));
    CopyText(g_plugin.channel.view->ProductFolder, sizeof g_plugin.channel.view->ProductFolder,
             product_.c_str());
  }
  void TearDown() override {
    CloseFilterChannel(&g_plugin.channel);
    AttachRtDataTable(nullptr);
    SetInterfaceEntries(nullptr, nullptr);
    ResetSettings(&g_plugin.settings);
    RemoveTestRoot(root_, ns_);
  }
  std::string Page(const std::string& path, const std::string& referer = kReferer) {
    FilterTestConnection c(HttpFilterProc, kFilterFlags);
    const std::string url = kAddress + path;
    c.SetVariable("URL", url);
    std::string request = "GET " + url + " HTTP/1.1\r\nHost: vendrel.invalid\r\n";
    if (!referer.empty()) request += "Referer: " + referer + "\r\n";
    c.ClientData(request + "\r\n", 65536);
    return c.ToClient();
  }
  std::string FileValue(const char* section, const char* key) {
    char out[40000] = {};
    GetPrivateProfileString(section, key, "<none>", out, sizeof out, g_plugin.settings.configFile);
    return out;
  }

  std::string root_, ns_, product_;
  std::unique_ptr<RtDataTable> table_;
};

TEST_F(ConfigPages, ListFormsStoreCleanedEntries) {
  const struct {
    const char* query;
    const char* stored;
    const char* why;
  } cases[] = {
      // The test's own address stays in, so that the next request is still let in.
      {"?addip=&allOptions=127.0.0.1+DOMAIN%5Cuser&apply=Apply", ";127.0.0.1;;DOMAIN\\user;",
       "a plus splits, %5C is a backslash"},
      {"?addip=&allOptions=[127.0.0.1]+;bob;+<x>&apply=Apply", ";127.0.0.1;;bob;;x;",
       "brackets, semicolons and angle brackets go at both ends"},
      {"?addip=&allOptions=127.0.0.1+a%5cb%<&apply=Apply", ";127.0.0.1;;a\\b;",
       "lower-case escape; % and < at the end go"},
  };
  for (const auto& c : cases) {
    const std::string answer = Page("/56058monitor.isaCONFIG" + std::string(c.query));
    EXPECT_TRUE(Contains(answer, "302 Found\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
                                 "Location: http://vendrel.invalid/56058monitor.isaCONFIG\r\n\r\n"))
        << c.why << answer;
    EXPECT_STREQ(g_plugin.settings.allowedIPs, c.stored) << c.why;
    EXPECT_EQ(FileValue("Allowed", "IPs"), c.stored) << c.why;
  }
  Page("/56058monitor.isaCONFIG?addexcludeduser=&allOptions=10.9.9.9&apply=Apply");
  EXPECT_STREQ(g_plugin.settings.categoryExcludedIPs, ";10.9.9.9;");
  Page("/56058monitor.isaCONFIG?addexcludedURL=&allOptions=*.example.test&apply=Apply");
  EXPECT_STREQ(g_plugin.settings.categoryExcludedURLs, ";*.example.test;");
  const std::string before = g_plugin.settings.allowedIPs;
  Page("/56058monitor.isaCONFIG?something=else");
  EXPECT_EQ(g_plugin.settings.allowedIPs, before) << "an unknown query changes nothing";
  Page("/56058monitor.isaCONFIG?addip=&allOptions=&apply=Apply");
  EXPECT_STREQ(g_plugin.settings.allowedIPs, "") << "the special form empties the access list";
  Page("/56058monitor.isaCONFIG?addexcludeduser=&allOptions=&apply=Appl");
  EXPECT_STREQ(g_plugin.settings.categoryExcludedIPs, ";;");
  Page("/56058monitor.isaALLOWED?addip=&allOptions=10.1.1.1&apply=Apply");
  EXPECT_STREQ(g_plugin.settings.allowedIPs, ";10.1.1.1;");
}

// The "ALL" query lets everybody in: it empties the list, in either case, and is never stored
// as an entry named ALL (which would let nobody in); the ALLOWED page applying its "ALL" option
// does the same.
TEST_F(ConfigPages, AllQueryEmptiesTheAccessList) {
  for (const char* path : {"/56058monitor.isaCONFIG?addip=ALL&allOptions=ALL&apply=Apply",
                           "/56058monitor.isaCONFIG?addip=all&allOptions=all&apply=Appl",
                           "/56058monitor.isaALLOWED?addip=&allOptions=ALL&apply=Apply"}) {
    CopyText(g_plugin.settings.allowedIPs, ";127.0.0.1;;10.1.1.1;");
    EXPECT_TRUE(Contains(Page(path), "302 Found")) << path;
    EXPECT_STREQ(g_plugin.settings.allowedIPs, "") << path;
    std::ifstream file(product_ + "/VedraCfg.txt");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(Contains(text, "ALL;")) << path << ": written emptied\n" << text;
    EXPECT_TRUE(Contains(text, "IPs=")) << path;
  }
  CopyText(g_plugin.settings.allowedIPs, "");
  EXPECT_TRUE(Contains(Page("/56058monitor.isaALLOWED", ""), "<option value=\"ALL\">ALL"))
      << "an empty list is shown as ALL";
}

TEST_F(ConfigPages, ChangesOnlyFromTheInterfacesPages) {
  for (const char* referer : {"", "http://evil.test/", "http://vendrel.invalidx/"}) {
    EXPECT_TRUE(Contains(Page("/56058monitor.isaCONFIG?asc=ON.&", referer), "403 Forbidden"));
    EXPECT_EQ(g_plugin.settings.activeSiteChecking, 0u) << referer;
  }
  Page("/56058monitor.isaCONFIG?asc=ON.&", "http://192.0.2.1/56058monitor.isaCONFIG");
  EXPECT_EQ(g_plugin.settings.activeSiteChecking, 1u) << "the link-back address is the interface too";
  EXPECT_TRUE(Contains(Page("/56058monitor.isaCONFIG", ""), "<!--GC.htm-->")) << "viewing needs none";
}

TEST_F(ConfigPages, ConfigBlockListsEntriesAndSwitches) {
  CopyText(g_plugin.settings.categoryExcludedURLs,
           (";ab;;good.site;;" + std::string(300, 'l') + ";;after.site;").c_str());
  CopyText(g_plugin.settings.categoryExcludedIPs, ";10.0.0.7;;a\"b;");
  Page("/56058monitor.isaCONFIG?cdd=REM.&");
  const std::string page = Page("/56058monitor.isaCONFIG");
  EXPECT_TRUE(Contains(page, "\r\n<XML id=CONFIG>\r\n<Data><uip  n=\"10.0.0.7\"/><uip  n=\"a&quot;b\"/>"));
  EXPECT_TRUE(Contains(page, "<siteEx  n=\"good.site\"/><resetdaily n=\"yes\"/>"))
      << "2 characters are not shown, 300 end the list";
  EXPECT_TRUE(Contains(page, "<notifications to=\""));
  EXPECT_TRUE(Contains(page, "</Data></XML>\r\n<!--GC.htm-->"));
  EXPECT_EQ(g_plugin.settings.resetDailyData, 1u);
}

TEST_F(ConfigPages, NotificationValuesUpTo128Characters) {
  const std::string v128(128, 'a'), v129(129, 'b');
  const std::string page = Page("/56058monitor.isaCONFIG?alertto=" + v128 + "&alertfrom=" + v129 +
                                "&alertServer=mail.test&alertPort=2525&");
  const ControlChannel* c = g_plugin.channel.view;
  EXPECT_EQ(std::string(c->MailTo), v128);
  EXPECT_STREQ(c->MailFrom, "") << "129 characters are ignored";
  EXPECT_STREQ(c->MailServer, "mail.test");
  EXPECT_EQ(c->MailPort, 2525u);
  EXPECT_EQ(FileValue("Notifications", "AdminEmailAddress"), v128);
  EXPECT_EQ(FileValue("Notifications", "SMTPPort"), "2525");
  EXPECT_TRUE(Contains(page, "<!--GC.htm-->")) << "the page is shown, not redirected";
}

TEST_F(ConfigPages, EngineSwitchesAndActionTable) {
  Settings& s = g_plugin.settings;
  Page("/56058monitor.isaSCANNER?&&ddd");
  EXPECT_EQ(s.avScanOn + s.avkScanOn + s.trafficScanOn, 0u);
  EXPECT_EQ(FileValue("TrafficScan", "ScanOn"), "0");
  Page("/56058monitor.isaSCANNER?&&e");
  EXPECT_EQ(s.avScanOn, 1u);
  EXPECT_EQ(s.avkScanOn, 1u);
  EXPECT_EQ(s.trafficScanOn, 1u) << "missing characters are not d";
  EXPECT_EQ(g_plugin.channel.view->KavAutoUpdate, 1);

  s.actions.contentTypeCount = 2;
  Page("/56058monitor.isaSCANNER?&3+1&0+2+Video/MP4");
  EXPECT_EQ(s.actions.realTypes[3].action, 1);
  ASSERT_EQ(s.actions.contentTypeCount, 1);
  EXPECT_STREQ(s.actions.contentTypes[0].contentType, "video/mp4");
  EXPECT_EQ(s.actions.contentTypes[0].action, 2);
  Page("/56058monitor.isaSCANNER?&5+3&0+1&29+2&33+1&34+3");
  EXPECT_EQ(s.actions.contentTypeCount, 0) << "rules come from the submission alone";
  EXPECT_EQ(s.actions.realTypes[5].action, 3);
  EXPECT_EQ(s.actions.realTypes[0].action, 1);
  EXPECT_EQ(s.actions.realTypes[29].action, 2);
  EXPECT_EQ(s.actions.realTypes[33].action, 1);
  EXPECT_EQ(FileValue("SCANNER_ACTION_FOR_RealTypes", "RealType33"), "1");
  EXPECT_EQ(FileValue("SCANNER_ACTION_FOR_RealTypes", "RealType34"), "<none>") << "no such row";
  const std::string page = Page("/56058monitor.isaSCANNER");
  EXPECT_TRUE(Contains(page, "<sts p=\"5\" a=\"3\" t=\"5\" ch=\"0\" ctne=\""));
  EXPECT_TRUE(Contains(page, "<sts p=\"33\" a=\"1\" t=\"33\" ch=\"0\" ctne=\"0\"  ct=\"\" "
                             "n=\" Binary of no known type\"/>"));
  EXPECT_TRUE(Contains(page, "<sts p=\"29\" a=\"2\" t=\"29\" ch=\"0\" ctne=\"0\"  "
                             "ct=\"application/x-iso9660-image application/x-cd-image\" "
                             "n=\" ISO 9660 image\"/>"));
  EXPECT_TRUE(Contains(page, "<scant e=\"1\"/>"));
  EXPECT_TRUE(Contains(page, "<bdavK e=\"1\" s=\"Not Initialized.\""));
  EXPECT_TRUE(Contains(page, "<!--AV.htm-->"));
}

TEST_F(ConfigPages, UpdateIntervals) {
  ControlChannel* c = g_plugin.channel.view;
  c->KavUpdateHours = 24;
  Page("/56058monitor.isaAVKASPERSKY?ue=0");
  EXPECT_EQ(c->KavUpdateHours, 0u);
  EXPECT_STRNE(c->KavUpdateStatus, "Update triggered...") << "0 stops updates, triggers none";
  EXPECT_EQ(FileValue("AvKSCANNER", "UpdateEvery"), "0");
  Page("/56058monitor.isaAVKASPERSKY?ue=32000");
  EXPECT_EQ(c->KavUpdateHours, 0u) << "32,000 is refused";
  EXPECT_EQ(FileValue("AvKSCANNER", "UpdateEvery"), "0");
  // Without the service's channel the file still gets the value asked for (it wrote 0).
  g_plugin.channel.view = nullptr;
  Page("/56058monitor.isaAVKASPERSKY?ue=6");
  EXPECT_EQ(FileValue("AvKSCANNER", "UpdateEvery"), "6");
  Page("/56058monitor.isaAVKASPERSKY?ue=x");
  EXPECT_EQ(FileValue("AvKSCANNER", "UpdateEvery"), "6") << "a value that is none changes nothing";
  g_plugin.channel.view = c;
  Page("/56058monitor.isaAVBITDEFENDER?ue=12");
  EXPECT_EQ(c->BdUpdateHours, 12u);
  EXPECT_STREQ(c->BdUpdateStatus, "Update triggered...");
  EXPECT_NE(FileTimeToU64(c->BdNextUpdate), 0u);
  EXPECT_TRUE(Contains(Page("/56058monitor.isaAVBITDEFENDER"), "<!--BD.htm-->"));
  // An engine serving the set an installation starts with says so on its page.
  c->ActiveKavInstance = 1;
  ASSERT_TRUE(VersionTextToFileTime(SHIPPED_KASPERSKY_SET_DATE, VERSION_TEXT_LENGTH, &c->KavInstance[0].SignatureDate));
  c->KavInstance[0].SignatureCount = 2;
  std::string page = Page("/56058monitor.isaAVKASPERSKY");
  EXPECT_TRUE(Contains(page, "u=\"0\" n=\"2\" d=\"2026-12-18-13:48:05\" src=\"test signatures only\""))
      << page;
  EXPECT_TRUE(Contains(page, "<bdavkset i=\"2\" a=\"0\" n=\"0\" d=\"none\" src=\"source not recorded\"/>"))
      << page;
  // The deployment's record of the source reaches the page escaped.
  std::filesystem::create_directories(product_ + "/AvK2");
  std::ofstream(product_ + "/AvK2/signature_source.txt") << "folder /srv/<b>&\"sets\"\n";
  EXPECT_TRUE(Contains(Page("/56058monitor.isaAVKASPERSKY"),
                       "src=\"folder /srv/&lt;b&gt;&amp;&quot;sets&quot;\"/>"));
  // ... and the start page, to every client, above the page itself.
  std::string start = Page("/");
  EXPECT_TRUE(Contains(start, "hold test signatures only")) << start;
  EXPECT_TRUE(Contains(start, "<!--Index.htm-->"));
  c->KavInstance[0].SignatureDate.dwLowDateTime ^= 1;
  EXPECT_TRUE(Contains(Page("/56058monitor.isaAVKASPERSKY"), "src=\"source not recorded\"/>"));
  start = Page("/");
  EXPECT_FALSE(Contains(start, "test signatures only")) << start;
  EXPECT_TRUE(Contains(start, "<!--Index.htm-->"));
}

TEST_F(ConfigPages, OneDestinationSetCommandAtATime) {
  ControlChannel* c = g_plugin.channel.view;
  EXPECT_TRUE(Contains(Page("/8r8f898URLSbad.example/Blocked%20Sites"), "Action triggered."));
  EXPECT_STREQ(c->Command.CommandText, "bad.example Blocked Sites");
  EXPECT_EQ(c->Command.CommandState, 1);
  EXPECT_TRUE(Contains(Page("/8r8f898URLSother.example/Set"), "There is already some action called"));
  EXPECT_STREQ(c->Command.CommandText, "bad.example Blocked Sites") << "the first stays";
  EXPECT_TRUE(Contains(Page("/8r8f898URLS"), "Action triggered. Please wait....")) << "status";
  c->Command.CommandState = 3;
  CopyText(c->Command.CommandText, sizeof c->Command.CommandText, "0 added");
  EXPECT_TRUE(Contains(Page("/8r8f898URLS"), "Result:0 added<br>"));
  EXPECT_TRUE(Contains(Page("/8r8f898URLS.bad.example"), "failed to open script."));
  std::ofstream(product_ + "/zivadiextension.vbs")
      << "Function GetSiteToDestinationSetsForm(site, a, b)\r\n"
         "  GetSiteToDestinationSetsForm = \"<form>\" & site & \" \" & a & \"</form>\"\r\nEnd Function\r\n";
  EXPECT_TRUE(Contains(Page("/8r8f898URLS.bad.example"), "<form>bad.example not in use</form>"));
  std::ofstream(product_ + "/zivadiextension.vbs") << "Function GetSiteToDestinationSetsForm(\r\n";
  EXPECT_TRUE(Contains(Page("/8r8f898URLS.bad.example"), "The destination-set script failed: "));
}

// As many content-type rules as VedraCfg.txt holds, each of the longest kind and full of
// characters the block escapes: the scanning pages' data block, several times the writer's
// buffer, arrives whole and parses, up to the engines' state, the traffic switch and its end.
TEST_F(ConfigPages, ScanningPagesCarryEveryContentTypeRule) {
  {
    std::ofstream file(g_plugin.settings.configFile, std::ios::binary);
    file << "[TrafficScan]\r\nScanOn=1\r\n[SCANNER_ACTION_FOR_ContentTypes]\r\n";
    for (int i = 0; i < CONTENT_TYPE_RULE_CAPACITY; ++i) {
      std::string type = "application/x-rule-" + std::to_string(i) + "; name=\"a&b<c>\"";
      while (type.size() < 127) type += "&\"";
      file << "ContentType" << i << "=" << type.substr(0, 127) << "\r\nAction" << i << "=2\r\n";
    }
  }
  ReadConfigurationFile(&g_plugin.settings, &g_plugin.log, product_.c_str());
  ASSERT_EQ(g_plugin.settings.actions.contentTypeCount, CONTENT_TYPE_RULE_CAPACITY);
  for (const char* path : {"/56058monitor.isaSCANNER", "/56058monitor.isaAVKASPERSKY",
                           "/56058monitor.isaAVBITDEFENDER"}) {
    const std::string page = Page(path);
    EXPECT_GT(page.size(), 2u * 131072) << path << ": larger than the writer's buffer";
    std::string report;
    ASSERT_TRUE(CheckPage(page, &report)) << path << "\n" << report;
    EXPECT_TRUE(Contains(report, "CONFIG Data=1 sts=" + std::to_string(REAL_TYPE_COUNT) +
                                     " stsct=432 scant=1 bdav=1 bdavset=2 bdavK=1 bdavkset=2"))
        << path << "\n" << report;
    EXPECT_TRUE(Contains(page, "<stsct p=\"20\" a=\"2\" t=\"0\" ch=\"0\" ctne=\"0\"  "
                               "ct=\"application/x-rule-431; name=&quot;a&amp;b&lt;c&gt;&quot;&amp;"))
        << path;
    EXPECT_TRUE(Contains(page, "<scant e=\"1\"/>\r\n<bdav e=\"0\" s=\"Not Initialized.\""));
  }
}

TEST_F(ConfigPages, VersionPageHasItsOwnHead) {
  g_plugin.settings.build = 77;
  std::string page = Page("/56058monitor.isaVERSION");
  const size_t policy = page.find("Content-Security-Policy: ");
  ASSERT_NE(policy, std::string::npos);
  page.erase(policy, page.find("\r\n", policy) + 2 - policy);
  EXPECT_EQ(page, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n"
                  "Conection: close\r\n\r\n  \r\n<XML id=CONFIG>\r\n<Data><build n=\"77\"/><version "
                  "n=\"3.41\"/></Data></XML>\r\n\r\n<!--VI.htm-->");
}

}  // namespace
