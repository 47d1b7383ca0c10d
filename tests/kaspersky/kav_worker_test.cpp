// QvxAvKScan as the service and the filter meet it: a real worker process in a temporary
// installation, real scans through kavssdi.so, slots driven as the filter drives them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/csv_log.h"
#include "common/version_file.h"
#include "engines/kavssdi/test_zip.h"
#include "platform/registry/registry.h"
#include "platform/time/systime.h"
#include "tests/kaspersky/kav_installation.h"
#include "tests/kaspersky/slot_client.h"
#include "tests/kaspersky/worker_test_fixture.h"

namespace {

namespace fs = std::filesystem;

class KavWorkerTest : public WorkerTest {
 protected:
  KavWorkerTest() : WorkerTest(ENGINE_KAV) {}
};

TEST_F(KavWorkerTest, ServesSlotsAndPublishesItsState) {
  pid_t pid = Serve(1);
  ASSERT_FALSE(HasFatalFailure());

  // The block of AvK1, written at start-up.
  const EngineStatus* block = Block(1);
  FILETIME date = {};
  ASSERT_TRUE(ReadVersionFile((KavSignatureSet() + "/kasperskyss.txt").c_str(), &date));
  SYSTEMTIME st = {};
  FileTimeToSystemTime(&date, &st);
  char tail[64];
  snprintf(tail, sizeof tail, ". (%.4d-%.2d-%.2d %.2d:%.2d)", st.wYear, st.wMonth, st.wDay,
           st.wHour, st.wMinute);
  std::string status = block->StatusText;
  EXPECT_EQ(status.rfind("Active. Version:", 0), 0u) << status;
  EXPECT_NE(status.find(" signatures: "), std::string::npos) << status;
  EXPECT_TRUE(status.ends_with(tail)) << status;
  EXPECT_EQ(FileTimeToU64(block->SignatureDate), FileTimeToU64(date));
  EXPECT_EQ(std::string(block->EngineFolder), inst_.product + "/AvK1/");
  EXPECT_EQ(block->FailureCount, 0u);
  EXPECT_EQ(block->Pid, static_cast<uint32_t>(pid));
  EXPECT_EQ(Block(2)->Pid, 0u) << "the other instance's block is not touched";

  const std::string eicar = kEicar;
  std::string cutZip = BuildZip({{"a.txt", std::string(4000, 'a')}, {"b.txt", "bbbb"}});
  cutZip.resize(cutZip.size() / 2);
  const std::vector<SlotCase> cases = {
      {"EICAR itself", File("eicar.com", eicar), "7 Infected:Eicar-Test-Signature.UNOFFICIAL"},
      {"EICAR inside a zip", File("eicar.zip", BuildZip({{"readme.txt", "hello\n"}, {"eicar.com", eicar}})),
       "7 Infected:Eicar-Test-Signature.UNOFFICIAL"},
      {"a clean file", File("clean.txt", "just text\n"), "255 Clean. OK."},
      {"a clean zip", File("clean.zip", BuildZip({{"readme.txt", "hello\n"}})), "255 Clean. OK."},
      {"a truncated zip", File("cut.zip", cutZip), "7 Corrupted file."},
      {"a file that does not exist", files_ + "missing.bin", "7 Access denied."},
      // The engine refuses an empty path at once: the premature result, unsigned decimal.
      {"a command without a path", "", "7 Scan error:2147942487."},
  };
  ExpectEverySlotAtOnce(cases);
}

// With "RefuseEncryptedArchives" on, the worker starts its engine refusing encrypted members.
TEST_F(KavWorkerTest, EncryptedArchivesRefusedWithTheSetting) {
  ExpectEncryptedArchivesRefused("7 Suspicious:Heuristics.Encrypted.Zip", "255 Clean. OK.",
                                 "7 Infected:Eicar-Test-Signature.UNOFFICIAL");
}

TEST_F(KavWorkerTest, UnreadableFileIsAccessDenied) {
  std::string path = File("secret.bin", "nothing to see\n");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // The super-user reads any file; a worker without that right meets the file's mode.
  pid_t pid = Serve(1, geteuid() == 0);
  if (HasFailure() && Exit(pid) == 126) GTEST_SKIP() << "cannot drop the file override here";
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(SlotScan(&client_, 3, path, kScanMs), "7 Access denied.");
  EXPECT_EQ(SlotScan(&client_, 3, File("open.txt", "plain\n"), kScanMs), "255 Clean. OK.");
}

TEST_F(KavWorkerTest, StartFailuresExitWithTheirCodes) {
  ExpectStartFailures({
      {"no channel", false, 1, {}, 3, nullptr},
      {"no engine library", true, 1, {"kavssdi.so"}, kEngineFailedStatus,
       "Kaspersky antivirus failed to load."},
      {"no engine library, second instance", true, 2, {"kavssdi.so"}, kEngineFailedStatus,
       "Kaspersky antivirus failed to load."},
      {"no signatures: the engine does not start", true, 1, {"vendrel.hdb", "vendrel.ndb"},
       kEngineFailedStatus, "Not Enabled"},
  });
}

TEST_F(KavWorkerTest, ShutdownRequestEndsWithoutTakingAPostedCommand) {
  pid_t pid = Serve(2);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(SlotScan(&client_, 0, File("clean.txt", "text\n"), kScanMs), "255 Clean. OK.");

  // The request first, then a command that wakes the loop: the loop ends and leaves it.
  ChannelStore(Block(2)->ShutdownRequest, 1);
  ASSERT_TRUE(SlotPost(&client_, 5, File("late.txt", "late\n")));
  EXPECT_EQ(Exit(pid), 74);
  EXPECT_EQ(Block(2)->Alive, 0);
  std::string result;
  EXPECT_FALSE(SlotWait(&client_, 5, 0, &result));
  EXPECT_EQ(result, "0 ");
  EXPECT_EQ(WaitForSingleObject(client_.command[5], 0), WAIT_OBJECT_0) << "still posted";
}

TEST_F(KavWorkerTest, StartUpFreesSlotsAPredecessorLeftBusy) {
  ExpectStartUpFreesABusySlot("255 Clean. OK.");
}

// A killed worker cannot remove its engine's scratch folder, and its pid still stands as a
// zombie until its parent reaps it: the next worker's start removes the folder all the same.
TEST_F(KavWorkerTest, ScratchFolderOfAKilledWorkerGoesWhenItsSuccessorStarts) {
  const std::string scratch = inst_.root + "/scratch";
  fs::create_directories(scratch);
  setenv("TMPDIR", scratch.c_str(), 1);
  auto foldersOf = [&](pid_t pid) {
    std::vector<std::string> found;
    const std::string prefix = "kavssdi-" + std::to_string(pid) + "-";
    for (const auto& entry : fs::directory_iterator(scratch))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    return found;
  };
  const pid_t killed = Serve(1);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(foldersOf(killed).size(), 1u);
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(killed), nullptr, WEXITED | WNOWAIT), 0);

  ChannelStore(Block(1)->Alive, 0);  // as the service clears it before it starts an instance
  const pid_t successor = Start(1);
  unsetenv("TMPDIR");
  ASSERT_TRUE(KavWaitServing(inst_, 1, successor, kStartMs, engine_)) << Block(1)->StatusText;
  EXPECT_EQ(foldersOf(killed).size(), 0u) << "left by the killed worker, a zombie still";
  EXPECT_EQ(foldersOf(successor).size(), 1u);
  EXPECT_EQ(Exit(killed), 128 + SIGKILL);
}

