/*
 * Runs the profile calls against real files in a temporary folder that each test gets for itself.
 * A test puts exact bytes on disk, goes through the public read, write and hold functions, and
 * compares the result with expected text or with the whole file. Because Put replaces the file
 * without the profile writer, it also plays the foreign writer whose changes an active hold must
 * not show. The last test adds threads and a forked child to check that simultaneous writes all
 * arrive.
 */
#include "platform/profile/profile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"

namespace {

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vendrel-ini-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = FsJoin(dir_, "VedraCfg.txt");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Put(const std::string& text) {
    ASSERT_TRUE(FsReplaceFile(file_.c_str(), text.data(), text.size()));
  }
  std::string Content() {
    std::string s;
    FsReadFile(file_.c_str(), &s);
    return s;
  }
  std::string Read(const char* section, const char* key, const char* def = "<def>",
                   DWORD size = 256) {
    // With '#' in every byte, the terminator that strlen finds below must come from the call
    // itself; a zeroed buffer would hide a missing one.
    std::vector<char> buf(size + 1, '#');
    const DWORD n = GetPrivateProfileString(section, key, def, buf.data(), size, file_.c_str());
    EXPECT_EQ(n, strlen(buf.data()));
    return buf.data();
  }

  std::string dir_, file_;
};

TEST_F(ProfileTest, ReadsMatchWithoutCaseFirstWinsAndTrim) {
  Put("; settings\r\n"
      "[Allowed]\r\n"
      "IPs=;10.0.0.1;\r\n"
      "ips=second\r\n"
      "[ Scan ]\r\n"
      "  ScanExcludedURLs  =   *.example.com   \r\n"
      "Quoted = \"  padded  \"\r\n"
      "Half=\"open\n"
      "Empty=\n"
      "NoEquals\n"
      "[SCAN]\n"
      "Later=hidden by the first Scan section\n"
      "[Other]\n"
      "IPs=other");
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
    const char* why;
  } cases[] = {
      {"allowed", "IPS", ";10.0.0.1;", "names without case, first of two keys"},
      {"SCAN", "scanexcludedurls", "*.example.com", "blanks around name and value"},
      {"Scan", "Quoted", "  padded  ", "one pair of quotes goes, what is inside stays"},
      {"Scan", "Half", "\"open", "a lone quote stays"},
      {"Scan", "Empty", "", "present but empty is not the default"},
      {"Scan", "NoEquals", "<def>", "a line without = is no key"},
      {"Scan", "Later", "<def>", "only the first section of a name counts"},
      {"Other", "IPs", "other", "last line without a line end"},
      {"Missing", "IPs", "<def>", "missing section"},
      {"Allowed", "Missing", "<def>", "missing key"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.section, c.key), c.expected) << c.why;

  EXPECT_EQ(Read("Allowed", "IPs", "", 5), ";10.");  // cut to size - 1
  EXPECT_EQ(Read("Allowed", "x", "default  ", 256), "default");
  char one[1];
  // With size 1 there is room for the terminator alone: it is written and the count is 0.
  EXPECT_EQ(GetPrivateProfileString("Allowed", "IPs", "", one, 1, file_.c_str()), 0u);
  EXPECT_EQ(one[0], '\0');
  const std::string missing = FsJoin(dir_, "none.ini");
  char buf[16];
  EXPECT_EQ(GetPrivateProfileString("a", "b", "dflt", buf, sizeof buf, missing.c_str()), 4u);
  EXPECT_STREQ(buf, "dflt");
}

TEST_F(ProfileTest, ListsSectionAndKeyNames) {
  Put("[A]\r\nx=1\r\ny=2\r\n[B]\r\n");
  char buf[32];
  // Each name brings its own zero, so A and B make n = 4; the fifth byte compared is the list's
  // final zero. The expected string needs an explicit length, since it holds zeros.
  DWORD n = GetPrivateProfileString(nullptr, nullptr, "", buf, sizeof buf, file_.c_str());
  EXPECT_EQ(std::string(buf, n + 1), std::string("A\0B\0\0", 5));
  n = GetPrivateProfileString("a", nullptr, "", buf, sizeof buf, file_.c_str());
  EXPECT_EQ(std::string(buf, n + 1), std::string("x\0y\0\0", 5));
  // The full list needs 5 bytes. Cut to 3, it keeps size - 2 = 1 character and ends in two zeros,
  // so a caller walking the list still finds its end.
  n = GetPrivateProfileString("a", nullptr, "", buf, 3, file_.c_str());
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(std::string(buf, 3), std::string("x\0\0", 3));
}

