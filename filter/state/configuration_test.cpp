/*
 * Loads the plug-in configuration from registry values and a configuration file set up for the
 * test, and checks the resulting Settings, the saved file, the log and the start-up report. A test
 * first puts its inputs in place with the helpers of StateEnvTest, then calls Load, which fills
 * the one Settings object the fixture owns. Inputs therefore have to be set before the Load that
 * should see them, and a later Load changes what earlier references show. The save test goes the
 * other way as well: it edits the loaded action table, writes it out and reads it into a second
 * object. InList is checked apart from the fixture, on literal lists.
 */
#include "filter/state/configuration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/version_file.h"
#include "filter/state/startup_report.h"
#include "filter/state/state_test_env.h"
#include "platform/base/text.h"
#include "platform/profile/profile.h"

namespace {

class ConfigurationTest : public StateEnvTest {
 protected:
  // The base part of the fixture outlives log_, which is destroyed before the base destructor
  // runs, so that destructor must not follow this pointer.
  ConfigurationTest() { liveLog_ = &log_; }
  // Fills the same object on each call without clearing it first. The loader itself has to put
  // defaults back for values that have gone since the last load.
  Settings& Load() {
    LoadConfiguration(s_.get(), &log_, "/plugin/folder", nullptr);
    return *s_;
  }
  std::unique_ptr<Settings> s_ = std::make_unique<Settings>();
  DebugLog log_;
};

// Loaded lists carry a ";" at both ends, so the first and last entries are delimited just like the
// inner ones.
const std::string kFramedBuiltIn = std::string(";") + kBuiltInScanExcludedURLs + ";";

TEST_F(ConfigurationTest, NothingPresentGivesDefaults) {
  Settings& s = Load();
  EXPECT_EQ(s.debug, 0u);
  EXPECT_EQ(s.siteJudgeTimeOut, 17000u);
  EXPECT_STREQ(s.blockedSiteText,
               "<b>Potentially unsafe content</b><br>Access was BLOCKED by ISA access rule.");
  EXPECT_STREQ(s.path, "");
  EXPECT_STREQ(s.scanningDirectory, "");  // no default folder without a product folder
  EXPECT_STREQ(s.configFile, "");
  EXPECT_STREQ(s.allowedIPs, "");
  EXPECT_STREQ(s.scanExcludedIPs, "");
  EXPECT_EQ(s.scanExcludedURLs, kFramedBuiltIn);
  EXPECT_TRUE(InList(s.scanExcludedURLs, "*.debian.org", TRUE));
  EXPECT_EQ(s.avScanOn + s.avkScanOn + s.trafficScanOn, 0u);
  EXPECT_EQ(s.actions.contentTypeCount, 0);
  // Compares raw bytes, so the text fields have to match behind their terminators too, not only as
  // strings.
  EXPECT_EQ(memcmp(s.actions.realTypes, kBuiltInRealTypes, sizeof kBuiltInRealTypes), 0);
  EXPECT_STREQ(s.actions.realTypes[0].name, " All other unknown web traffic");
  EXPECT_EQ(s.actions.realTypes[9].action, SCANNER_STATUS_WINDOW);
  EXPECT_EQ(s.actions.realTypes[20].action, SCANNER_SCAN);
  // -1 means no open file: with debug at 0, DebugLogOpen returns before it opens one.
  EXPECT_EQ(log_.file.load(), -1);
}

TEST_F(ConfigurationTest, RegistryValueTypesAndLimits) {
  struct Case {
    const char* why;
    const char* name;
    bool dword;
    DWORD number;
    const char* text;
    // A pointer to member lets one loop check different fields: Load().*c.field reads whichever
    // field the row names.
    DWORD Settings::*field;
    DWORD expected;
  };
  // The smallest timeout taken is 51. Values of 50 and 0 fall back to the default 17000 and are
  // not raised to the limit.
  const Case cases[] = {
      {"debug on", "debug", true, 1, nullptr, &Settings::debug, 1},
      {"debug as text is absent", "debug", false, 0, "1", &Settings::debug, 0},
      {"timeout 50 is too small", "SiteJudgeTimeOut", true, 50, nullptr, &Settings::siteJudgeTimeOut, 17000},
      {"timeout 51 is taken", "SiteJudgeTimeOut", true, 51, nullptr, &Settings::siteJudgeTimeOut, 51},
      {"timeout 0 is too small", "SiteJudgeTimeOut", true, 0, nullptr, &Settings::siteJudgeTimeOut, 17000},
      {"timeout as text is absent", "SiteJudgeTimeOut", false, 0, "5000", &Settings::siteJudgeTimeOut, 17000},
      {"reset daily", "ResetDailyData", true, 2, nullptr, &Settings::resetDailyData, 2},
      {"build", "Build", true, 1234, nullptr, &Settings::build, 1234},
      {"unsafe-sites updating", "MalSitesUpdating", true, 1, nullptr, &Settings::malSitesUpdating, 1},
      {"site rating", "ActiveSiteChecking", true, 2, nullptr, &Settings::activeSiteChecking, 2},
      {"stop buttons", "DisableDownloadsStopping", true, 1, nullptr, &Settings::disableDownloadsStopping, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Keeps values of earlier cases out of this one. The result is not checked, because the key
    // may not exist yet on the first round. As Settings is reused, the case with timeout 0 also
    // shows that the 51 loaded just before it does not linger.
    RegDeleteKey(HKEY_LOCAL_MACHINE, VENDREL_REGISTRY_KEY);
    if (c.dword)
      SetDword(c.name, c.number);
    else
      SetString(c.name, c.text);
    EXPECT_EQ(Load().*c.field, c.expected);
  }
}

TEST_F(ConfigurationTest, RegistryTextsAndFolders) {
  SetString("Path", product_ + "/");
  SetString("BlockedSiteText", "<b>No</b>");
  Settings& s = Load();
  EXPECT_EQ(s.path, product_);  // trailing "/" removed
  // The derived names are built from the trimmed Path; a kept slash would give "//Proc" here.
  EXPECT_EQ(s.scanningDirectory, product_ + "/Proc");
  EXPECT_EQ(s.configFile, product_ + "/VedraCfg.txt");
  EXPECT_STREQ(s.blockedSiteText, "<b>No</b>");

  // A folder given in the registry takes precedence over the "/Proc" folder derived from Path.
  SetString("ScanningDirectory", "/srv/spool");
  SetDword("BlockedSiteText", 7);  // wrong type: the default text
  EXPECT_STREQ(Load().scanningDirectory, "/srv/spool");
  // s refers to the object the Load above has just refilled, so "<b>No</b>" must have been
  // replaced by the default and not merely left alone.
  EXPECT_STREQ(s.blockedSiteText, kDefaultBlockedSiteText);

  // A product folder longer than its field is absent rather than cut to another folder.
  SetString("Path", "/" + std::string(300, 'p'));
  EXPECT_STREQ(Load().path, "");
  // The file name is formed from the product folder, so it goes when the folder does.
  EXPECT_STREQ(s.configFile, "");
}

TEST_F(ConfigurationTest, ListsAreFramedAndCut) {
  SetPath();
  const std::string longIPs(5000, '1');
  const std::string longURLs(40000, 'u');
  PutConfig("[Allowed]\r\nIPs=10.0.0.1\r\n"
            "[Category]\r\nExcludedIPs=;a;;b;\r\nExcludedURLs=" + longURLs + "\r\n"
            "[SCAN]\r\nScanExcludedIPs=" + longIPs + "\r\nScanExcludedURLs=\r\n");
  Settings& s = Load();
  EXPECT_STREQ(s.allowedIPs, ";10.0.0.1;");                 // one address
  // The frame is added without looking for separators already there: ";a;;b;" gains one more at
  // each end.
  EXPECT_STREQ(s.categoryExcludedIPs, ";;a;;b;;");          // as the web interface wrote it
  // The limit counts the text from the file alone: of 5000 characters 4096 stay, and the two
  // separators bring the result to 4098.
  EXPECT_EQ(s.scanExcludedIPs, ";" + longIPs.substr(0, 4096) + ";");     // cut at its limit
  EXPECT_EQ(s.categoryExcludedURLs, ";" + longURLs.substr(0, 32782) + ";");
  // An empty value is not framed, so the result is "" and not ";;". An absent key would have given
  // the built-in list instead.
  EXPECT_STREQ(s.scanExcludedURLs, "");  // present but empty: the administrator cleared it
  EXPECT_TRUE(InList(s.categoryExcludedIPs, "b", FALSE));
}

TEST_F(ConfigurationTest, ScanSwitches) {
  SetPath();
  PutConfig("[AvSCANNER]\r\nScanOn=-3\r\n[AvKSCANNER]\r\nScanOn=1\r\n[TrafficScan]\r\nScanOn=7\r\n");
  Settings& s = Load();
  // A negative switch reads as 0, while 7 below is kept as 7 and not reduced to 1.
  EXPECT_EQ(s.avScanOn, 0u);
  EXPECT_EQ(s.avkScanOn, 1u);
  EXPECT_EQ(s.trafficScanOn, 7u);
  EXPECT_EQ(s.blockRatedSites, 1u);  // absent: sites rated 7 are refused
  PutConfig("[Category]\r\nBlockRatedSites=0\r\n");
  EXPECT_EQ(Load().blockRatedSites, 0u);
}

TEST_F(ConfigurationTest, RealTypeRows) {
  SetPath();
  PutConfig("[SCANNER_ACTION_FOR_RealTypes]\r\n"
            "RealType3=1\r\n"                                   // list absent: emptied
            "RealType5=0\r\nConTypeEnough5=0\r\n"               // flag 0: built-in kept
            "RealType6=3\r\nContentType6=text/xml application/xml\r\nConTypeEnough6=300\r\n"
            "RealType7=2\r\nConTypeEnough7=-4\r\n"
            "ContentType8=ignored\r\nConTypeEnough8=5\r\n"      // no RealType8: row untouched
            "RealType9=" "0\r\nContentType9=" + std::string(300, 'x') + "\r\n");
  const RealTypeRow* r = Load().actions.realTypes;
  EXPECT_EQ(r[3].action, 1);
  // Once RealType3 is in the file, the row takes its content types from the file too, and a
  // missing ContentType3 counts as an empty list.
  EXPECT_STREQ(r[3].contentTypes, "");
  EXPECT_STREQ(r[3].name, " Gif image");  // names never come from the file
  EXPECT_EQ(r[5].contentTypeEnough, 0);
  EXPECT_STREQ(r[5].contentTypes, "");
  EXPECT_EQ(r[6].action, 3);
  EXPECT_STREQ(r[6].contentTypes, "text/xml application/xml");
  // Only the low byte is kept: 300 - 256 = 44.
  EXPECT_EQ(r[6].contentTypeEnough, 300 & 0xFF);
  // A negative number becomes 0; keeping its low byte, as for 300, would have given 252.
  EXPECT_EQ(r[7].contentTypeEnough, 0);
  EXPECT_EQ(memcmp(&r[8], &kBuiltInRealTypes[8], sizeof r[8]), 0);
  // An overlong list is cut, 254 of 300 characters here, whereas an overlong Path is dropped
  // whole.
  EXPECT_EQ(strlen(r[9].contentTypes), 254u);
  EXPECT_EQ(memcmp(&r[10], &kBuiltInRealTypes[10], sizeof r[10]), 0);
}

// A file the pages wrote before the rows from 21 on existed: those rows keep their built-in
// values, the older ones what the file says.
TEST_F(ConfigurationTest, FileWithTheFirst21RowsOnly) {
  SetPath();
  std::string text = "[SCANNER_ACTION_FOR_RealTypes]\r\n";
  for (int n = 0; n < FIRST_REAL_TYPE_COUNT; ++n)
    text += "RealType" + std::to_string(n) + "=3\r\nContentType" + std::to_string(n) + "=x/" +
            std::to_string(n) + "\r\n";
  PutConfig(text);
  const RealTypeRow* r = Load().actions.realTypes;
  // The built-in action of row 20 is SCANNER_SCAN, so SCANNER_BLOCK can only have come from the 3
  // in the file.
  EXPECT_EQ(r[20].action, SCANNER_BLOCK);
  EXPECT_STREQ(r[20].contentTypes, "x/20");
  for (int n = FIRST_REAL_TYPE_COUNT; n < REAL_TYPE_COUNT; ++n)
    EXPECT_EQ(memcmp(&r[n], &kBuiltInRealTypes[n], sizeof r[n]), 0) << n;
  // This is row 33, beyond the 21 rows in the file, so its built-in pass stays in force.
  EXPECT_EQ(r[UNKNOWN_BINARY_ROW].action, SCANNER_PASS);
}

TEST_F(ConfigurationTest, ContentTypeRulesStopAtFirstGap) {
  SetPath();
  PutConfig("[SCANNER_ACTION_FOR_ContentTypes]\r\n"
            "ContentType0=video/\r\nAction0=1\r\n"
            "ContentType1=audio/\r\n"  // Action1 absent: 0
            "ContentType3=text/\r\nAction3=3\r\n");
  const ActionTable& t = Load().actions;
  // Rules are read from number 0 upwards until a ContentType is missing. Number 2 is absent, so
  // rule 3 is not reached although it is complete.
  ASSERT_EQ(t.contentTypeCount, 2);
  EXPECT_STREQ(t.contentTypes[0].contentType, "video/");
  EXPECT_EQ(t.contentTypes[0].action, 1);
  EXPECT_STREQ(t.contentTypes[1].contentType, "audio/");
  EXPECT_EQ(t.contentTypes[1].action, 0);
}

TEST_F(ConfigurationTest, ContentTypeRulesStopAtCapacity) {
  SetPath();
  std::string text = "[SCANNER_ACTION_FOR_ContentTypes]\r\n";
  // Twenty rules more than the table has room for; the loader must stop at the capacity or it
  // would write past the array.
  for (int i = 0; i < CONTENT_TYPE_RULE_CAPACITY + 20; ++i)
    text += "ContentType" + std::to_string(i) + "=t/" + std::to_string(i) + "\r\n";
  PutConfig(text);
  const ActionTable& t = Load().actions;
  ASSERT_EQ(t.contentTypeCount, CONTENT_TYPE_RULE_CAPACITY);
  // The capacity is 432, so the last rule kept is number 431, and 432 to 451 are dropped. This
  // text has to change along with the capacity.
  EXPECT_STREQ(t.contentTypes[CONTENT_TYPE_RULE_CAPACITY - 1].contentType, "t/431");
}

TEST_F(ConfigurationTest, SaveActionTableRoundTrip) {
  SetPath();
  PutConfig("[SCANNER_ACTION_FOR_ContentTypes]\r\n"
            "ContentType0=a/\r\nContentType1=b/\r\nContentType2=c/\r\nContentType3=d/\r\n"
            "[SCANNER_ACTION_FOR_RealTypes]\r\nConTypeEnough4=9\r\nRealType4=1\r\n");
  Settings& s = Load();
  ASSERT_EQ(s.actions.contentTypeCount, 4);
  ActionTable& t = s.actions;
  t.realTypes[2].action = SCANNER_BLOCK;
  CopyText(t.realTypes[2].contentTypes, "image/jpeg");
  // An emptied list must come back empty after the round trip.
  t.realTypes[8].contentTypes[0] = '\0';
  t.realTypes[UNKNOWN_BINARY_ROW].action = SCANNER_SCAN;
  CopyText(t.realTypes[29].contentTypes, "application/x-iso9660-image");
  CopyText(t.contentTypes[0].contentType, "video/");
  t.contentTypes[0].action = SCANNER_SCAN;
  CopyText(t.contentTypes[1].contentType, "application/x-bzip2");
  t.contentTypes[1].action = SCANNER_STATUS_WINDOW;
  t.contentTypeCount = 2;  // fewer rules than the file held
  ASSERT_TRUE(SaveActionTable(s));

  const ActionTable saved = t;
  // A fresh object, so a value that never reached the file cannot be hidden by one still in
  // memory.
  auto again = std::make_unique<Settings>();
  LoadConfiguration(again.get(), &log_, "", nullptr);
  const ActionTable& u = again->actions;
  ASSERT_EQ(u.contentTypeCount, 2);  // the empty rule after the last ends the list
  for (int i = 0; i < 2; ++i) {
    EXPECT_STREQ(u.contentTypes[i].contentType, saved.contentTypes[i].contentType);
    EXPECT_EQ(u.contentTypes[i].action, saved.contentTypes[i].action);
  }
  // A raw comparison again: bytes left behind a shortened text count, so a change in how texts are
  // copied can fail here even when the strings read the same.
  EXPECT_EQ(memcmp(u.realTypes, saved.realTypes, sizeof u.realTypes), 0);
  EXPECT_EQ(u.realTypes[4].contentTypeEnough, 9);  // kept in the file, never written
  const std::string file = Slurp(product_ + "/VedraCfg.txt");
  // Rule 2 held "c/" before the save. Writing it empty is what ends the list at two, as the loader
  // would otherwise read on into the old rules.
  EXPECT_NE(file.find("ContentType2=\r\n"), std::string::npos);
  // The file had no RealType33 before, so saving adds rows that were missing as well as changing
  // those present.
  EXPECT_NE(file.find("RealType33=1\r\n"), std::string::npos);
  // Row 0 had no such key at the start, so finding one would mean that the save wrote it.
  EXPECT_EQ(file.find("ConTypeEnough0"), std::string::npos);
}

TEST_F(ConfigurationTest, SaveWithoutProductFolderFails) {
  Settings& s = Load();
  // Without Path the configuration file name is empty, so there is nothing to write to and the
  // save has to report failure.
  EXPECT_FALSE(SaveActionTable(s));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/VedraCfg.txt"));
}

TEST_F(ConfigurationTest, DwordWritersChangeMemoryAndRegistry) {
  SetPath();
  SetDword("debug", 1);
  Settings& s = Load();
  SetActiveSiteChecking(&s, &log_, 2);
  SetResetDailyData(&s, &log_, 2);
  EXPECT_EQ(s.activeSiteChecking, 2u);
  EXPECT_EQ(s.resetDailyData, 2u);
  DWORD v = 0;
  // Read straight from the registry, since another Load could not tell a stored value from one
  // changed only in memory.
  ASSERT_TRUE(RegReadDword(VENDREL_REGISTRY_KEY, "ActiveSiteChecking", &v));
  EXPECT_EQ(v, 2u);
  ASSERT_TRUE(RegReadDword(VENDREL_REGISTRY_KEY, "ResetDailyData", &v));
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(LogText().find("FAILED!!"), std::string::npos);

  // Without the key the value changes in memory and the failure is only logged.
  ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, VENDREL_REGISTRY_KEY), 0);
  SetActiveSiteChecking(&s, &log_, 0);
  SetResetDailyData(&s, &log_, 0);
  EXPECT_EQ(s.activeSiteChecking, 0u);
  EXPECT_EQ(s.resetDailyData, 0u);
  const std::string log = LogText();
  EXPECT_NE(log.find("FAILED!! to change active site checking:0 :"), std::string::npos);
  EXPECT_NE(log.find("FAILED!! to change dailyreset of data to:0 :"), std::string::npos);
}