TEST_F(KavWorkerTest, HeartbeatMovesAndTheLogTellsWhatHappened) {
  ASSERT_EQ(RegWriteDword(kSettings, "debug", 1), 0);
  ASSERT_EQ(RegWriteDword(kSettings, "KaParallelScanners", 24), 0);  // out of range: 4
  Serve(1);
  ASSERT_FALSE(HasFatalFailure());
  int32_t first = ChannelLoad(Block(1)->Alive);
  EXPECT_GE(first, 1);
  // Without any command the wait times out every 7 seconds and the heartbeat moves on.
  ULONGLONG end = GetTickCount64() + kStartMs;
  while (ChannelLoad(Block(1)->Alive) == first && GetTickCount64() < end) usleep(50000);
  EXPECT_NE(ChannelLoad(Block(1)->Alive), first);
  std::string path = File("eicar.com", kEicar);
  EXPECT_EQ(SlotScan(&client_, 6, path, kScanMs), "7 Infected:Eicar-Test-Signature.UNOFFICIAL");

  std::string log = Log(1);
  EXPECT_EQ(log.rfind(CSVLOG_HEADER, 0), 0u) << "an empty file starts with the header";
  for (const std::string& line :
       {std::string("\"info \",\"AVKScanner\",\"Started\"\r\n"), std::string("\"Initialized.\""),
        std::string("\"Scanners count: 4.\""), std::string("\"Queue length: 32.\""),
        std::string("\"Reload on update is set to FALSE.\""),
        "\"Database folder:" + inst_.product + "/AvK1/\"",
        std::string("\"info \",\"AVKScanner\",\"Active. Version:"),
        "\"SLOT[6](1) [ScanFile]" + path + "\"",
        std::string("\"SLOT[6](1) Scan result(0x0): 7 Infected:Eicar-Test-Signature.UNOFFICIAL\"")})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
}

TEST_F(KavWorkerTest, ArgumentNamingNoInstanceServesRowZeroAndWritesNoBlock) {
  // "Avx" is instance 0: engine folder AvK0, events and slot texts of row 0, no EngineStatus.
  ASSERT_EQ(RegWriteDword(kSettings, "debug", 1), 0);
  fs::copy(KavInstanceFolder(inst_, 1), inst_.product + "/AvK0", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  CreateChannel();
  ASSERT_TRUE(SlotClientOpen(&client_, inst_.channel.view, 0));
  pid_t pid = KavStartWorker(inst_, "Avx", false);
  workers_.push_back({0, pid});
  // No block to watch: the log tells when it serves.
  ULONGLONG end = GetTickCount64() + kStartMs;
  while (Log(0).find("\"Active. Version:") == std::string::npos && GetTickCount64() < end)
    usleep(20000);
  ASSERT_NE(Log(0).find("\"Active. Version:"), std::string::npos) << Log(0);
  EXPECT_EQ(SlotScan(&client_, 2, File("clean.txt", "text\n"), kScanMs), "255 Clean. OK.");
  EXPECT_EQ(SlotScan(&client_, 3, File("eicar.com", kEicar), kScanMs),
            "7 Infected:Eicar-Test-Signature.UNOFFICIAL");
  for (int instance = 1; instance <= 2; ++instance) {
    EXPECT_EQ(Block(instance)->Pid, 0u);
    EXPECT_STREQ(Block(instance)->StatusText, "");
    EXPECT_STREQ(Block(instance)->EngineFolder, "");
  }
  // It never sees a shutdown request: the test ends it.
  KavStopWorker(&inst_, 0, pid, 0);
  workers_.clear();
}

TEST_F(KavWorkerTest, ParallelScannersSettingInRangeIsUsed) {
  ASSERT_EQ(RegWriteDword(kSettings, "debug", 1), 0);
  ASSERT_EQ(RegWriteDword(kSettings, "KaParallelScanners", 23), 0);
  Serve(1);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(Log(1).find("\"Scanners count: 23.\""), std::string::npos);
}

}  // namespace