TEST_F(ProfileTest, IntegersStopAtTheFirstNonDigit) {
  Put("[N]\r\na=12abc\r\nb=abc\r\nc=-3\r\nd=  42  \r\ne=\r\nf=4294967295\r\ng=4294967296\r\n"
      "h=+5\r\ni=\"7\"\r\nj=-\r\n");
  // The default 99 tells two cases apart: an absent key or an empty value gives the default, while
  // text without leading digits, such as abc or a lone minus, counts as present and gives 0.
  // 4294967295 wraps to -1 and 4294967296 to 0.
  struct Case {
    const char* key;
    int expected;
  } cases[] = {{"a", 12}, {"b", 0},  {"c", -3}, {"d", 42}, {"e", 99}, {"f", -1},
               {"g", 0},  {"h", 0},  {"i", 7},  {"j", 0},  {"absent", 99}};
  for (const auto& c : cases)
    EXPECT_EQ(GetPrivateProfileInt("n", c.key, 99, file_.c_str()), c.expected) << c.key;
}

TEST_F(ProfileTest, WritesKeepTheRestOfTheFile) {
  Put("; top comment\n[Allowed]\nIPs=old ; trailing\n\n[Scan]\r\nScanOn=1\r\n; end");
  // The steps are cumulative: after is the complete file and the starting point of the next row,
  // so their order matters. Row one keeps the file's spelling IPs but drops "; trailing", which is
  // part of the value. Row two puts New ahead of the blank line that ends the section. Row three
  // first has to end the unterminated last line, or the new header would join the comment.
  struct Step {
    const char* section;
    const char* key;
    const char* value;
    const char* after;
  } steps[] = {
      {"ALLOWED", "ips", ";;10.0.0.2;;",
       "; top comment\n[Allowed]\nIPs=;;10.0.0.2;;\n\n[Scan]\r\nScanOn=1\r\n; end"},
      {"Allowed", "New", "v",
       "; top comment\n[Allowed]\nIPs=;;10.0.0.2;;\nNew=v\r\n\n[Scan]\r\nScanOn=1\r\n; end"},
      {"Notifications", "SMTPPort", "25",
       "; top comment\n[Allowed]\nIPs=;;10.0.0.2;;\nNew=v\r\n\n[Scan]\r\nScanOn=1\r\n; end\r\n"
       "[Notifications]\r\nSMTPPort=25\r\n"},
      {"Allowed", "New", nullptr,
       "; top comment\n[Allowed]\nIPs=;;10.0.0.2;;\n\n[Scan]\r\nScanOn=1\r\n; end\r\n"
       "[Notifications]\r\nSMTPPort=25\r\n"},
      {"scan", nullptr, nullptr,
       "; top comment\n[Allowed]\nIPs=;;10.0.0.2;;\n\n[Notifications]\r\nSMTPPort=25\r\n"},
      {"Allowed", "absent", nullptr,
       "; top comment\n[Allowed]\nIPs=;;10.0.0.2;;\n\n[Notifications]\r\nSMTPPort=25\r\n"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.section) + "/" + (s.key ? s.key : "(null)"));
    ASSERT_TRUE(WritePrivateProfileString(s.section, s.key, s.value, file_.c_str()));
    EXPECT_EQ(Content(), s.after);
  }
}

