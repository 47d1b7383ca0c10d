// ChooseAction: every path of the decision, with traffic scanning on and off.
#include "filter/pipeline/content_action.h"

#include <gtest/gtest.h>

#include <cstring>

#include "filter/pipeline/scan_exclusion.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"

namespace {

// Checks the action ChooseAction returns and the three fields it sets, against tables of small
// cases. Each test edits g_plugin.settings, builds a response with Obj, calls ChooseAction and
// compares the outcome. The settings are global and there is one response object per test, so what
// one case changes stays for the next unless it is set again. Obj wipes that object, so a case's
// own field values must be written after Obj and before the call.
class ContentAction : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettings(&g_plugin.settings);
    // An entry that matched the test host would turn every expected action into a pass.
    g_plugin.settings.scanExcludedURLs[0] = '\0';
    g_plugin.settings.trafficScanOn = 1;
  }
  // The settings outlive the fixture, so the rules and actions a test sets are taken back for
  // whatever runs next in the process.
  void TearDown() override { ResetSettings(&g_plugin.settings); }

  // A fresh object for a response from url with the given status, type and content type.
  RequestObject& Obj(WORD status, LONG realType, const char* contentType,
                     const char* url = "http://downloads.example.test/f") {
    // Clearing by memset requires RequestObject to stay trivially copyable. Each call returns the
    // same object, so a reference from an earlier call sees the new response.
    memset(&obj_, 0, sizeof obj_);
    obj_.httpStatus = status;
    obj_.realType = realType;
    // A marker that is neither 0 nor kPostponeEverything: where a case expects 12345, ChooseAction
    // must have left the field alone.
    obj_.postponeSize = 12345;
    CopyText(obj_.contentType, contentType);
    CopyText(obj_.url, url);
    CopyText(obj_.clientAddress, "10.1.2.3");
    CopyText(obj_.userName, "alice");
    obj_.acceptsHtml = 1;  // a browser's navigation
    return obj_;
  }
  // Appends a content type rule. The count goes up only in the last statement, so the type and the
  // action land in the same entry.
  void AddRule(const char* type, ScannerAction action) {
    ActionTable& t = g_plugin.settings.actions;
    CopyText(t.contentTypes[t.contentTypeCount].contentType, type);
    t.contentTypes[t.contentTypeCount++].action = action;
  }

  RequestObject obj_;
};

// The expected outcome. The tables fill it by position, so {1, 0, 0, kPostponeEverything} depends
// on the order of these fields.
struct Effect {
  ScannerAction action;
  LONG skip;
  LONG statusWindow;
  ULONGLONG postpone;
};

// The object is taken by reference, so the fields are read after ChooseAction has run, even when
// that call is an argument of this one. EXPECT rather than ASSERT lets one failing case report
// every wrong field and the remaining cases still run.
void ExpectEffect(const RequestObject& o, ScannerAction got, const Effect& e, const char* why) {
  EXPECT_EQ(got, e.action) << why;
  EXPECT_EQ(o.skip, e.skip) << why;
  EXPECT_EQ(o.statusWindow, e.statusWindow) << why;
  EXPECT_EQ(o.postponeSize, e.postpone) << why;
}

// With scanning off, the table's action is still returned but not carried out: row 18 gives 1 with
// skip 1 and postpone size 0. A block is the exception and gives the same effect either way.
TEST_F(ContentAction, ActionsWithScanningOnAndOff) {
  // Default table: 9 executable -> 2, 18 jar -> 1, 1 html -> 0; 3 and 7 set here for block/unknown.
  g_plugin.settings.actions.realTypes[10].action = SCANNER_BLOCK;
  // An action without a meaning of its own comes back unchanged and skips, but unlike a pass it
  // leaves the postpone size at 12345.
  g_plugin.settings.actions.realTypes[11].action = 7;
  const struct {
    const char* why;
    DWORD scanOn;
    LONG realType;
    Effect effect;
  } cases[] = {
      {"pass", 1, 1, {0, 1, 0, 0}},
      {"scan holds everything", 1, 18, {1, 0, 0, kPostponeEverything}},
      {"status window", 1, 9, {2, 0, 1, 12345}},
      {"block", 1, 10, {3, 0, 0, 12345}},
      {"unknown action skips", 1, 11, {7, 1, 0, 12345}},
      {"scan, scanning off", 0, 18, {1, 1, 0, 0}},
      {"status window, scanning off", 0, 9, {2, 1, 0, 0}},
      {"block, scanning off still blocks", 0, 10, {3, 0, 0, 12345}},
  };
  for (const auto& c : cases) {
    g_plugin.settings.trafficScanOn = c.scanOn;
    RequestObject& o = Obj(200, c.realType, "");
    ExpectEffect(o, ChooseAction(&o, 0), c.effect, c.why);
  }
}

