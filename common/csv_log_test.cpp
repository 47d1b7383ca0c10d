/*
 * Checks the log through real files in a temporary "debuglogs" folder, comparing their bytes with
 * lines rebuilt in the test. The fixture freezes the clock, so a line's start can be predicted
 * down to the millisecond, with the caller's thread id as its only variable part. The tests go
 * from a log that cannot open, through exact file contents and the restart at ten million bytes,
 * to threads that write during normal use and during a rotation. Those that need a file turn the
 * registry switch on before opening, because CsvLogOpen reads it at that moment.
 */
#include "common/csv_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_env.h"
#include "platform/registry/registry.h"
#include "platform/time/systime.h"

namespace {

const char* const kKey = "Software\\Orlenz\\Vendrel";

class CsvLogTest : public CommonEnvTest {
 protected:
  void SetUp() override {
    CommonEnvTest::SetUp();
    // The log stamps lines with local time; with the zone set to UTC, that equals the frozen
    // instant.
    setenv("TZ", "UTC", 1);
    tzset();
    // The trailing slash is needed, because CsvLogOpen puts the file name straight behind the
    // folder.
    folder_ = root_ + "/debuglogs/";
    mkdir(folder_.c_str(), 0755);
    // 2031-07-04 13:05:00.042 UTC.
    SYSTEMTIME st{2031, 7, 0, 4, 13, 5, 0, 42};
    FILETIME ft;
    // The third field of st is the day of the week, which this conversion ignores, so the 0 there
    // does no harm.
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    TimeSeamFreeze(FileTimeToU64(ft));
  }
  void TearDown() override {
    TimeSeamRelease();
    CommonEnvTest::TearDown();
  }
  void DebugOn() { ASSERT_EQ(RegWriteDword(kKey, "debug", 1), 0); }
  // Binary mode keeps CR LF as written. A file that does not exist reads as an empty string.
  std::string Read(const std::string& name) {
    std::ifstream in(folder_ + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Uses the calling thread's id, so it matches only lines written by the test's own thread.
  static std::string Prefix(const char* type, const char* source) {
    char tid[16];
    snprintf(tid, sizeof tid, "%.8x", static_cast<unsigned>(gettid()));
    return std::string("2031-07-04,13:05:00,042,#") + tid + ",\"" + type + "\",\"" + source +
           "\",\"";
  }
  std::string folder_;
};

// Spelled out again instead of using CSVLOG_HEADER, so an accidental change of the header makes
// the comparisons fail.
const std::string kHeader = "Date,Time,Milliseconds,Thread ID,Event Type,Source,Description\r\n\r\n";

TEST_F(CsvLogTest, SwitchOffMeansNoFileAndNoOp) {
  struct Case {
    const char* why;
    void (*set)();
  } cases[] = {
      {"value absent", [] {}},
      {"value of type REG_SZ", [] { RegWriteString(kKey, "debug", "1"); }},
      {"value zero", [] { RegWriteDword(kKey, "debug", 0); }},
  };
  // The registry value carries over from one case to the next, so the case without a value has to
  // run first.
  for (const auto& c : cases) {
    c.set();
    CsvLog log;
    EXPECT_FALSE(CsvLogOpen(&log, CSVLOG_SERVICE, folder_.c_str(), nullptr, "Started")) << c.why;
    EXPECT_EQ(CsvLogWrite(&log, 0, "text"), CSVLOG_NO_FILE) << c.why;
    EXPECT_EQ(access((folder_ + "VedraSrvLog.txt").c_str(), F_OK), -1) << c.why;
  }
}

TEST_F(CsvLogTest, MissingFolderLeavesLoggingOff) {
  DebugOn();
  CsvLog log;
  std::string missing = root_ + "/nowhere/debuglogs/";
  EXPECT_FALSE(CsvLogOpen(&log, CSVLOG_SERVICE, missing.c_str(), nullptr, "Started"));
  EXPECT_EQ(CsvLogWrite(&log, 1, "text"), CSVLOG_NO_FILE);
}

TEST_F(CsvLogTest, ServiceFileHeaderAndLinesByteForByte) {
  DebugOn();
  CsvLog log;
  ASSERT_TRUE(CsvLogOpen(&log, CSVLOG_SERVICE, folder_.c_str(), nullptr,
                         "Started. Version: 1.0.0.9.  SiteJudgeTimeOut:17000"));
  EXPECT_EQ(CsvLogWrite(&log, 1, " Get update failed:x"), 0u);
  // Type 7 is neither 0 nor CSVLOG_ERROR and still logs as "info ". Quotes and line ends inside
  // the text are expected unchanged.
  EXPECT_EQ(CsvLogWrite(&log, 7, "a \"quoted\", text\r\n"), 0u);
  EXPECT_EQ(CsvLogWrite(&log, 0, ""), 0u);
  CsvLogClose(&log);
  const std::string info = Prefix("info ", "Service");
  EXPECT_EQ(Read("VedraSrvLog.txt"),
            kHeader + info + "Started. Version: 1.0.0.9.  SiteJudgeTimeOut:17000\"\r\n" +
                Prefix("error", "Service") + " Get update failed:x\"\r\n" + info +
                "a \"quoted\", text\r\n\"\r\n" + info + "\"\r\n");

  // A second start on the non-empty file appends without a header.
  ASSERT_TRUE(CsvLogOpen(&log, CSVLOG_SERVICE, folder_.c_str(), nullptr, "Again"));
  CsvLogClose(&log);
  std::string text = Read("VedraSrvLog.txt");
  // The search starts at offset 1 to pass over the header at offset 0; any further match would be
  // a second header.
  EXPECT_EQ(text.find(kHeader, 1), std::string::npos);
  // The 8 is "Again" with its 5 bytes plus the closing quote, CR and LF.
  EXPECT_EQ(text.substr(text.size() - (info.size() + 8)), info + "Again\"\r\n");
}

TEST_F(CsvLogTest, WorkerFilesSourcesAndHeaderRule) {
  DebugOn();
  CsvLog kav, bd;
  ASSERT_TRUE(CsvLogOpen(&kav, CSVLOG_KASPERSKY, folder_.c_str(), "Av2", "Started"));
  ASSERT_TRUE(CsvLogOpen(&bd, CSVLOG_BITDEFENDER, folder_.c_str(), "Av1", "Started"));
  CsvLogClose(&kav);
  CsvLogClose(&bd);
  EXPECT_EQ(Read("Av2KScan.txt"), kHeader + Prefix("info ", "AVKScanner") + "Started\"\r\n");
  // The BitDefender worker writes no header at opening, even on an empty file.
  EXPECT_EQ(Read("Av1Scan.txt"), Prefix("info ", "AVScanner") + "Started\"\r\n");
}

// The counter counts prefix and text (the Kaspersky worker also the 3-byte line end) since
// opening; a line that brings it above 10,000,000 is written in place, then the file starts
// again from its top without being cut. A total of exactly 10,000,000 does not wrap.
TEST_F(CsvLogTest, WrapsAfterTenMillionBytesFromTheTop) {
  DebugOn();
  struct Case {
    CsvLogProgram program;
    const char* instance;
    const char* file;
    const char* source;
    // The part of the 3-byte line end that the program's counter includes: all of it for
    // Kaspersky, none for the others.
    size_t lineEndCounted;
    bool headerAtOpen;
  } programs[] = {
      {CSVLOG_SERVICE, nullptr, "VedraSrvLog.txt", "Service", 0, true},
      {CSVLOG_KASPERSKY, "Av1", "Av1KScan.txt", "AVKScanner", 3, true},
      {CSVLOG_BITDEFENDER, "Av2", "Av2Scan.txt", "AVScanner", 0, false},
  };
  for (const auto& c : programs) {
    for (size_t over : {0, 1}) {
      SCOPED_TRACE(std::string(c.file) + (over ? " one byte over" : " exactly at the limit"));
      // Each round needs a new file; leftovers of the previous round would shift every offset
      // checked below.
      unlink((folder_ + c.file).c_str());
      CsvLog log;
      ASSERT_TRUE(CsvLogOpen(&log, c.program, folder_.c_str(), c.instance, "Started"));
      const std::string prefix = Prefix("info ", c.source);
      // What the counter holds after the opening line; the 7 is the length of "Started".
      const size_t counted = prefix.size() + 7 + c.lineEndCounted;
      // Sized so that the big line brings the counter to the limit plus over. For the service with
      // over = 0, the opening line counts 60 and the next prefix 53, leaving 9,999,887 bytes of
      // text: 60 + 53 + 9,999,887 = 10,000,000.
      std::string big(10000000 + over - counted - prefix.size() - c.lineEndCounted, 'b');
      const std::string old = (c.headerAtOpen ? kHeader : "") + prefix + "Started\"\r\n" +
                              prefix + big + "\"\r\n";
      CsvLogWrite(&log, 0, big.c_str());
      CsvLogWrite(&log, 0, "next");
      CsvLogClose(&log);
      const std::string next = prefix + "next\"\r\n";
      std::string text = Read(c.file);
      if (!over) {
        // No wrap after the big line: the next one lands at the end and wraps after it.
        EXPECT_EQ(text.size(), old.size() + next.size());
        // The wrap after "next" puts the header over the first 66 bytes. In the BitDefender file,
        // which has no header yet, these are the 65-byte opening line and one byte of the big
        // line. Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of ten
        // million bytes.
        EXPECT_TRUE(text == kHeader + (old + next).substr(66));
        continue;
      }
      ASSERT_EQ(text.size(), old.size()) << "the file is overwritten, not cut";
      // Here the big line itself passed the limit, so the header is already at the top when "next"
      // is written behind it.
      EXPECT_EQ(text.substr(0, 66 + next.size()), kHeader + next);
      // The rest of the old content stays in place behind the new lines.
      const size_t kept = 66 + next.size();
      EXPECT_TRUE(text.compare(kept, std::string::npos, old, kept, std::string::npos) == 0);
    }
  }
}

TEST_F(CsvLogTest, ConcurrentWritersGiveWholeLines) {
  DebugOn();
  CsvLog log;
  ASSERT_TRUE(CsvLogOpen(&log, CSVLOG_KASPERSKY, folder_.c_str(), "Av1", "Started"));
  // The 3,200 lines of at most 275 bytes stay far below the wrap limit, so none is overwritten
  // before it is counted.
  const int threads = 8, lines = 400;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // Each thread repeats its own letter at its own length, so a line mixed from two threads
      // cannot match the text rebuilt below.
      std::string text = "thread " + std::to_string(t) + " " + std::string(200 + t, 'a' + t);
      for (int i = 0; i < lines; ++i) CsvLogWrite(&log, 0, text.c_str());
    });
  for (auto& th : pool) th.join();
  CsvLogClose(&log);

