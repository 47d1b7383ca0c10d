// QvxAvScan as the service and the filter meet it: a real worker process in a temporary
// installation, real YARA scans through bdcore.so, slots driven as the filter drives them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/version_file.h"
#include "engines/kavssdi/test_zip.h"
#include "platform/registry/registry.h"
#include "platform/time/systime.h"
#include "tests/kaspersky/kav_installation.h"
#include "tests/kaspersky/slot_client.h"
#include "tests/kaspersky/worker_test_fixture.h"

namespace {

namespace fs = std::filesystem;

class BdWorkerTest : public WorkerTest {
 protected:
  BdWorkerTest() : WorkerTest(ENGINE_BD) {}

  std::string Folder(int instance) { return KavInstanceFolder(inst_, instance, ENGINE_BD); }

  // "(yyyy-mm-dd hh:mm)" of the default set's version file.
  static std::string DateTail() {
    // Reading the date from the signature set keeps the expected texts right when the set is
    // replaced. If the file can't be read, the date stays zero and the test is marked failed but
    // runs on.
    FILETIME date = {};
    EXPECT_TRUE(ReadVersionFile((KavSignatureSet(ENGINE_BD) + "/bitdefender.txt").c_str(), &date));
    SYSTEMTIME st = {};
    FileTimeToSystemTime(&date, &st);
    char tail[64];
    snprintf(tail, sizeof tail, "(%.4d-%.2d-%.2d %.2d:%.2d)", st.wYear, st.wMonth, st.wDay,
             st.wHour, st.wMinute);
    return tail;
  }
};

TEST_F(BdWorkerTest, ScansEverySlotAtOnceAndPublishesItsState) {
  pid_t pid = Serve(1);
  // A fatal failure inside a helper ends only that helper, so the test has to stop here itself;
  // otherwise it would go on to read the block of a worker that did not start.
  ASSERT_FALSE(HasFatalFailure());
  const EngineStatus* block = Block(1);
  EXPECT_EQ(std::string(block->StatusText), "Active. YARA 4.2.3. Signatures: 2 " + DateTail());
  EXPECT_EQ(std::string(block->EngineFolder), inst_.product + "/Av1/");
  EXPECT_EQ(block->Pid, static_cast<uint32_t>(pid));
  EXPECT_EQ(block->FailureCount, 0u);
  EXPECT_EQ(Block(2)->Pid, 0u) << "the other instance's block is not touched";

  const std::string eicar = std::string(kEicar) + std::string(2000, ' ');
  // Posted first, so the others are scanned while it is (the second large one on a thread of
  // its own).
  std::string large(16 << 20, '\0');
  // Xorshift from a fixed seed: 2,097,152 steps of 8 bytes fill the 16 MiB with the same varied
  // content on each run, so a failure can be repeated.
  uint64_t x = 88172645463325252ull;
  for (size_t at = 0; at + 8 <= large.size(); at += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    memcpy(&large[at], &x, 8);
  }
  // In the expected texts 255 leads a clean result, and 7 leads a finding, a suspicion and a
  // failure alike, so only the words after the 7 tell those apart. The damaged zip is written as
  // two literals because a "c" straight after \x04 would be read as another hex digit.
  const std::vector<SlotCase> cases = {
      {"a large clean file", File("large.exe", "MZ" + large), "255 File Scanned. OK."},
      {"EICAR itself", File("eicar.com", kEicar), "7 Infected:EICAR_Test_File"},
      {"EICAR inside a zip", File("eicar.zip", BuildZip({{"readme.txt", "hello\n"}, {"e.com", eicar}})),
       "7 Infected:EICAR_Test_File"},
      {"only this engine's rules know it, at the end of a large file",
       File("second.exe", large + "VENDREL-SECOND-ENGINE-TEST-FILE"),
       "7 Infected:Vendrel_Second_Engine_Test"},
      {"a damaged zip is suspected", File("cut.zip", std::string("PK\x03\x04", 4) + "cut"),
       "7 Suspected:Heuristics.Archive.Damaged"},
      {"a file that does not exist: the engine's open failure", files_ + "missing.bin",
       "7 Scan error 7."},
      {"a command without a path", "", "7 Scan error 1."},
  };
  ExpectEverySlotAtOnce(cases);

  // The worker is asked to stop through its block, not by a signal. Alive must be back at 0 after
  // the exit, since a service that starts later takes a nonzero value as a first sign of a serving
  // worker.
  ChannelStore(Block(1)->ShutdownRequest, 1);
  EXPECT_EQ(Exit(pid), 74);
  EXPECT_EQ(Block(1)->Alive, 0);
}

// With "RefuseEncryptedArchives" on, each slot's core refuses encrypted members.
TEST_F(BdWorkerTest, EncryptedArchivesRefusedWithTheSetting) {
  ExpectEncryptedArchivesRefused("7 Suspected:Heuristics.Encrypted.Zip", "255 File Scanned. OK.",
                                 "7 Infected:EICAR_Test_File");
}

TEST_F(BdWorkerTest, SecondInstanceStatusHasItsOwnPunctuation) {
  Serve(2);
  ASSERT_FALSE(HasFatalFailure());
  // Unlike the text of instance 1, this one has no full stop after the YARA version and no blank
  // after "Signatures:". Comparing the whole string holds both differences in place.
  EXPECT_EQ(std::string(Block(2)->StatusText), "Active. YARA 4.2.3 Signatures:2 " + DateTail());
  EXPECT_EQ(SlotScan(&client_, 6, File("e.com", kEicar), kScanMs), "7 Infected:EICAR_Test_File");
}

TEST_F(BdWorkerTest, StartFailuresExitWithTheirCodes) {
  // Without a channel there is no block to carry a status text, hence the nullptr: the exit code 3
  // is all that tells of the failure. The missing library is tried for both instances, which must
  // report it with the same words.
  ExpectStartFailures({
      {"no channel", false, 1, {}, 3, nullptr},
      {"no engine library", true, 1, {"bdcore.so"}, kEngineFailedStatus,
       "BitDefender antivirus failed to load."},
      {"no engine library, second instance", true, 2, {"bdcore.so"}, kEngineFailedStatus,
       "BitDefender antivirus failed to load."},
  });
}

TEST_F(BdWorkerTest, RulesThatDoNotCompileLeaveEverySlotWithoutAScanner) {
  ASSERT_EQ(RegWriteDword(kSettings, "debug", 1), 0);
  // The rule breaks off after "condition:", which is a syntax error. It has to be in the folder
  // before Serve, as the rules are compiled while the worker starts.
  WriteFileBytes(Folder(1) + "broken.yar", "rule Broken { condition: \n");
  // Every slot thread fails its plug-ins; the state stays 2, so none waits for the next.
  Serve(1);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_STREQ(Block(1)->StatusText, "Stoped. Failed to initialize.");
  EXPECT_GE(ChannelLoad(Block(1)->Alive), 1) << "the instance runs without scanners";
  // Every slot is asked, because each thread loads its own plug-ins. A slot without a scanner must
  // still answer with the reason, or its client would wait until the time runs out.
  for (int slot = 0; slot < SCAN_SLOTS; ++slot)
    EXPECT_EQ(SlotScan(&client_, slot, File("e.com", kEicar), kScanMs),
              "7 Not Scanned. Couldn't load BitDefender plugins.")
        << "slot " << slot;
  std::string log = Log(1);
  EXPECT_NE(log.find("\"Failed to load BitDefender plugins: 2.\""), std::string::npos) << log;
  EXPECT_NE(log.find("\" - thread initiated without scanner.Couldn't load BitDefender plugins.\""),
            std::string::npos)
      << log;
}

TEST_F(BdWorkerTest, TheLogTellsWhatHappened) {
  // Set before Serve, because the lines looked for below include some from start-up, such as
  // "Started".
  ASSERT_EQ(RegWriteDword(kSettings, "debug", 1), 0);
  pid_t pid = Serve(1);
  ASSERT_FALSE(HasFatalFailure());
  std::string path = File("eicar.com", kEicar);
  EXPECT_EQ(SlotScan(&client_, 3, path, kScanMs), "7 Infected:EICAR_Test_File");
  // A second scan on the same slot shows that the number in the log counts up: 0 for the first
  // command, 1 for this one.
  EXPECT_EQ(SlotScan(&client_, 3, File("c.txt", "clean"), kScanMs), "255 File Scanned. OK.");
  ChannelStore(Block(1)->ShutdownRequest, 1);
  EXPECT_EQ(Exit(pid), 74);

  // Read only after the worker has exited, since the last lines expected, up to "AvEngine process
  // EXIT.", are written while it shuts down.
  std::string log = Log(1);
  EXPECT_EQ(log.find("Date,Time"), std::string::npos) << "no header at the start";
  // Each piece is searched for in the whole log by itself, so their order is not checked; the slot
  // threads write side by side and may interleave. Slots 0 and 6 stand for the first and the last
  // thread.
  for (const std::string& line :
       {std::string("\"info \",\"AVScanner\",\"Started\"\r\n"),
        std::string("\"[0] opening CommandEvent MONSYNCCmdEVENTCHANNEL56058-Av1-0\""),
        std::string("\"[6] opening ResultEvent MONSYNCCmdResultEVENTCHANNEL56058-Av1-6\""),
        std::string("\"Started thread:0\""), std::string("\"Started thread:6\""),
        "\"Active. YARA 4.2.3. Signatures: 2 " + DateTail() + "\"",
        std::string("\"error\",\"AVScanner\",\" - thread initiated with scanner.\""),
        "\"SLOT[3] Scan number:0 Command:[ScanFile]" + path + "\"",
        std::string("\"SLOT[3] Scan result: 7 Infected:EICAR_Test_File\""),
        std::string("\"SLOT[3] Scan number:1 Command:[ScanFile]"),
        std::string("\"Shuting down accepted  Channel:3\""),
        std::string("\"->working thread shuted down\""),
        std::string("\"AvEngine process EXIT.\"")})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
}

TEST_F(BdWorkerTest, StartUpFreesSlotsAPredecessorLeftBusy) {
  // The expected text is that of a clean scan: a slot found busy at start-up must take a new
  // command and give an ordinary result.
  ExpectStartUpFreesABusySlot("255 File Scanned. OK.");
}

}  // namespace
