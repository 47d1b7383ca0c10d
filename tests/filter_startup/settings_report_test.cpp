// Broken configuration files: what the plug-in's start-up report warns about, the settings they
// give (their values keep the meaning their readers give them), and vendrel-status printing the
// same report. One file also goes through the real vendrel-proxy, whose console shows the
// warning before the proxy listens.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "filter/state/configuration.h"
#include "filter/state/startup_report.h"
#include "platform/fs/fs.h"
#include "platform/registry/registry.h"
#include "tests/support/plugin_proxy.h"
#include "tests/support/test_root.h"

namespace {

std::string Shipped() {
  std::string text;
  EXPECT_TRUE(FsReadFile(VENDREL_SOURCE_DIR "/dist/VedraCfg.txt", &text));
  return text;
}

// The shipped file with one line replaced.
std::string ShippedWith(const std::string& line, const std::string& replacement) {
  std::string text = Shipped();
  const size_t at = text.find(line);
  EXPECT_NE(at, std::string::npos) << line;
  if (at != std::string::npos) text.replace(at, line.size(), replacement);
  return text;
}

// The shipped file up to (without) the first occurrence of marker.
std::string ShippedCutBefore(const std::string& marker) {
  const std::string text = Shipped();
  return text.substr(0, text.find(marker));
}

enum class Layout { kFile, kMissing, kFolder };

struct Case {
  const char* why;
  Layout layout;
  std::string text;
  DWORD trafficScanOn, avkScanOn, avScanOn;
  const char* allowedIPs;
  std::vector<std::string> warnings;  // "%F" stands for the file's name
};

std::vector<Case> Cases() {
  const std::string kDefaults =
      "every setting has its default: traffic scanning is OFF, both engines are OFF, the web "
      "interface is open to every client";
  return {
      {"the shipped file gives no warning", Layout::kFile, Shipped(), 1, 1, 1, ";127.0.0.1;::1;",
       {}},
      {"ScanOn=true is not a number and reads as 0", Layout::kFile,
       ShippedWith("[TrafficScan]\n", "[TrafficScan]\r\nScanOn=true\r\n"), 0, 1, 1,
       ";127.0.0.1;::1;",
       {"%F [TrafficScan] ScanOn=true: not a number, read as 0: traffic scanning is OFF",
        "%F [TrafficScan] ScanOn: appears again, only the first ScanOn=true is read"}},
      {"ScanOn=yes for the engine", Layout::kFile,
       ShippedWith("[AvKSCANNER]\n", "[AvKSCANNER]\r\nScanOn=yes\r\n"), 1, 0, 1,
       ";127.0.0.1;::1;",
       {"%F [AvKSCANNER] ScanOn=yes: not a number, read as 0: the Kaspersky engine is OFF",
        "%F [AvKSCANNER] ScanOn: appears again, only the first ScanOn=yes is read"}},
      {"a negative switch reads as 0", Layout::kFile,
       ShippedWith("[TrafficScan]\n", "[TrafficScan]\r\nScanOn=-3\r\n"), 0, 1, 1,
       ";127.0.0.1;::1;",
       {"%F [TrafficScan] ScanOn=-3: below 0, read as 0: traffic scanning is OFF",
        "%F [TrafficScan] ScanOn: appears again, only the first ScanOn=-3 is read"}},
      {"a file cut short inside a section header", Layout::kFile,
       ShippedCutBefore("fficScan]") + "ffic", 0, 0, 0, ";127.0.0.1;::1;",
       {"%F [Traffic]: unknown section, its keys are not read",
        "%F [TrafficScan] ScanOn: missing, read as 0: traffic scanning is OFF",
        "%F [AvKSCANNER] ScanOn: missing, read as 0: the Kaspersky engine is OFF",
        "%F [AvSCANNER] ScanOn: missing, read as 0: the BitDefender engine is OFF"}},
      {"an empty file", Layout::kFile, "", 0, 0, 0, "", {"%F: is empty: " + kDefaults}},
      {"a file of blank lines", Layout::kFile, "\r\n \r\n", 0, 0, 0, "",
       {"%F: is empty: " + kDefaults}},
      {"no file", Layout::kMissing, "", 0, 0, 0, "",
       {"%F: cannot be read (The system cannot find the file specified.): " + kDefaults}},
      {"a folder in the file's place", Layout::kFolder, "", 0, 0, 0, "",
       {"%F: cannot be read (a folder, not a file): " + kDefaults}},
      {"mistyped section and key names", Layout::kFile,
       "[Allowed]\r\nIPs=10.0.0.1\r\n[TrafficScan]\r\nScanOn=1\r\nScanOnn=1\r\n[AvKScaner]\r\n"
       "ScanOn=1\r\n",
       1, 0, 0, ";10.0.0.1;",
       {"%F [TrafficScan] ScanOnn=1: unknown key, not read",
        "%F [AvKScaner]: unknown section, its keys are not read",
        "%F [AvKSCANNER] ScanOn: missing, read as 0: the Kaspersky engine is OFF",
        "%F [AvSCANNER] ScanOn: missing, read as 0: the BitDefender engine is OFF"}},
      {"action table rows the reader never takes or cannot do", Layout::kFile,
       ShippedWith("[SCANNER_ACTION_FOR_ContentTypes]\n",
                   "RealType9=7\r\nContentType9=application/x-msdownload\r\nContentType4=x/y\r\n"
                   "[SCANNER_ACTION_FOR_ContentTypes]\r\nContentType0=a/b\r\nAction0=3\r\n"
                   "ContentType2=c/d\r\nAction2=1\r\n"),
       1, 1, 1, ";127.0.0.1;::1;",
       {"%F [SCANNER_ACTION_FOR_RealTypes] RealType9=7: not an action (0 pass, 1 scan, 2 status "
        "window, 3 block): unknown action: such downloads pass UNSCANNED",
        "%F [SCANNER_ACTION_FOR_RealTypes] ContentType4=x/y: not read without RealType4: the row "
        "keeps its built-in values",
        "%F [SCANNER_ACTION_FOR_ContentTypes] ContentType2=c/d: not read: the rules end at the "
        "missing ContentType1",
        "%F [SCANNER_ACTION_FOR_ContentTypes] Action2=1: not read: the rules end at the missing "
        "ContentType1"}},
      {"the empty rule the web interface writes ends the rules quietly", Layout::kFile,
       ShippedWith("[SCANNER_ACTION_FOR_ContentTypes]\n",
                   "[SCANNER_ACTION_FOR_ContentTypes]\r\nContentType0=a/b\r\nAction0=3\r\n"
                   "ContentType1=\r\nContentType2=old/rule\r\nAction2=1\r\n"),
       1, 1, 1, ";127.0.0.1;::1;", {}},
  };
}

class SettingsReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(MakeTestRoot("vendrel-settings-report", &root_, &ns_, &error)) << error;
    product_ = root_ + "/opt/vendrel";
    file_ = product_ + "/VedraCfg.txt";
    std::filesystem::create_directories(product_ + "/debuglogs");
    ASSERT_EQ(RegWriteString(VENDREL_REGISTRY_KEY, "Path", product_.c_str()), 0u);
  }
  void TearDown() override { RemoveTestRoot(root_, ns_); }

  void Lay(const Case& c) {
    std::filesystem::remove_all(file_);
    if (c.layout == Layout::kFile) {
      ASSERT_TRUE(FsReplaceFile(file_.c_str(), c.text.data(), c.text.size()));
    }
    if (c.layout == Layout::kFolder) std::filesystem::create_directories(file_);
  }

  std::string Expanded(std::string text) const {
    for (size_t at; (at = text.find("%F")) != std::string::npos;) text.replace(at, 2, file_);
    return text;
  }

  // The report lines of vendrel-status's settings section.
  std::vector<std::string> StatusLines() {
    std::vector<std::string> lines;
    FILE* p = popen((std::string(VENDREL_BIN_DIR) + "/vendrel-status 2>/dev/null").c_str(), "r");
    if (!p) return lines;
    char buf[4096];
    bool inSection = false;
    while (fgets(buf, sizeof buf, p)) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (line.rfind("Settings ", 0) == 0) {
        inSection = true;
      } else if (inSection && line.rfind("  ", 0) == 0) {
        lines.push_back(line.substr(2));
      } else {
        inSection = false;
      }
    }
    pclose(p);
    return lines;
  }

  std::string root_, ns_, product_, file_;
};