// A status window only for clients that show pages; the setting gives it to every client.
TEST_F(ContentAction, StatusWindowOnlyForClientsThatAcceptPages) {
  const struct {
    const char* why;
    LONG acceptsHtml;
    DWORD anyClient;
    Effect effect;
  } cases[] = {
      {"browser navigation", 1, 0, {2, 0, 1, 12345}},
      {"tool or sub-resource: held and scanned", 0, 0, {1, 0, 0, kPostponeEverything}},
      {"setting on: the page for every client", 0, 1, {2, 0, 1, 12345}},
  };
  for (const auto& c : cases) {
    // Row 9 asks for the status window, so a result of 1 can come only from the client check,
    // which swaps the window for a full hold.
    RequestObject& o = Obj(200, 9, "application/x-msdownload");
    o.acceptsHtml = c.acceptsHtml;
    g_plugin.settings.statusWindowForAnyClient = c.anyClient;
    ExpectEffect(o, ChooseAction(&o, 0), c.effect, c.why);
  }
}

// The origin chooses the status: only one that has no body by HTTP's rules passes whatever the
// type; every other is decided by the table like a 200.
TEST_F(ContentAction, OnlyStatusesWithoutABodyPassWhateverTheType) {
  // 100 and 199 are the two ends of the 1xx range. Row 9 would give 2, so a pass shows that the
  // status was decisive.
  for (WORD status : {100, 199, 204, 304}) {
    RequestObject& o = Obj(status, 9, "application/x-msdownload");
    ExpectEffect(o, ChooseAction(&o, 0), {0, 1, 0, 0}, "no body");
  }
  // 0, a status never filled in, also goes to the table.
  for (WORD status : {0, 200, 206, 301, 302, 303, 307, 401, 404, 407, 500, 502, 503, 599}) {
    RequestObject& o = Obj(status, 9, "");
    EXPECT_EQ(ChooseAction(&o, 0), SCANNER_STATUS_WINDOW) << status;
  }
}

TEST_F(ContentAction, UntypedResponsesGoByContentTypeThenRulesThenRowZero) {
  // 7 tells a fall back to row 0 apart from a listed row whose action is 0, as for image/jpeg.
  g_plugin.settings.actions.realTypes[0].action = 7;
  // Added ahead of the other rules: if empty text matched, video/mp4 would come back as 3 instead
  // of 1.
  AddRule("", SCANNER_BLOCK);  // an empty rule matches nothing
  AddRule("video/", SCANNER_SCAN);
  AddRule("application/octet", SCANNER_STATUS_WINDOW);
  const struct {
    const char* type;
    ScannerAction action;
    const char* why;
  } cases[] = {
      {"image/jpeg", 0, "row 2 lists it"},
      {"application/x-msdos", 2, "the beginning of an entry of row 9's list is contained in it"},
      {"application/java-archive", 1, "row 18"},
      {"video/mp4", 1, "a family rule"},
      {"video/webm", 1, "the same family"},
      {"application/octet-stream", 2, "no row lists it: the rules decide"},
      {"text/plain", 7, "nothing matches: row 0"},
      {"", 7, "an empty content type matches nothing"},
  };
  for (const auto& c : cases) {
    RequestObject& o = Obj(200, 0, c.type);
    EXPECT_EQ(ChooseAction(&o, 0), c.action) << c.why;
  }
}

