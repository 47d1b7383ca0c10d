// Test fixture of this folder: a temporary machine root with an empty product folder
// (debuglogs/ included) and a kernel-object namespace of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "filter/state/configuration.h"
#include "filter/state/debug_log.h"
#include "platform/fs/fs.h"
#include "platform/registry/registry.h"

// What a shell command prints on its standard output and error.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class StateEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vendrel-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("VENDREL_ROOT", root_.c_str(), 1);
    static int counter = 0;
    const std::string ns = "vs" + std::to_string(getpid()) + "x" + std::to_string(++counter) + "-";
    setenv("VENDREL_NAMESPACE", ns.c_str(), 1);
    product_ = root_ + "/opt/vendrel";
    ASSERT_TRUE(FsCreateFolders((product_ + "/debuglogs").c_str()));
    logFile_ = product_ + "/debuglogs/VedraPlgLog.txt";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void SetDword(const char* name, DWORD v) { ASSERT_EQ(RegWriteDword(VENDREL_REGISTRY_KEY, name, v), 0); }
  void SetString(const char* name, const std::string& v) {
    ASSERT_EQ(RegWriteString(VENDREL_REGISTRY_KEY, name, v.c_str()), 0);
  }
  void SetPath() { SetString("Path", product_); }
  void PutConfig(const std::string& text) {
    const std::string file = product_ + "/VedraCfg.txt";
    ASSERT_TRUE(FsReplaceFile(file.c_str(), text.data(), text.size()));
  }
  static std::string Slurp(const std::string& path) {
    std::string s;
    FsReadFile(path.c_str(), &s);
    return s;
  }
  // The log file as a reader sees it once the live log has written what it was handed.
  std::string LogText() {
    if (liveLog_) DebugLogFlush(liveLog_);
    return Slurp(logFile_);
  }

  std::string root_;
  std::string product_;
  std::string logFile_;
  DebugLog* liveLog_ = nullptr;  // the log the test writes through, if any
};
