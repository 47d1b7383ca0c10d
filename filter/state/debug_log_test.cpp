/*
 * Drives the debug log through real files in the test's product folder and compares what arrives
 * there with patterns, since the time at the start of an entry varies. The fixture's log_ is
 * opened by Open(), written to with DebugLogWrite and read back through LogText(). Entries reach
 * the file by way of the ring, so tests that measure the file or the log's counters flush or close
 * first. The concurrent tests share WriteFromThreads, which joins its threads before it closes the
 * log.
 */
#include "filter/state/debug_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filter/state/plugin_state.h"
#include "filter/state/state_test_env.h"
#include "platform/time/systime.h"

namespace {

// Patterns: "#" stands for a digit, "?" for any character, everything else for itself.
const std::string kPrefix = "##:##:## ";

// Lengths must agree, so each pattern character covers exactly one of the text: "09:07:03 a" is
// like kPrefix + "a", "9:07:03 a" is not. The cast keeps bytes above 127 from reaching isdigit as
// negative values.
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
  DebugLogTest() { liveLog_ = &log_; }
  // Opens log_ on the product folder as start-up does.
  void Open() {
    // The folder has to be set before the open, which takes its path from it. A failed ASSERT_TRUE
    // returns from Open() alone; the calling test goes on.
    DebugLogSetFolder(&log_, product_.c_str());
    ASSERT_TRUE(DebugLogOpen(&log_, 1));
  }
  // kThreads threads each write kEntries entries formatted from (thread, entry number), then
  // the log is closed.
  void WriteFromThreads(int kThreads, int kEntries, const char* format) {
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while earlier threads run. Each thread
    // formats into its own buffer, and format must take two ints and give at most 127 characters.
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([this, t, kEntries, format] {
        char buf[128];
        for (int i = 0; i < kEntries; ++i) {
          snprintf(buf, sizeof buf, format, t, i);
          DebugLogWrite(&log_, buf);
        }
      });
    // Joining first means that no thread can still be writing when the log closes, so every entry
    // counts as handed in before the close.
    for (auto& th : threads) th.join();
    DebugLogClose(&log_);
  }
  DebugLog log_;
};

TEST_F(DebugLogTest, OffWritesNothing) {
  // The path is set here, so the absent "debug" value is the one thing that keeps the file from
  // appearing.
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
  // With no folder there is no single place to check, so everything under the root is searched.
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
  // The log is closed at this point, so this entry is dropped and must be absent from the expected
  // text. The second Open() then appends to the first run's file.
  DebugLogWrite(&log_, "after close\r\n");
  Open();
  DebugLogWrite(&log_, "no line end");
  DebugLogWrite(&log_, "next\r\n");
  EXPECT_PRED2(Like, LogText(),
               kPrefix + "first run\r\n" + kPrefix + "no line end" + kPrefix + "next\r\n");
}

// The 9-byte prefix counts towards the limit of 65,536: a text of 65,527 makes 65,536 and still
// goes inline, one of 65,528 makes 65,537 and gets a copy of its own.
TEST_F(DebugLogTest, EntriesOfEverySizeKeepTheirOrder) {
  // Around the length up to which an entry is copied into the ring itself, and far beyond it.
  const size_t sizes[] = {1, LOG_RING_INLINE_MAX - 9, LOG_RING_INLINE_MAX - 8, 3 << 20, 2};
  Open();
  std::string expected;
  char letter = 'a';
  for (size_t size : sizes) {
    // Each entry has its own letter, so entries that were swapped or mixed would not match.
    const std::string text(size, letter++);
    DebugLogWrite(&log_, text.c_str());
    expected += kPrefix + text;
  }
  // EXPECT_PRED2 would print both strings on failure, each over 3 MB.
  EXPECT_TRUE(Like(LogText(), expected));
}

TEST_F(DebugLogTest, FileEmptiedWhenCountPassesLimit) {
  // Lengths are given as total minus prefix. In the first case 9,999,990 + 30 = 10,000,020 passes
  // the limit, and the entry that passes it goes with the rest, leaving 0 bytes. In the second
  // 9,999,990 + 10 = 10,000,000 only reaches the limit, so both entries stay.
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
    // Opening appends, so the file of the previous case would otherwise add to this one's size.
    std::filesystem::remove(logFile_);
    Open();
    const std::string big(c.firstText, 'b');
    DebugLogWrite(&log_, big.c_str());
    const std::string second(c.secondText, 's');
    DebugLogWrite(&log_, second.c_str());
    DebugLogFlush(&log_);
    // The 18 bytes are the two prefixes of 9.
    EXPECT_EQ(std::filesystem::file_size(logFile_),
              c.emptied ? 0u : c.firstText + c.secondText + 18);
    DebugLogWrite(&log_, "after\r\n");
    DebugLogFlush(&log_);
    if (c.emptied) {
      EXPECT_PRED2(Like, LogText(), kPrefix + "after\r\n");
    }
    DebugLogClose(&log_);
  }
}

TEST_F(DebugLogTest, FailedWriteStartsTheFileAgain) {
  // /dev/full can be opened like a file, but every write to it fails with "no space left", so the
  // open succeeds and the first entry fails.
  ASSERT_EQ(symlink("/dev/full", logFile_.c_str()), 0);
  Open();
  DebugLogWrite(&log_, "cannot be written\r\n");
  DebugLogFlush(&log_);
  EXPECT_EQ(log_.bytes, 0u);  // the failed entry forced a restart
  EXPECT_GE(log_.file.load(), 0);
}