TEST_F(SettingsReportTest, BrokenFilesAreNamedAndVendrelStatusAgrees) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.why);
    Lay(c);
    auto s = std::make_unique<Settings>();
    DebugLog log;
    LoadConfiguration(s.get(), &log, "", nullptr);
    EXPECT_EQ(s->trafficScanOn, c.trafficScanOn);
    EXPECT_EQ(s->avkScanOn, c.avkScanOn);
    EXPECT_EQ(s->avScanOn, c.avScanOn);
    EXPECT_STREQ(s->allowedIPs, c.allowedIPs);

    std::vector<std::string> lines;
    StartupReportLines(*s, &lines);
    std::vector<std::string> warnings;
    for (const std::string& line : lines)
      if (line.rfind("WARNING: ", 0) == 0) warnings.push_back(line.substr(9));
    std::vector<std::string> expected;
    for (const std::string& w : c.warnings) expected.push_back(Expanded(w));
    EXPECT_EQ(warnings, expected);
    EXPECT_EQ(lines[1].rfind(std::string("traffic scanning: ") + (c.trafficScanOn ? "on" : "OFF"), 0),
              0u)
        << lines[1];
    EXPECT_EQ(StatusLines(), lines) << "vendrel-status prints the plug-in's report";
  }
}

TEST_F(SettingsReportTest, MistypedRegistryValuesAreNamed) {
  ASSERT_TRUE(FsReplaceFile(file_.c_str(), Shipped().data(), Shipped().size()));
  ASSERT_EQ(RegWriteString(VENDREL_REGISTRY_KEY, "debug", "1"), 0u);
  ASSERT_EQ(RegWriteDword(VENDREL_REGISTRY_KEY, "SiteJudgeTimeOut", 50), 0u);
  auto s = std::make_unique<Settings>();
  DebugLog log;
  LoadConfiguration(s.get(), &log, "", nullptr);
  std::vector<std::string> lines;
  StartupReportLines(*s, &lines);
  const std::vector<std::string> tail(lines.end() - 2, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "WARNING: registry value SOFTWARE\\Orlenz\\Vendrel\\debug: is REG_SZ, not "
                      "REG_DWORD: read as absent, which gives 0",
                      "WARNING: registry value SOFTWARE\\Orlenz\\Vendrel\\SiteJudgeTimeOut=50: 50 "
                      "or less, read as 17000"}));
  EXPECT_EQ(s->debug, 0u);
  EXPECT_EQ(s->siteJudgeTimeOut, 17000u);
}

