// QvxAvScan as the service and the filter meet it: a real worker process in a temporary
// installation, real YARA scans through bdcore.so, slots driven as the filter drives them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/version_file.h"
#include "engines/kavssdi/test_zip.h"
#include "platform/registry/registry.h"
#include "platform/time/systime.h"
#include "tests/kaspersky/kav_installation.h"
#include "tests/kaspersky/slot_client.h"

namespace {

namespace fs = std::filesystem;

constexpr DWORD kStartMs = 60000;  // generous bounds: never a measure of speed
constexpr DWORD kScanMs = 60000;
constexpr DWORD kExitMs = 30000;
const char kSettings[] = "SOFTWARE\\Orlenz\\Vendrel";
constexpr int kEngineFailedStatus = 424344 & 0xFF;  // Linux keeps the low 8 bits

class BdWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(KavInstall(&inst_, &error)) << error;
    files_ = inst_.root + "/scan/";
    fs::create_directories(files_);
  }

  void TearDown() override {
    for (const Worker& w : workers_) KavStopWorker(&inst_, w.instance, w.pid, kExitMs, ENGINE_BD);
    if (client_.view) SlotClientClose(&client_);
    KavUninstall(&inst_);
  }

  void CreateChannel() {
    std::string error;
    ASSERT_TRUE(KavCreateChannel(&inst_, &error)) << error;
  }

  pid_t Start(int instance) {
    std::string argument = "Av" + std::to_string(instance);
    pid_t pid = KavStartWorker(inst_, argument.c_str(), false, ENGINE_BD);
    workers_.push_back({instance, pid});
    return pid;
  }

  // Channel, worker and slot client: the worker serves its slots when this returns.
  pid_t Serve(int instance = 1) {
    CreateChannel();
    pid_t pid = Start(instance);
    EXPECT_TRUE(KavWaitServing(inst_, instance, pid, kStartMs, ENGINE_BD))
        << Block(instance)->StatusText;
    EXPECT_TRUE(SlotClientOpen(&client_, inst_.channel.view, instance, ENGINE_BD));
    return pid;
  }

  int Exit(pid_t pid) {
    int status = KavWaitExit(pid, kExitMs);
    if (status >= 0) std::erase_if(workers_, [pid](const Worker& w) { return w.pid == pid; });
    return status;
  }

  EngineStatus* Block(int instance) { return EngineBlock(inst_.channel.view, ENGINE_BD, instance); }
  std::string Folder(int instance) { return KavInstanceFolder(inst_, instance, ENGINE_BD); }

  std::string File(const std::string& name, const std::string& bytes) {
    WriteFileBytes(files_ + name, bytes);
    return files_ + name;
  }

  std::string Log(int instance) {
    return ReadFileBytes(inst_.product + "/debuglogs/Av" + std::to_string(instance) + "Scan.txt");
  }

  // "(yyyy-mm-dd hh:mm)" of the default set's version file.
  static std::string DateTail() {
    FILETIME date = {};
    EXPECT_TRUE(ReadVersionFile((KavSignatureSet(ENGINE_BD) + "/bitdefender.txt").c_str(), &date));
    SYSTEMTIME st = {};
    FileTimeToSystemTime(&date, &st);
    char tail[64];
    snprintf(tail, sizeof tail, "(%.4d-%.2d-%.2d %.2d:%.2d)", st.wYear, st.wMonth, st.wDay,
             st.wHour, st.wMinute);
    return tail;
  }

  struct Worker {
    int instance;
    pid_t pid;
  };
  KavInstallation inst_;
  SlotClient client_ = {};
  std::vector<Worker> workers_;
  std::string files_;
};