// Closing is a normal stop: every entry handed in before it is in the file.
TEST_F(DebugLogTest, ConcurrentWritersGiveWholeEntriesAndCloseLosesNone) {
  Open();
  constexpr int kThreads = 8;
  constexpr int kEntries = 4000;
  WriteFromThreads(kThreads, kEntries, "%d entry %d of a writer thread\r\n");

  std::istringstream in(LogText());
  std::set<std::pair<int, int>> seen;
  std::string l;
  while (std::getline(in, l)) {
    int t = -1, i = -1, end = 0;
    ASSERT_TRUE(Like(l.substr(0, 9), kPrefix)) << l;
    // %n stores how far the match got and is not counted in the result. Text that differs after
    // the second number still returns 2 but leaves end at 0, and a second entry run into the line
    // leaves end short of the line's length; the next check catches both.
    ASSERT_EQ(sscanf(l.c_str() + 9, "%d entry %d of a writer thread\r%n", &t, &i, &end), 2) << l;
    ASSERT_EQ(static_cast<size_t>(end), l.size() - 9) << l;
    seen.emplace(t, i);
  }
  // All 8 * 4000 = 32,000 pairs must turn up, so one lost entry is enough to fail.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEntries));
}

// Entries of one length L: every k-th entry (k = 10,000,000 / L + 1) passes the limit and empties
// the file, so whatever the threads' interleaving the file ends with (N mod k) entries. N is
// large enough for the ring to wrap several times and to fill while the writer works.
TEST_F(DebugLogTest, RestartRuleHoldsForConcurrentWritersAcrossRingWraps) {
  Open();
  constexpr int kThreads = 8;
  constexpr int kEntries = 60000;
  // The fixed widths give every entry the same length, on which the arithmetic below rests; a
  // thread number above 99 or an entry number above 999,999 would break it.
  WriteFromThreads(kThreads, kEntries, "%02d entry %06d of a writer thread, padded to length\r\n");

  const size_t length = 9 + strlen("00 entry 000000 of a writer thread, padded to length\r\n");
  // An entry is 9 + 54 = 63 bytes. With a limit of 10,000,000, 158,730 entries make 9,999,990 and
  // the next passes it, so k = 158,731. Of n = 480,000 entries, 480,000 - 3 * 158,731 = 3,807
  // remain.
  const size_t k = DEBUG_LOG_LIMIT / length + 1;
  const size_t n = static_cast<size_t>(kThreads) * kEntries;
  // These two checks keep the test meaningful if a constant changes: the entries must fill the
  // ring more than three times (30,240,000 bytes against 25,165,824) and empty the file at least
  // twice.
  ASSERT_GT(n * length, 3 * LOG_RING_SIZE);
  ASSERT_GT(n, 2 * k);
  const std::string text = LogText();
  ASSERT_EQ(text.size(), (n % k) * length);
  for (size_t at = 0; at < text.size(); at += length)
    ASSERT_TRUE(Like(text.substr(at, length),
                     kPrefix + "## entry ###### of a writer thread, padded to length\r\n"))
        << at;
}

TEST_F(DebugLogTest, PrefixIsTheLocalTimeAndFollowsTheClock) {
  // The frozen clock is set in UTC, so the local time is converted first and the expected text
  // holds in any time zone. The 0 after the month is the day of the week, which the conversion
  // ignores.
  SYSTEMTIME local{2026, 3, 0, 5, 9, 7, 3, 0};
  FILETIME localFt, utc;
  ASSERT_TRUE(SystemTimeToFileTime(&local, &localFt));
  ASSERT_TRUE(LocalFileTimeToFileTime(&localFt, &utc));
  TimeSeamFreeze(FileTimeToU64(utc));
  Open();
  DebugLogWrite(&log_, "a\r\n");
  // Nothing is flushed before the clock moves, so the prefix has to come from the moment of the
  // write, not from when the entry reaches the file.
  TimeSeamAdvance(1000);
  DebugLogWrite(&log_, "b\r\n");
  TimeSeamAdvance(3600 * 1000);
  DebugLogWrite(&log_, "c\r\n");
  TimeSeamRelease();
  DebugLogClose(&log_);
  EXPECT_EQ(LogText(), "09:07:03 a\r\n09:07:04 b\r\n10:07:04 c\r\n");
}

TEST_F(DebugLogTest, Banners) {
  Open();
  const std::string plugin = product_ + "/VedraPlg.so";
  ASSERT_TRUE(FsReplaceFile(plugin.c_str(), "so", 2));
  DebugLogStartBanner(&log_, plugin.c_str(), 2, 17000);
  // A file that is not there gives the short banner, without the reset and timeout lines.
  DebugLogStartBanner(&log_, (product_ + "/missing.so").c_str(), 0, 17000);
  DebugLogTerminatingBanner(&log_);
  DebugLogEndBanner(&log_);
  // The terminating banner has no line end, so the prefix of the end banner follows it on the same
  // line. "?M" leaves open which half of the day the access time falls in.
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
  // Eight bytes hold seven characters and the zero, so "formatted long" is logged as "formatt".
  LogF(buf, sizeof buf, "%s", "formatted long");
  DebugLogClose(&g_plugin.log);
  EXPECT_PRED2(Like, LogText(), kPrefix + "formatt");  // cut to the caller's buffer
}

}  // namespace
