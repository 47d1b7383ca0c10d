#include "filter/state/debug_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filter/state/plugin_state.h"
#include "filter/state/state_test_env.h"

namespace {

// Patterns: "#" stands for a digit, "?" for any character, everything else for itself.
const std::string kPrefix = "##:##:## ";

bool Like(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char p = pattern[i];
    if (p == '#' ? !isdigit(static_cast<unsigned char>(text[i])) : p != '?' && p != text[i])
      return false;
  }
  return true;
}

class DebugLogTest : public StateEnvTest {
 protected:
  // Opens log_ on the product folder as start-up does.
  void Open() {
    DebugLogSetFolder(&log_, product_.c_str());
    ASSERT_TRUE(DebugLogOpen(&log_, 1));
  }
  DebugLog log_;
};

TEST_F(DebugLogTest, OffWritesNothing) {
  SetPath();  // "debug" absent
  auto s = std::make_unique<Settings>();
  LoadConfiguration(s.get(), &log_, "", nullptr);
  DebugLogWrite(&log_, "unconditional\r\n");
  char buf[64];
  DebugLogF(&log_, buf, sizeof buf, "%d formatted\r\n", 1);
  EXPECT_FALSE(DebugLogOn(log_));
  EXPECT_FALSE(std::filesystem::exists(logFile_));
}

TEST_F(DebugLogTest, PathAbsentWritesNothing) {
  SetDword("debug", 1);
  auto s = std::make_unique<Settings>();
  LoadConfiguration(s.get(), &log_, "", nullptr);
  EXPECT_TRUE(DebugLogOn(log_));
  EXPECT_STREQ(log_.folder, "");
  DebugLogWrite(&log_, "nowhere\r\n");
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_))
    EXPECT_NE(e.path().filename(), "VedraPlgLog.txt") << e.path();
}

TEST_F(DebugLogTest, MissingFolderIsNotCreated) {
  std::filesystem::remove_all(product_ + "/debuglogs");
  DebugLogSetFolder(&log_, product_.c_str());
  EXPECT_FALSE(DebugLogOpen(&log_, 1));
  DebugLogWrite(&log_, "lost\r\n");
  EXPECT_FALSE(std::filesystem::exists(product_ + "/debuglogs"));
}

TEST_F(DebugLogTest, EntriesAppendAcrossRestartsAndRunOnWithoutLineEnd) {
  Open();
  DebugLogWrite(&log_, "first run\r\n");
  DebugLogClose(&log_);
  DebugLogWrite(&log_, "after close\r\n");
  Open();
  DebugLogWrite(&log_, "no line end");
  DebugLogWrite(&log_, "next\r\n");
  EXPECT_PRED2(Like, LogText(),
               kPrefix + "first run\r\n" + kPrefix + "no line end" + kPrefix + "next\r\n");
}

TEST_F(DebugLogTest, FileEmptiedWhenCountPassesLimit) {
  struct Case {
    const char* why;
    size_t firstText;   // with the 9-byte prefix
    size_t secondText;
    bool emptied;
  };
  const Case cases[] = {
      {"9,999,990 to 10,000,020 empties", 9999990 - 9, 30 - 9, true},
      {"exactly 10,000,000 stays", 9999990 - 9, 10 - 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove(logFile_);
    Open();
    const std::string big(c.firstText, 'b');
    DebugLogWrite(&log_, big.c_str());
    const std::string second(c.secondText, 's');
    DebugLogWrite(&log_, second.c_str());
    EXPECT_EQ(std::filesystem::file_size(logFile_),
              c.emptied ? 0u : c.firstText + c.secondText + 18);
    DebugLogWrite(&log_, "after\r\n");
    if (c.emptied) {
      EXPECT_PRED2(Like, LogText(), kPrefix + "after\r\n");
    }
    DebugLogClose(&log_);
  }
}

TEST_F(DebugLogTest, FailedWriteStartsTheFileAgain) {
  ASSERT_EQ(symlink("/dev/full", logFile_.c_str()), 0);
  Open();
  DebugLogWrite(&log_, "cannot be written\r\n");
  EXPECT_EQ(log_.bytes, 0u);  // the failed entry forced a restart
  EXPECT_GE(log_.file.load(), 0);
}

TEST_F(DebugLogTest, ConcurrentWritersGiveWholeEntries) {
  Open();
  constexpr int kThreads = 8;
  constexpr int kEntries = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      char buf[128];
      for (int i = 0; i < kEntries; ++i)
        DebugLogF(&log_, buf, sizeof buf, "%d entry %d of a writer thread\r\n", t, i);
    });
  for (auto& th : threads) th.join();

  std::istringstream in(LogText());
  std::set<std::pair<int, int>> seen;
  std::string l;
  while (std::getline(in, l)) {
    int t = -1, i = -1, end = 0;
    ASSERT_TRUE(Like(l.substr(0, 9), kPrefix)) << l;
    ASSERT_EQ(sscanf(l.c_str() + 9, "%d entry %d of a writer thread\r%n", &t, &i, &end), 2) << l;
    ASSERT_EQ(static_cast<size_t>(end), l.size() - 9) << l;
    seen.emplace(t, i);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEntries));
}

TEST_F(DebugLogTest, Banners) {
  Open();
  const std::string plugin = product_ + "/VedraPlg.so";
  ASSERT_TRUE(FsReplaceFile(plugin.c_str(), "so", 2));
  DebugLogStartBanner(&log_, plugin.c_str(), 2, 17000);
  DebugLogStartBanner(&log_, (product_ + "/missing.so").c_str(), 0, 17000);
  DebugLogTerminatingBanner(&log_);
  DebugLogEndBanner(&log_);
  EXPECT_PRED2(Like, LogText(),
               kPrefix + "_____________________________________________________\r\nVedraPlg.dll "
                         "STARTED. Plugin dll Last Access Time:##/##/#### "
                         "##:##:## ?M\r\nMidnight reset of data:2\r\n"
                         "SiteJudgeTimeOut:17000\r\n" +
                   kPrefix + "__________________________________________________\r\nUnknown "
                             "access time\r\n" +
                   kPrefix + "\r\n____________________\r\n!ISA IS TERMINATING! " + kPrefix +
                   "\r\n~~~~~~~~~~~~~~~~~~~~\r\n");
}

TEST_F(DebugLogTest, ProcessWideLogFormatsOnlyWhenOn) {
  char buf[8] = "unused";
  LogF(buf, sizeof buf, "%s", "formatted");
  EXPECT_STREQ(buf, "unused");  // off: the buffer is not touched
  DebugLogSetFolder(&g_plugin.log, product_.c_str());
  ASSERT_TRUE(DebugLogOpen(&g_plugin.log, 1));
  LogF(buf, sizeof buf, "%s", "formatted long");
  DebugLogClose(&g_plugin.log);
  EXPECT_PRED2(Like, LogText(), kPrefix + "formatt");  // cut to the caller's buffer
}

}  // namespace