TEST_F(BdWorkerTest, ScansEverySlotAtOnceAndPublishesItsState) {
  pid_t pid = Serve(1);
  ASSERT_FALSE(HasFatalFailure());
  const EngineStatus* block = Block(1);
  EXPECT_EQ(std::string(block->StatusText), "Active. YARA 4.2.3. Signatures: 2 " + DateTail());
  EXPECT_EQ(std::string(block->EngineFolder), inst_.product + "/Av1/");
  EXPECT_EQ(block->Pid, static_cast<uint32_t>(pid));
  EXPECT_EQ(block->FailureCount, 0u);
  EXPECT_EQ(Block(2)->Pid, 0u) << "the other instance's block is not touched";

  const std::string eicar = std::string(kEicar) + std::string(2000, ' ');
  struct Case {
    const char* why;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"EICAR itself", File("eicar.com", kEicar), "7 Infected:EICAR_Test_File"},
      {"EICAR inside a zip", File("eicar.zip", BuildZip({{"readme.txt", "hello\n"}, {"e.com", eicar}})),
       "7 Infected:EICAR_Test_File"},
      {"a clean file", File("clean.txt", "just text\n"), "255 File Scanned. OK."},
      {"only this engine's rules know it", File("second.txt", "VENDREL-SECOND-ENGINE-TEST-FILE"),
       "7 Infected:Vendrel_Second_Engine_Test"},
      {"a damaged zip is suspected", File("cut.zip", std::string("PK\x03\x04", 4) + "cut"),
       "7 Suspected:Heuristics.Archive.Damaged"},
      {"a file that does not exist: the engine's open failure", files_ + "missing.bin",
       "7 Scan error 7."},
      {"a command without a path", "", "7 Scan error 1."},
  };
  static_assert(std::size(cases) == SCAN_SLOTS);
  // Every slot at once, twice, the files moved one slot on: answers land in their own slot.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < SCAN_SLOTS; ++i)
      ASSERT_TRUE(SlotPost(&client_, (i + round) % SCAN_SLOTS, cases[i].path)) << cases[i].why;
    for (int i = 0; i < SCAN_SLOTS; ++i) {
      std::string result;
      EXPECT_TRUE(SlotWait(&client_, (i + round) % SCAN_SLOTS, kScanMs, &result)) << cases[i].why;
      EXPECT_EQ(result, cases[i].expected) << cases[i].why << ", round " << round;
    }
  }
  EXPECT_EQ(WaitForSingleObject(client_.command[0], 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "a taken command is reset";

  ChannelStore(Block(1)->ShutdownRequest, 1);
  EXPECT_EQ(Exit(pid), 74);
  EXPECT_EQ(Block(1)->Alive, 0);
}

TEST_F(BdWorkerTest, SecondInstanceStatusHasItsOwnPunctuation) {
  Serve(2);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(std::string(Block(2)->StatusText), "Active. YARA 4.2.3 Signatures:2 " + DateTail());
  EXPECT_EQ(SlotScan(&client_, 6, File("e.com", kEicar), kScanMs), "7 Infected:EICAR_Test_File");
}

TEST_F(BdWorkerTest, StartFailuresExitWithTheirCodes) {
  struct Case {
    const char* why;
    bool channel;
    int instance;
    const char* removed;  // from the instance folder
    int status;
    const char* statusText;  // null: the block is not looked at
  };
  const Case cases[] = {
      {"no channel", false, 1, nullptr, 3, nullptr},
      {"no engine library", true, 1, "bdcore.so", kEngineFailedStatus,
       "Bitdefender antivirus failed to load."},
      {"no engine library, second instance", true, 2, "bdcore.so", kEngineFailedStatus,
       "Bitdefender antivirus failed to load."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    KavInstallation inst;
    std::string error;
    ASSERT_TRUE(KavInstall(&inst, &error)) << error;
    if (c.channel) {
      ASSERT_TRUE(KavCreateChannel(&inst, &error)) << error;
    }
    if (c.removed) fs::remove(KavInstanceFolder(inst, c.instance, ENGINE_BD) + c.removed);
    EngineStatus* block = EngineBlock(inst.channel.view, ENGINE_BD, c.instance);
    if (block) ChannelStore(block->Alive, 5);  // as a dead predecessor may have left it
    std::string argument = "Av" + std::to_string(c.instance);
    pid_t pid = KavStartWorker(inst, argument.c_str(), false, ENGINE_BD);
    int status = KavWaitExit(pid, kExitMs);
    if (status < 0) KavStopWorker(&inst, c.instance, pid, 0, ENGINE_BD);
    EXPECT_EQ(status, c.status);
    if (c.statusText) {
      EXPECT_STREQ(block->StatusText, c.statusText);
      EXPECT_EQ(block->FailureCount, 1u);
      EXPECT_EQ(block->Alive, 0);
      EXPECT_STREQ(EngineBlock(inst.channel.view, ENGINE_BD, 3 - c.instance)->StatusText, "");
    }
    KavUninstall(&inst);
  }
}

TEST_F(BdWorkerTest, RulesThatDoNotCompileLeaveEverySlotWithoutAScanner) {
  ASSERT_EQ(RegWriteDword(kSettings, "debug", 1), 0);
  WriteFileBytes(Folder(1) + "broken.yar", "rule Broken { condition: \n");
  // Every slot thread fails its plug-ins; the state stays 2, so none waits for the next.
  Serve(1);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_STREQ(Block(1)->StatusText, "Stoped. Failed to initialize.");
  EXPECT_GE(ChannelLoad(Block(1)->Alive), 1) << "the instance runs without scanners";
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
  ASSERT_EQ(RegWriteDword(kSettings, "debug", 1), 0);
  pid_t pid = Serve(1);
  ASSERT_FALSE(HasFatalFailure());
  std::string path = File("eicar.com", kEicar);
  EXPECT_EQ(SlotScan(&client_, 3, path, kScanMs), "7 Infected:EICAR_Test_File");
  EXPECT_EQ(SlotScan(&client_, 3, File("c.txt", "clean"), kScanMs), "255 File Scanned. OK.");
  ChannelStore(Block(1)->ShutdownRequest, 1);
  EXPECT_EQ(Exit(pid), 74);

  std::string log = Log(1);
  EXPECT_EQ(log.find("Date,Time"), std::string::npos) << "no header at the start";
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
  CreateChannel();
  ASSERT_TRUE(SlotClientOpen(&client_, inst_.channel.view, 1, ENGINE_BD));
  ASSERT_TRUE(SlotPost(&client_, 4, File("lost.txt", "lost\n")));
  Start(1);
  ASSERT_TRUE(KavWaitServing(inst_, 1, workers_.back().pid, kStartMs, ENGINE_BD));
  EXPECT_EQ(WaitForSingleObject(client_.command[4], 0), static_cast<DWORD>(WAIT_TIMEOUT));
  std::string result;
  EXPECT_TRUE(SlotWait(&client_, 4, 0, &result)) << "the result event is set again";
  EXPECT_EQ(result, "0 ") << "the command was dropped, not scanned";
  EXPECT_EQ(SlotScan(&client_, 4, File("next.txt", "next\n"), kScanMs), "255 File Scanned. OK.");
}

}  // namespace