// Row 33 (held here, as the shipped settings hold it) stands in for row 0 when the first bytes
// are binary and the Content-Type names no kind of its own; the rows' lists and the rules
// decide first, as for any response of no real type.
TEST_F(ContentAction, BinaryOfNoKnownType) {
  g_plugin.settings.actions.realTypes[UNKNOWN_BINARY_ROW].action = SCANNER_SCAN;
  AddRule("application/x-blocked", SCANNER_BLOCK);
  const struct {
    BYTE binaryStart;
    const char* type;
    ScannerAction action;
    const char* why;
  } cases[] = {
      {1, "", 1, "no Content-Type"},
      {1, "application/octet-stream", 1, "octet stream"},
      {1, "binary/octet-stream", 1, "the octet stream of some object stores"},
      {1, "application/x-custom-thing", 1, "another application/ type"},
      {1, "application/json", 0, "a text application type: row 0"},
      {1, "application/rss+xml", 0, "structured text"},
      {1, "video/mp4", 0, "a kind of its own: row 0"},
      {1, "image/webp", 0, "a picture family"},
      {1, "application/x-shockwave-flash", 0, "row 4's list decides first"},
      {1, "application/x-blocked", 3, "a rule decides first"},
      {0, "", 0, "text first bytes: row 0"},
      {0, "application/octet-stream", 0, "text first bytes: row 0"},
  };
  for (const auto& c : cases) {
    RequestObject& o = Obj(200, 0, c.type);
    // Obj has just zeroed this field, so it is set afterwards.
    o.binaryStart = c.binaryStart;
    EXPECT_EQ(ChooseAction(&o, 0), c.action) << c.why;
  }
  // The same response as the first case, with only the row's action changed: 1 becomes 0, so the
  // result comes from this row.
  g_plugin.settings.actions.realTypes[UNKNOWN_BINARY_ROW].action = SCANNER_PASS;
  RequestObject& o = Obj(200, 0, "");
  o.binaryStart = 1;
  ExpectEffect(o, ChooseAction(&o, 0), {0, 1, 0, 0}, "the built-in row passes");
}

TEST_F(ContentAction, WhitelistTurnsEveryActionIntoPass) {
  Settings& s = g_plugin.settings;
  s.actions.realTypes[10].action = SCANNER_BLOCK;
  const struct {
    const char* urls;
    const char* ips;
    const char* url;
    bool excluded;
    const char* why;
  } cases[] = {
      {";downloads.example.test;", "", "http://downloads.example.test/f", true, "host entry"},
      {";*.example.test;", "", "http://downloads.example.test/f", true, "parent domain entry"},
      {";*.test;", "", "http://a.b.example.test/f", true, "top domain entry"},
      {";*.downloads.example.test;", "", "http://downloads.example.test/f", true, "wildcard of the host itself"},
      {";example.test;", "", "http://downloads.example.test/f", false, "a plain parent does not cover children"},
      {";*.other.test;", "", "http://downloads.example.test/f", false, "other domain"},
      {";*.ample.test;", "", "http://downloads.example.test/f", false, "a wildcard meets a dot only"},
      {";x;;*.EXAMPLE.Test;", "", "http://downloads.example.test/f", true, "a later entry, any case"},
      {";*.;;*;", "", "http://downloads.example.test/f", false, "bare wildcards"},
      {";x;;*.;", "", "http://downloads.example.test./f", true, "the wildcard of a final dot"},
      {";*.example.test", "", "http://downloads.example.test/f", false, "an entry never closed"},
      {";a;b.example.test;", "", "http://a;b.example.test/f", false, "a host holding ';'"},
      {";*.example.test;", "", "http://a;b.example.test/f", true, "its parent domain"},
      {"", ";10.1.2.3;", "http://downloads.example.test/f", true, "client address"},
      {"", ";ALICE;", "http://downloads.example.test/f", true, "user name, any case"},
      {"", ";10.1.2.30;", "http://downloads.example.test/f", false, "longer address"},
  };
  for (const auto& c : cases) {
    // Both lists are rewritten for each case, so an entry of the previous case cannot exclude this
    // one.
    CopyText(s.scanExcludedURLs, c.urls);
    CopyText(s.scanExcludedIPs, c.ips);
    // Without a whitelist these rows give 2, 3 and 1, none of them a pass, so a pass can come only
    // from the lists.
    for (LONG type : {9, 10, 18}) {
      RequestObject& o = Obj(200, type, "", c.url);
      ScannerAction a = ChooseAction(&o, 0);
      if (c.excluded)
        ExpectEffect(o, a, {0, 1, 0, 0}, c.why);
      else
        EXPECT_NE(a, SCANNER_PASS) << c.why;
    }
  }
}

TEST_F(ContentAction, ShortUserNamesAreNeverWhitelisted) {
  CopyText(g_plugin.settings.scanExcludedIPs, ";10.9.9.9;;al;");
  RequestObject& o = Obj(200, 9, "");
  CopyText(o.userName, "al");
  CopyText(o.host, "h.test");
  EXPECT_EQ(IsScanExcluded(&o, 0), 0);
  CopyText(o.userName, "ali");
  CopyText(g_plugin.settings.scanExcludedIPs, ";10.9.9.9;;ali;");
  EXPECT_EQ(IsScanExcluded(&o, 0), 1);
}

}  // namespace