TEST_F(ConfigurationTest, LoadLogsInOrder) {
  // The log needs both: Path gives it a folder and "debug" switches it on. Without either,
  // DebugLogOpen opens no file.
  SetPath();
  SetDword("debug", 1);
  PutConfig("[Allowed]\r\nIPs=10.0.0.1\r\n[Category]\r\nExcludedURLs=*.example.invalid\r\n");
  Load();
  const std::string log = LogText();
  const size_t banner = log.find("Unknown access time\r\n");
  const size_t access = log.find("Current accesslist:|;10.0.0.1;|\r\n");
  const size_t urls = log.find(";*.example.invalid;");
  // The file has no section for these rows, so row 9 is logged as built in: action2 is
  // SCANNER_STATUS_WINDOW.
  const size_t row = log.find("Loaded defaults realfiletype 9 name: Executable action2 content "
                              "typeapplication/x-msdownload");
  const size_t summary = log.find("\r\nLocal path:/plugin/folder\r\nLog path:" + product_ +
                                  "/debuglogs/\r\nDoLOG:1\r\nProduct dir:" + product_ +
                                  "\r\nPostponned data size:1024 for ftp:12288 \r\n");
  // The positions must be known to be real before they are compared: npos is the largest size_t,
  // so a missing later text would pass the order checks below.
  ASSERT_NE(banner, std::string::npos);
  ASSERT_NE(access, std::string::npos);
  ASSERT_NE(urls, std::string::npos);
  ASSERT_NE(row, std::string::npos);
  ASSERT_NE(summary, std::string::npos);
  EXPECT_LT(banner, access);
  EXPECT_LT(access, urls);
  EXPECT_LT(urls, row);
  EXPECT_LT(row, summary);
}