TEST_F(ProfileTest, WriteCreatesTheFileAndRefusesInjectedLines) {
  ASSERT_TRUE(WritePrivateProfileString("Scan", "ScanOn", "1", file_.c_str()));
  EXPECT_EQ(Content(), "[Scan]\r\nScanOn=1\r\n");
  EXPECT_EQ(GetPrivateProfileInt("SCAN", "scanon", 0, file_.c_str()), 1);

  // Written as they stand, these would read back as something else: the first value would add a
  // section, a=b would become key a with value b=1, Sc]an would be section Sc, and [k=1 would be
  // taken for a header.
  const char* bad[][3] = {
      {"Scan", "ScanOn", "1\r\n[Allowed]\r\nIPs="},
      {"Scan", "a=b", "1"},
      {"Sc]an", "k", "1"},
      {"Scan\n", "k", "1"},
      {"Scan", "[k", "1"},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(WritePrivateProfileString(b[0], b[1], b[2], file_.c_str())) << b[1];
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(Content(), "[Scan]\r\nScanOn=1\r\n");

  const std::string none = FsJoin(dir_, "gone.ini");
  EXPECT_TRUE(WritePrivateProfileString("Scan", "ScanOn", nullptr, none.c_str()));
  EXPECT_FALSE(FsExists(none.c_str())) << "deleting from a missing file creates nothing";
  const std::string noFolder = FsJoin(dir_, "missing/x.ini");
  EXPECT_FALSE(WritePrivateProfileString("a", "b", "c", noFolder.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Inside a hold, reads give the file as it was when the hold began, also after another writer
// replaced it, and the holding thread's own writes; other threads and the time after the hold
// see the file itself.
TEST_F(ProfileTest, AHoldReadsOneVersionOfTheFileAndItsOwnWrites) {
  Put("[A]\r\nx=1\r\n[B]\r\ny=2\r\n");
  ProfileHoldBegin(file_.c_str());
  Put("[A]\r\nx=changed\r\n[C]\r\n");  // another writer's whole new file
  EXPECT_EQ(Read("a", "X"), "1");
  EXPECT_EQ(GetPrivateProfileInt("B", "y", 0, file_.c_str()), 2);
  char names[16];
  DWORD n = GetPrivateProfileString(nullptr, nullptr, "", names, sizeof names, file_.c_str());
  EXPECT_EQ(std::string(names, n + 1), std::string("A\0B\0\0", 5));
  std::string elsewhere;
  // The list of holds is thread_local: the new thread has none and reads the disk.
  std::thread([&] { elsewhere = Read("A", "x"); }).join();
  EXPECT_EQ(elsewhere, "changed");

  ProfileHoldBegin(file_.c_str());  // nested: the file as it is now
  EXPECT_EQ(Read("A", "x"), "changed");
  ProfileHoldEnd();
  EXPECT_EQ(Read("A", "x"), "1");

  // The write starts from the file on disk, not from the held copy, so the other writer's change
  // survives. Afterwards the hold is read again, which brings in x=changed along with z=3.
  ASSERT_TRUE(WritePrivateProfileString("C", "z", "3", file_.c_str()));
  EXPECT_EQ(Read("C", "z"), "3");
  EXPECT_EQ(Read("A", "x"), "changed") << "the write read the file again";
  ProfileHoldEnd();

  Put("[A]\r\nx=after\r\n");
  EXPECT_EQ(Read("A", "x"), "after");
  const std::string missing = FsJoin(dir_, "none.ini");
  ProfileHoldBegin(missing.c_str());
  EXPECT_EQ(Read("A", "x"), "after") << "a hold covers its own file only";
  ProfileHoldEnd();
}

// Writers in threads and in a forked child change different keys of one file at once;
// a reader meanwhile must always find a key that nobody touches.
TEST_F(ProfileTest, ConcurrentWritersLoseNothingAndReadersSeeWholeFiles) {
  Put("[Fixed]\r\nKeep=yes\r\n");
  constexpr int kPerWriter = 30;
  // Returns a result instead of asserting, because the forked child can report to the parent only
  // through its exit code.
  auto writer = [this](const std::string& prefix) {
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string key = prefix + std::to_string(i);
      if (!WritePrivateProfileString(i % 2 ? "Odd" : "Even", key.c_str(), key.c_str(),
                                     file_.c_str()))
        return false;
    }
    return true;
  };
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    char buf[8];
    while (!done) {
      GetPrivateProfileString("Fixed", "Keep", "", buf, sizeof buf, file_.c_str());
      if (strcmp(buf, "yes") != 0) ++misses;
    }
  });
  // Only the forking thread exists in the child, and _exit leaves without running exit handlers or
  // gtest's report there.
  pid_t child = fork();
  if (child == 0) _exit(writer("c") ? 0 : 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] { EXPECT_TRUE(writer("t" + std::to_string(t) + "_")); });
  for (auto& t : threads) t.join();
  int status = 0;
  waitpid(child, &status, 0);
  // Set only after all writers ended, so the reader covers the whole run; it must come before the
  // join, since it is what ends the reader's loop.
  done = true;
  reader.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(misses, 0);
  // Four writers with 30 keys each: all 120 must be there. A writer that replaced the file from an
  // outdated read would have dropped another's keys.
  for (const std::string prefix : {"c", "t0_", "t1_", "t2_"}) {
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string key = prefix + std::to_string(i);
      EXPECT_EQ(Read(i % 2 ? "odd" : "even", key.c_str()), key);
    }
  }
}

}  // namespace
