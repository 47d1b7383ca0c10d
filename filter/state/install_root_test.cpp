// scripts/install-root lays out an installation that start-up then reads as it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "filter/state/configuration.h"
#include "filter/state/state_test_env.h"
#include "platform/profile/profile.h"

namespace {

class InstallRootTest : public StateEnvTest {
 protected:
  // Runs the script through the shell and returns its status, 0 for success. Cutting four
  // characters relies on VENDREL_BIN_DIR ending in "/bin". Only standard output is discarded, so
  // the script's error messages still appear.
  int Install() {
    const std::string bin = VENDREL_BIN_DIR;
    const std::string build = bin.substr(0, bin.size() - 4);  // without "/bin"
    const std::string cmd = "BUILD_DIR='" + build + "' '" VENDREL_SOURCE_DIR
                            "/scripts/install-root' '" + root_ + "' >/dev/null";
    return std::system(cmd.c_str());
  }
};

TEST_F(InstallRootTest, LaidOutInstallationStartsAndKeepsAdministratorsChanges) {
  // Clears what the fixture laid out there, so that the values checked below come from the script.
  std::filesystem::remove_all(root_ + "/opt");
  ASSERT_EQ(Install(), 0);
  auto s = std::make_unique<Settings>();
  DebugLog log;
  LoadConfiguration(s.get(), &log, "", nullptr);
  EXPECT_EQ(s->path, product_);
  EXPECT_EQ(s->scanningDirectory, product_ + "/Proc");
  EXPECT_TRUE(std::filesystem::is_directory(s->scanningDirectory));
  EXPECT_EQ(s->debug, 0u) << "the debug logs are off as shipped";
  EXPECT_EQ(s->trafficScanOn, 1u);  // the shipped file was copied
  DebugLogClose(&log);
  EXPECT_FALSE(std::filesystem::exists(logFile_));

  // An administrator's file and values survive a second run.
  ASSERT_TRUE(WritePrivateProfileString("TrafficScan", "ScanOn", "0", s->configFile));
  // Both changes are the opposite of what was shipped (scanning 1 to 0, debug 0 to 1), so a second
  // run that overwrote either one would be noticed.
  SetDword("debug", 1);
  ASSERT_EQ(Install(), 0);
  LoadConfiguration(s.get(), &log, "", nullptr);
  EXPECT_EQ(s->trafficScanOn, 0u);
  EXPECT_EQ(s->debug, 1u);
  DebugLogClose(&log);
  // The log file, absent after the first load, now exists, which shows that the kept debug value
  // took effect.
  EXPECT_TRUE(std::filesystem::exists(logFile_));
}

}  // namespace