TEST(InListTest, EntriesFramedBySemicolons) {
  struct Case {
    const char* list;
    const char* entry;
    BOOL ignoreCase;
    BOOL expected;
    const char* why;
  };
  const Case cases[] = {
      {";10.0.0.1;", "10.0.0.1", FALSE, TRUE, "one entry read from the file"},
      {";;a;;b;;", "b", FALSE, TRUE, "web interface form"},
      {";10.0.0.10;", "10.0.0.1", FALSE, FALSE, "a prefix is not an entry"},
      {";x10.0.0.1;", "10.0.0.1", FALSE, FALSE, "a suffix is not an entry"},
      {";;a;;b;;", "", FALSE, FALSE, "the empty entry never matches the doubled separators"},
      {";a;b;", "a;b", FALSE, FALSE, "an entry spanning two entries"},
      {";DOMAIN\\User;", "domain\\user", TRUE, TRUE, "without case"},
      {";DOMAIN\\User;", "domain\\user", FALSE, FALSE, "with case"},
      {"", "a", FALSE, FALSE, "empty list"},
  };
  for (const Case& c : cases) EXPECT_EQ(InList(c.list, c.entry, c.ignoreCase), c.expected) << c.why;
}

}  // namespace

namespace {

// The file a fresh installation starts with reads as the defaults it documents.
TEST_F(ConfigurationTest, ShippedFileReadsAsDocumented) {
  SetPath();
  const std::string shipped = Slurp(VENDREL_SOURCE_DIR "/dist/VedraCfg.txt");
  // Stops here when the file could not be read, before an empty configuration causes misleading
  // failures below.
  ASSERT_FALSE(shipped.empty());
  PutConfig(shipped);
  Settings& s = Load();
  EXPECT_STREQ(s.allowedIPs, ";127.0.0.1;::1;");
  EXPECT_TRUE(InList(s.allowedIPs, "::1", FALSE));
  // Holds whether the file leaves the key out or repeats the built-in list; a key present but
  // empty would give "" and fail.
  EXPECT_EQ(s.scanExcludedURLs, kFramedBuiltIn);
  EXPECT_EQ(s.trafficScanOn, 1u);
  EXPECT_EQ(s.avkScanOn, 1u);
  EXPECT_EQ(s.avScanOn, 1u);
  EXPECT_EQ(s.blockRatedSites, 1u);
  // Every row as built in, but binary downloads of no known type are held.
  for (int n = 0; n < REAL_TYPE_COUNT; ++n) {
    const RealTypeRow& row = s.actions.realTypes[n];
    EXPECT_STREQ(row.contentTypes, kBuiltInRealTypes[n].contentTypes) << n;
    EXPECT_EQ(row.action, n == UNKNOWN_BINARY_ROW ? SCANNER_SCAN : kBuiltInRealTypes[n].action) << n;
    // Checked against SCANNER_SCAN itself as well, so that changing the file and the built-in
    // table together does not pass unnoticed.
    if (n >= FIRST_REAL_TYPE_COUNT) {
      EXPECT_EQ(row.action, SCANNER_SCAN) << n;
    }
  }
  EXPECT_EQ(s.actions.contentTypeCount, 0);
  std::vector<std::string> lines;
  StartupReportLines(s, &lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "action table: built-in rows except Binary of no known type (RealType33): "
                      "scan (built in: pass)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "downloads of no known type with binary first bytes and no Content-Type, "
                      "application/octet-stream or another binary application/ type "
                      "(RealType33): scan"),
            lines.end());
  char v[64];
  // Read directly from the file, with "" as the fallback, so "24" can only come from the file.
  GetPrivateProfileString("AvKSCANNER", "UpdateEvery", "", v, sizeof v, s.configFile);
  EXPECT_STREQ(v, "24");
}