  std::string text = Read("Av1KScan.txt");
  ASSERT_EQ(text.compare(0, 66, kHeader), 0);
  std::istringstream in(text.substr(66));
  std::string line;
  std::vector<int> seen(threads, 0);
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_GE(line.size(), 2u);
    // getline removes only the LF, so the CR is still the last character.
    ASSERT_EQ(line.back(), '\r');
    line.pop_back();
    ASSERT_EQ(line.back(), '"');
    size_t at = line.find(",\"AVKScanner\",\"");
    ASSERT_NE(at, std::string::npos) << line;
    // The marker is 15 bytes long and the closing quote is one more, hence 16 off the length.
    std::string body = line.substr(at + 15, line.size() - at - 16);
    if (body == "Started") continue;
    int t = -1;
    ASSERT_EQ(sscanf(body.c_str(), "thread %d", &t), 1) << body;
    ASSERT_TRUE(t >= 0 && t < threads);
    EXPECT_EQ(body, "thread " + std::to_string(t) + " " + std::string(200 + t, 'a' + t));
    ++seen[t];
  }
  // The extra one is the "Started" line.
  EXPECT_EQ(count, threads * lines + 1);
  for (int t = 0; t < threads; ++t) EXPECT_EQ(seen[t], lines) << t;
}

// Log rotation: the file is renamed while threads write, then reopened by name. Every line lands
// whole in one of the two files; the new one starts with the header and the reopening line.
TEST_F(CsvLogTest, ReopenedByNameAfterARenameWhileThreadsWrite) {
  DebugOn();
  CsvLog log;
  EXPECT_FALSE(CsvLogReopen(&log)) << "nothing open";
  ASSERT_TRUE(CsvLogOpen(&log, CSVLOG_SERVICE, folder_.c_str(), nullptr, "Started"));
  const std::string path = folder_ + "VedraSrvLog.txt";
  // All 8,000 lines together come to about half a million bytes: enough for the wait below to end,
  // too few for a wrap.
  const int threads = 4, lines = 2000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      const std::string text = "thread " + std::to_string(t);
      for (int i = 0; i < lines; ++i) CsvLogWrite(&log, 0, text.c_str());
    });
  // Renaming waits for 20,000 bytes, so that it happens after the threads have begun to write.
  struct stat st{};
  while (stat(path.c_str(), &st) == 0 && st.st_size < 20000) std::this_thread::yield();
  // The open descriptor follows the renamed file, so lines go on landing in the ".1" file until
  // CsvLogReopen switches over.
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  EXPECT_TRUE(CsvLogReopen(&log));
  for (auto& th : pool) th.join();
  CsvLogClose(&log);

  const std::string old = Read("VedraSrvLog.txt.1"), fresh = Read("VedraSrvLog.txt");
  ASSERT_EQ(fresh.compare(0, 66, kHeader), 0);
  const std::string first = fresh.substr(66, fresh.find("\r\n", 66) - 66);
  // The 20 bytes are the 18 of the message and its two quotes.
  EXPECT_EQ(first.substr(first.size() - 20), "\"Log file reopened.\"") << first;
  EXPECT_EQ(old.find("Log file reopened."), std::string::npos);
  int count = 0;
  for (const std::string& text : {old.substr(66), fresh.substr(66)}) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      ASSERT_EQ(line.substr(line.size() - 2), "\"\r") << line;
      const size_t at = line.find(",\"Service\",\"");
      ASSERT_NE(at, std::string::npos) << line;
      // The marker takes 12 bytes, and the closing quote and CR take 2 more, hence 14.
      const std::string body = line.substr(at + 12, line.size() - at - 14);
      if (body.compare(0, 7, "thread ") == 0) ++count;
      else EXPECT_TRUE(body == "Started" || body == "Log file reopened.") << body;
    }
  }
  // Counted over both files together, since how many lines fall on each side of the switch differs
  // from run to run.
  EXPECT_EQ(count, threads * lines);
}

}  // namespace