// The report reaches the proxy's console before the proxy listens.
TEST_F(SettingsReportTest, ProxyConsoleShowsTheWarningBeforeListening) {
  const std::string text = ShippedWith("[TrafficScan]\n", "[TrafficScan]\r\nScanOn=true\r\n");
  ASSERT_TRUE(FsReplaceFile(file_.c_str(), text.data(), text.size()));
  std::filesystem::create_directories(root_ + "/etc/vendrel-proxy");
  ChildProcess proxy;
  ASSERT_TRUE(StartProcess({"sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                            std::string(VENDREL_BIN_DIR) + "/vendrel-proxy", "--config",
                            root_ + "/etc/vendrel-proxy", "--listen", "127.0.0.1:0", "--filter",
                            std::string(VENDREL_BIN_DIR) + "/VedraPlg.so"},
                           "", &proxy));
  std::string line, seen;
  ASSERT_TRUE(ReadLineWith(proxy.out, "listening on 127.0.0.1:", 30, &line, &seen)) << seen;
  EXPECT_NE(seen.find("VedraPlg: traffic scanning: OFF\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("VedraPlg: WARNING: " + file_ +
                      " [TrafficScan] ScanOn=true: not a number, read as 0: traffic scanning "
                      "is OFF\n"),
            std::string::npos)
      << seen;
  EXPECT_EQ(StopProcess(&proxy), 0);
}

}  // namespace