// The start-up report says when an engine's instances hold only the shipped test set.
TEST_F(ConfigurationTest, ReportNamesTestSignaturesOnly) {
  SetPath();
  // Lines end in "\n" alone here, unlike the "\r\n" of the other tests, and must be read all the
  // same.
  PutConfig("[AvSCANNER]\nScanOn=1\n[AvKSCANNER]\nScanOn=1\n");
  const struct {
    const char* folder;
    const char* date;
  } sets[] = {{"AvK1", SHIPPED_KASPERSKY_SET_DATE}, {"AvK2", SHIPPED_KASPERSKY_SET_DATE},
              {"Av1", SHIPPED_BITDEFENDER_SET_DATE}, {"Av2", "2027-01-02-03:04:05"}};
  for (const auto& set : sets) {
    std::filesystem::create_directories(product_ + "/" + set.folder);
    // The third character tells the engines apart: "AvK1" has 'K' there, "Av1" has '1'. The
    // temporary stream closes at the end of the statement, so the date is on disk before the
    // report reads it.
    std::ofstream(product_ + "/" + set.folder + (set.folder[2] == 'K' ? "/kasperskyss.txt" : "/bitdefender.txt"))
        << set.date;
  }
  std::vector<std::string> lines;
  StartupReportLines(Load(), &lines);
  // Returns the first line that begins with start, or an empty string. It holds lines by
  // reference, so it also serves the second report below.
  const auto line = [&](const char* start) {
    for (const std::string& l : lines)
      if (l.rfind(start, 0) == 0) return l;
    return std::string();
  };
  EXPECT_NE(line("Kaspersky engine").find("TEST SIGNATURES ONLY"), std::string::npos) << line("Kaspersky engine");
  EXPECT_EQ(line("BitDefender engine"), "BitDefender engine (libyara): on") << "one instance holds a set of its own";
  // Spells out the date of the shipped set, so it has to follow when SHIPPED_BITDEFENDER_SET_DATE
  // changes.
  EXPECT_EQ(line("BitDefender signature sets"),
            "BitDefender signature sets: Av1 test signatures only of 2026-12-18-19:30:00, Av2 "
            "source not recorded of 2027-01-02-03:04:05; signature counts once loaded: "
            "vendrel-status, the engine pages");
  EXPECT_EQ(line("engine updates").rfind("engine updates: refused until UpdatePublicKey", 0), 0u)
      << "no key: the service refuses every set";
  SetString("UpdatePublicKey", "MCowBQYDK2VwAyEAexamplekeyexamplekeyexample=");
  // Old lines left in front would win, because line() returns the first match.
  lines.clear();
  StartupReportLines(Load(), &lines);
  EXPECT_EQ(line("engine updates"), "engine updates: only sets signed with the key of UpdatePublicKey are deployed");
}

}  // namespace
