// The fixture both scanner worker tests share (tests/kaspersky, tests/bitdefender): a temporary
// installation, the workers a test started (stopped at its end), the filter's side of the
// slots, test files, the worker's CSV log.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engines/kavssdi/test_zip.h"
#include "tests/kaspersky/kav_installation.h"
#include "tests/kaspersky/slot_client.h"

constexpr DWORD kStartMs = 60000;  // generous bounds: never a measure of speed
constexpr DWORD kScanMs = 60000;
constexpr DWORD kExitMs = 30000;
inline const char kSettings[] = "SOFTWARE\\Orlenz\\Vendrel";
// The process's view of exit code 424344: Linux keeps the low 8 bits of an exit code.
constexpr int kEngineFailedStatus = 424344 & 0xFF;

class WorkerTest : public ::testing::Test {
 protected:
  explicit WorkerTest(ChannelEngine engine) : engine_(engine) {}

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(KavInstall(&inst_, &error)) << error;
    files_ = inst_.root + "/scan/";
    std::filesystem::create_directories(files_);
  }

  void TearDown() override {
    for (const Worker& w : workers_) {
      if (EngineStatus* block = Block(w.instance)) ChannelStore(block->ShutdownRequest, 1);
      // The Kaspersky command loop looks at the request when its wait returns: wake it now.
      if (engine_ == ENGINE_KAV && client_.view) SetEvent(client_.command[0]);
      KavStopWorker(&inst_, w.instance, w.pid, kExitMs, engine_);
    }
    if (client_.view) SlotClientClose(&client_);
    KavUninstall(&inst_);
  }

  void CreateChannel() {
    std::string error;
    ASSERT_TRUE(KavCreateChannel(&inst_, &error)) << error;
  }

  pid_t Start(int instance, bool dropFileOverride = false) {
    std::string argument = "Av" + std::to_string(instance);
    pid_t pid = KavStartWorker(inst_, argument.c_str(), dropFileOverride, engine_);
    workers_.push_back({instance, pid});
    return pid;
  }

  // Channel, worker and slot client: the worker serves its slots when this returns.
  pid_t Serve(int instance = 1, bool dropFileOverride = false) {
    CreateChannel();
    pid_t pid = Start(instance, dropFileOverride);
    EXPECT_TRUE(KavWaitServing(inst_, instance, pid, kStartMs, engine_))
        << Block(instance)->StatusText;
    EXPECT_TRUE(SlotClientOpen(&client_, inst_.channel.view, instance, engine_));
    return pid;
  }

  // The exit status of a worker this test started; it is not stopped again afterwards.
  int Exit(pid_t pid) {
    int status = KavWaitExit(pid, kExitMs);
    if (status >= 0)
      std::erase_if(workers_, [pid](const Worker& w) { return w.pid == pid; });
    return status;
  }

  EngineStatus* Block(int instance) { return EngineBlock(inst_.channel.view, engine_, instance); }

  std::string File(const std::string& name, const std::string& bytes) {
    WriteFileBytes(files_ + name, bytes);
    return files_ + name;
  }

  // "Av<i>KScan.txt" or "Av<i>Scan.txt" of the debuglogs folder.
  std::string Log(int instance) {
    return ReadFileBytes(inst_.product + "/debuglogs/Av" + std::to_string(instance) +
                         (engine_ == ENGINE_KAV ? "KScan.txt" : "Scan.txt"));
  }

  // One file per slot, every slot at once, twice, the files moved one slot on: each answer
  // lands in its own slot. A taken command is reset.
  struct SlotCase {
    const char* why;
    std::string path;
    std::string expected;
  };
  void ExpectEverySlotAtOnce(const std::vector<SlotCase>& cases) {
    ASSERT_EQ(cases.size(), static_cast<size_t>(SCAN_SLOTS));
    std::vector<std::string> paths;
    for (const SlotCase& c : cases) paths.push_back(c.path);
    for (int round = 0; round < 2; ++round) {
      std::vector<std::string> results = SlotScanEvery(&client_, paths, round, kScanMs);
      for (int i = 0; i < SCAN_SLOTS; ++i)
        EXPECT_EQ(results[i], cases[i].expected) << cases[i].why << ", round " << round;
    }
    EXPECT_EQ(WaitForSingleObject(client_.command[0], 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "a taken command is reset";
  }

  // With the registry value "RefuseEncryptedArchives" on, the worker's engine refuses encrypted
  // zip members (one made by zip -P, the others by libzip's AES) and still scans the rest:
  // refused, clean and infected are this worker's answers.
  void ExpectEncryptedArchivesRefused(const char* refused, const char* clean, const char* infected) {
    ASSERT_EQ(RegWriteDword(kSettings, "RefuseEncryptedArchives", 1), 0u);
    Serve(1);
    ASSERT_FALSE(HasFatalFailure());
    const std::string pk = PkwareEncryptedZip(files_, "eicar.com", kEicar);
    ASSERT_FALSE(pk.empty());
    const std::string padded = std::string(kEicar) + std::string(2000, ' ');
    ExpectEverySlotAtOnce({
        {"zip -P", pk, refused},
        {"an encrypted member alone", File("secret.zip", BuildZip({{"a.txt", "text", false, "pw"}})),
         refused},
        {"an encrypted member beside a clean one",
         File("mixed.zip", BuildZip({{"r.txt", "hello\n"}, {"a.txt", "text", false, "pw"}})), refused},
        {"a zip without one", File("open.zip", BuildZip({{"a.txt", "text"}})), clean},
        {"a clean file", File("clean.txt", "just text\n"), clean},
        {"EICAR itself", File("e.com", kEicar), infected},
        {"EICAR in an open zip", File("e.zip", BuildZip({{"e.com", padded}})), infected},
    });
  }

  // A filter posted to slot 4 while no worker ran (command set, result reset, "0 "): the
  // worker's start-up drops the command and frees the slot, which then scans as usual.
  void ExpectStartUpFreesABusySlot(const char* cleanResult) {
    CreateChannel();
    ASSERT_TRUE(SlotClientOpen(&client_, inst_.channel.view, 1, engine_));
    ASSERT_TRUE(SlotPost(&client_, 4, File("lost.txt", "lost\n")));
    Start(1);
    ASSERT_TRUE(KavWaitServing(inst_, 1, workers_.back().pid, kStartMs, engine_));
    EXPECT_EQ(WaitForSingleObject(client_.command[4], 0), static_cast<DWORD>(WAIT_TIMEOUT));
    std::string result;
    EXPECT_TRUE(SlotWait(&client_, 4, 0, &result)) << "the result event is set again";
    EXPECT_EQ(result, "0 ") << "the command was dropped, not scanned";
    EXPECT_EQ(SlotScan(&client_, 4, File("next.txt", "next\n"), kScanMs), cleanResult);
  }

  // Workers that cannot start, each in an installation of its own.
  struct StartFailureCase {
    const char* why;
    bool channel;
    int instance;
    std::vector<std::string> removed;  // from the instance folder
    int status;
    const char* statusText;  // null: the block is not looked at
  };
  void ExpectStartFailures(const std::vector<StartFailureCase>& cases) {
    for (const StartFailureCase& c : cases) {
      SCOPED_TRACE(c.why);
      WorkerExit run;
      std::string error;
      ASSERT_TRUE(KavRunUntilExit(engine_, c.channel, c.instance, c.removed, kExitMs, &run, &error))
          << error;
      EXPECT_EQ(run.status, c.status);
      if (!c.statusText) continue;
      EXPECT_STREQ(run.block.StatusText, c.statusText);
      EXPECT_EQ(run.block.FailureCount, 1u);
      EXPECT_EQ(run.block.Alive, 0);
      EXPECT_EQ(std::string(run.block.EngineFolder), run.instanceFolder);
      EXPECT_EQ(run.other.FailureCount, 0u);
      EXPECT_STREQ(run.other.StatusText, "");
    }
  }

  struct Worker {
    int instance;
    pid_t pid;
  };
  const ChannelEngine engine_;
  KavInstallation inst_;
  SlotClient client_ = {};
  std::vector<Worker> workers_;
  std::string files_;
};
