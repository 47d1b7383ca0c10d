// The scanning folder's clean-up: the 30-minute rule, the archive attribute, emptied
// subfolders, the short-name guard, and the thread's start and stop.
#include "filter/state/maintenance.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "filter/state/plugin_state.h"
#include "filter/state/state_test_env.h"
#include "platform/fs/fs.h"
#include "platform/time/systime.h"

namespace {

constexpr ULONGLONG kMinute = 600000000ULL;  // 100 ns units

class MaintenanceTest : public StateEnvTest {
 protected:
  void SetUp() override {
    StateEnvTest::SetUp();
    proc_ = product_ + "/Proc/";
    ASSERT_TRUE(FsCreateFolders((proc_ + "sub/deeper").c_str()));
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    now_ = FileTimeToU64(now);
  }
  // A file last written minutesAgo minutes ago, with or without the archive attribute.
  void Put(const std::string& name, int minutesAgo, bool archive = true) {
    const std::string path = proc_ + name;
    ASSERT_TRUE(FsReplaceFile(path.c_str(), "x", 1));
    ASSERT_TRUE(FsSetArchive(path.c_str(), archive ? TRUE : FALSE));
    const FILETIME when = U64ToFileTime(now_ - minutesAgo * kMinute);
    ASSERT_TRUE(FsSetLastWriteTime(path.c_str(), &when));
  }
  bool Exists(const std::string& name) { return FsExists((proc_ + name).c_str()); }

  std::string proc_;
  ULONGLONG now_ = 0;
};

TEST_F(MaintenanceTest, OnlyArchivedFilesOlderThan30MinutesGo) {
  BOOL supported = FALSE;
  Put("probe", 0);
  ASSERT_TRUE(FsGetArchive((proc_ + "probe").c_str(), &supported));
  if (!supported) GTEST_SKIP() << "no user extended attributes on this file system";
  Put("recent.txt", 29);
  Put("old.txt.bin", 31);
  Put("old-not-archived.txt", 600, false);
  Put("sub/deeper/old.txt", 31);
  Put("sub/recent.txt", 1);
  CleanFolder(proc_.c_str(), nullptr);
  EXPECT_TRUE(Exists("recent.txt"));
  EXPECT_FALSE(Exists("old.txt.bin"));
  EXPECT_TRUE(Exists("old-not-archived.txt")) << "never deleted without the archive attribute";
  EXPECT_FALSE(Exists("sub/deeper")) << "emptied subfolders are removed";
  EXPECT_TRUE(Exists("sub/recent.txt"));
}

// The empty folder a running proxy holds for its saved bodies stays: it is the proof that its
// bodies belong to a live process.
TEST_F(MaintenanceTest, AHeldFolderStaysWhenEmpty) {
  const int held = FsHoldFolder((proc_ + "P1-1").c_str());
  ASSERT_GE(held, 0);
  ASSERT_TRUE(FsCreateFolders((proc_ + "P2-2/7").c_str()));
  CleanFolder(proc_.c_str(), nullptr);
  EXPECT_TRUE(Exists("P1-1"));
  EXPECT_FALSE(Exists("P2-2")) << "what nobody holds goes once empty";
  FsReleaseFolder(held, (proc_ + "P1-1").c_str());
  EXPECT_FALSE(Exists("P1-1"));
}

// A link in the scanning folder is never followed: what it points at stays where it is.
TEST_F(MaintenanceTest, SymbolicLinksAreNotFollowed) {
  BOOL supported = FALSE;
  Put("probe", 0);
  ASSERT_TRUE(FsGetArchive((proc_ + "probe").c_str(), &supported));
  if (!supported) GTEST_SKIP() << "no user extended attributes on this file system";
  const std::string outside = product_ + "/outside/";
  ASSERT_TRUE(FsCreateFolders(outside.c_str()));
  const std::string precious = outside + "precious.txt";
  ASSERT_TRUE(FsReplaceFile(precious.c_str(), "x", 1));
  ASSERT_TRUE(FsSetArchive(precious.c_str(), TRUE));
  const FILETIME old = U64ToFileTime(now_ - 600 * kMinute);
  ASSERT_TRUE(FsSetLastWriteTime(precious.c_str(), &old));
  ASSERT_EQ(symlink(outside.c_str(), (proc_ + "to-folder").c_str()), 0);
  ASSERT_EQ(symlink(precious.c_str(), (proc_ + "to-file").c_str()), 0);
  CleanFolder(proc_.c_str(), nullptr);
  EXPECT_TRUE(FsExists(precious.c_str()));
}

TEST_F(MaintenanceTest, FolderIsCheckedThreeMinutesAfterStartThenEveryTwoHours) {
  TimeSeamFreeze(now_);
  Put("old.txt", 60);
  ULONGLONG due = now_ + MAINTENANCE_FIRST_DELAY;
  const std::string folder = product_ + "/Proc";
  EXPECT_FALSE(MaintenancePass(folder.c_str(), &due, nullptr));
  TimeSeamAdvance(3 * 60 * 1000 + 1);
  EXPECT_TRUE(MaintenancePass(folder.c_str(), &due, nullptr));
  EXPECT_EQ(due, now_ + 3 * kMinute + 10000 + MAINTENANCE_PERIOD);
  EXPECT_FALSE(MaintenancePass(folder.c_str(), &due, nullptr)) << "not again before 2 hours";
  TimeSeamRelease();
}

TEST_F(MaintenanceTest, FolderNamesOf7CharactersOrFewerAreNeverCleaned) {
  TimeSeamFreeze(now_ + 1000 * kMinute);
  for (const char* name : {"", "/", "/Proc", "/a/Proc"}) {
    ULONGLONG due = 0;
    EXPECT_FALSE(MaintenancePass(name, &due, nullptr)) << name;
    EXPECT_EQ(due, 0u) << name;
  }
  ULONGLONG due = 0;
  EXPECT_TRUE(MaintenancePass("/a/Proc2", &due, nullptr)) << "8 characters";
  TimeSeamRelease();
}

TEST_F(MaintenanceTest, ThreadStopsAtOnceAndLeavesTheLogUsable) {
  SetDword("debug", 1);
  SetPath();
  liveLog_ = &g_plugin.log;
  LoadConfiguration(&g_plugin.settings, &g_plugin.log, "", nullptr);
  ASSERT_TRUE(LogOn());
  MaintenanceThread thread;
  ASSERT_TRUE(StartMaintenance(&thread, g_plugin.settings.scanningDirectory));
  // The thread sleeps a minute between looks; stopping must not wait for that.
  for (int i = 0; i < 200 && LogText().find("Maintenance thread started.") == std::string::npos; ++i)
    Sleep(10);
  StopMaintenance(&thread);
  EXPECT_FALSE(thread.thread.joinable());
  Log("after the thread\r\n");
  DebugLogClose(&g_plugin.log);
  const std::string log = LogText();
  EXPECT_NE(log.find("Maintenance thread started.\r\n"), std::string::npos);
  EXPECT_NE(log.find("after the thread\r\n"), std::string::npos);
}

}  // namespace
