// ScanFile against slot responders running as processes of their own (the worker side of the
// scan slots), on a real channel in a namespace of the test's own. Long waits (27 s for a slot,
// 500 waits of 3 s) run through the time seam.
#include "filter/pipeline/scan_client.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "filter/pipeline/handlers.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/kobj/kobj.h"
#include "tests/scanclient/responder_process.h"
#include "tests/support/filter_test_host.h"

namespace {

const char kEicar[] =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

using O = ScanOutcome;
constexpr ScanVerdict kClean = ScanVerdict::kClean;
constexpr ScanVerdict kNotClean = ScanVerdict::kNotClean;

struct Scan {
  ScanVerdict result = ScanVerdict::kNotClean;
  std::string verdict;
  O bd = O(-1);
  O kav = O(-1);
};

class ScanClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeTestRoot("vscan", &root_, &ns_));
    FilterChannelSettings settings{nullptr, true, true};
    ASSERT_TRUE(OpenFilterChannel(&g_plugin.channel, settings, nullptr));
    ch_ = g_plugin.channel.view;
    SetEngines(true, true);
    g_plugin.terminating = FALSE;
    memset(&obj_, 0, sizeof obj_);
    obj_.tempFile = -1;
    WriteFile("clean body of a download\n");
  }

  void TearDown() override {
    if (TimeSeamActive()) TimeSeamRelease();
    StopResponders();
    g_plugin.channel.view = ch_;
    CloseFilterChannel(&g_plugin.channel);
    RemoveTestRoot(root_, ns_);
  }

  void StopResponders() {
    for (pid_t pid : responders_) StopResponder(pid);
    responders_.clear();
  }

  void SetEngines(bool bd, bool kav) {
    g_plugin.settings.avScanOn = bd ? 1 : 0;
    g_plugin.settings.avkScanOn = kav ? 1 : 0;
  }

  void WriteFile(const std::string& body) {
    std::string path = root_ + "/download.txt";
    std::ofstream(path, std::ios::binary) << body;
    CopyText(obj_.tempFilePath, path.c_str());
  }

  void StartResponder(ChannelEngine engine, int instance, const char* mode = "answer") {
    pid_t pid = ::StartResponder(VENDREL_BIN_DIR, ch_, engine, instance, mode);
    ASSERT_GT(pid, 0) << "responder did not start";
    responders_.push_back(pid);
  }

  Scan Run(HTTP_FILTER_CONTEXT* pfc = nullptr, BOOL keepAlive = FALSE) {
    Scan s;
    char verdict[kVerdictSize] = {};
    s.result = ScanFile(&obj_, pfc, verdict, keepAlive, &s.bd, &s.kav);
    s.verdict = verdict;
    return s;
  }

  // Runs the scan while the time seam moves the clock on by step every real millisecond, once
  // ready() holds (the clock stands still until then).
  Scan RunDriven(DWORD step, const std::function<bool()>& ready = [] { return true; }) {
    TimeSeamFreeze(116444736000000000ULL + 17000000000000000ULL);
    auto scan = std::async(std::launch::async, [&] { return Run(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (scan.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      TimeSeamAdvance(step);
    TimeSeamRelease();
    return scan.get();
  }

  // The state of a slot's event, as seen by its name.
  bool Signalled(bool command, ChannelEngine engine, int instance, int slot) {
    char name[OBJECT_NAME_WIDTH];
    if (command)
      ScanCommandEventName(name, engine, instance, slot);
    else
      ScanResultEventName(name, engine, instance, slot);
    HANDLE h = OpenEvent(EVENT_ALL_ACCESS, FALSE, name);
    EXPECT_NE(h, nullptr) << name;
    bool set = h != nullptr && WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    if (h != nullptr) CloseHandle(h);
    return set;
  }

  std::string root_;
  std::string ns_;
  ControlChannel* ch_ = nullptr;
  RequestObject obj_;
  std::vector<pid_t> responders_;
};

// Verdicts by engine answers: the texts are what the status window and the block log show.
TEST_F(ScanClientTest, VerdictsFollowTheEnginesAnswers) {
  struct Case {
    const char* why;
    bool bd, kav;
    const char* bdMode;
    const char* kavMode;
    bool infectedFile;
    ScanVerdict result;
    const char* verdict;
    O bdOutcome, kavOutcome;
  } cases[] = {
      {"both clean", true, true, "answer", "answer", false, kClean,
       " Scanned with BitDefender and Kaspersky antivirus.", O::kClean, O::kClean},
      {"both find", true, true, "answer", "answer", true, kNotClean,
       " BitDefender: Infected:EICAR-Test-File; Kaspersky: Infected:EICAR-Test-File.",
       O::kFinding, O::kFinding},
      {"BitDefender finds, Kaspersky clean", true, true, "finding", "answer", false, kNotClean,
       " BitDefender: Infected:Test-Finding; Kaspersky: clean.", O::kFinding, O::kClean},
      {"Kaspersky finds, BitDefender clean", true, true, "answer", "finding", false, kNotClean,
       " BitDefender: clean; Kaspersky: Infected:Test-Finding.", O::kClean, O::kFinding},
      {"BitDefender alone, clean", true, false, "answer", nullptr, false, kClean,
       " Scanned with BitDefender antivirus.", O::kClean, O::kNotInvolved},
      {"Kaspersky alone, clean", false, true, nullptr, "answer", false, kClean,
       " Scanned with Kaspersky antivirus.", O::kNotInvolved, O::kClean},
      {"Kaspersky alone, finding", false, true, nullptr, "answer", true, kNotClean,
       " Kaspersky: Infected:EICAR-Test-File.", O::kNotInvolved, O::kFinding},
      // A damaged program is no threat found, and refused all the same.
      {"Kaspersky cannot look into the file", true, true, "answer", "damaged", false, kNotClean,
       " BitDefender: clean; Kaspersky: could not be checked: damaged file.", O::kClean,
       O::kNotScanned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    StopResponders();
    SetEngines(c.bd, c.kav);
    ch_->ActiveBdInstance = c.bd ? 1 : 0;
    ch_->ActiveKavInstance = c.kav ? 2 : 0;
    if (c.bd) StartResponder(ENGINE_BD, 1, c.bdMode);
    if (c.kav) StartResponder(ENGINE_KAV, 2, c.kavMode);
    EngineBlock(ch_, ENGINE_BD, 1)->SignatureDate = {11, 1};
    EngineBlock(ch_, ENGINE_KAV, 2)->SignatureDate = {22, 2};
    WriteFile(c.infectedFile ? kEicar : "clean body\n");
    obj_.tempFile = 5000;  // an open handle is closed (and cleared) before posting
    char verdict[kVerdictSize] = {};
    O bd = O(-1), kav = O(-1);
    FILETIME bdDate{}, kavDate{};
    ScanVerdict result = ScanFile(&obj_, nullptr, verdict, FALSE, &bd, &kav, &bdDate, &kavDate);
    EXPECT_EQ(result, c.result);
    EXPECT_STREQ(verdict, c.verdict);
    EXPECT_EQ(bd, c.bdOutcome);
    EXPECT_EQ(kav, c.kavOutcome);
    EXPECT_EQ(obj_.tempFile, -1);
    EXPECT_EQ(bdDate.dwLowDateTime, c.bd ? 11u : 0u);
    EXPECT_EQ(kavDate.dwLowDateTime, c.kav ? 22u : 0u);
    // Both engines' arrays get the command, also the row of an engine not in use.
    std::string command = "[ScanFile]" + std::string(obj_.tempFilePath);
    EXPECT_STREQ(ScanSlotOf(ch_, ENGINE_BD, ch_->ActiveBdInstance, 0).Command, command.c_str());
    EXPECT_STREQ(ScanSlotOf(ch_, ENGINE_KAV, ch_->ActiveKavInstance, 0).Command, command.c_str());
  }
}

// Two findings that fill their result fields: the verdict is cut at its 512th byte.
TEST_F(ScanClientTest, LongFindingsNeverOverrunTheVerdict) {
  ch_->ActiveBdInstance = 1;
  ch_->ActiveKavInstance = 1;
  StartResponder(ENGINE_BD, 1, "long-finding");
  StartResponder(ENGINE_KAV, 1, "long-finding");
  char buffer[kVerdictSize + 64];
  memset(buffer, 0, kVerdictSize);
  memset(buffer + kVerdictSize, 'G', 64);
  O bd = O::kNotInvolved, kav = O::kNotInvolved;
  EXPECT_EQ(ScanFile(&obj_, nullptr, buffer, FALSE, &bd, &kav), kNotClean);
  EXPECT_EQ(strnlen(buffer, kVerdictSize), kVerdictSize - 1);
  EXPECT_EQ(std::string(buffer, 14), " BitDefender: ");
  EXPECT_EQ(std::string(buffer + kVerdictSize, 64), std::string(64, 'G'));
  EXPECT_EQ(bd, O::kFinding);
  EXPECT_EQ(kav, O::kFinding);
}

// Refusals before anything is posted: no engine, no channel, an engine without an instance.
TEST_F(ScanClientTest, RefusesBeforePostingWhenNoEngineCanScan) {
  struct Case {
    const char* why;
    bool bd, kav, channel;
    int activeBd, activeKav, bdGrace, kavGrace;
    const char* verdict;
    O bdOutcome, kavOutcome;
  } cases[] = {
      {"no engine switched on", false, false, true, 1, 1, 0, 0,
       " Antivirus Scanner failure.  no antivirus engine is enabled.", O::kNotInvolved, O::kNotInvolved},
      {"no channel", true, true, false, 1, 1, 0, 0,
       " Antivirus Scanner failure.  BitDefender antivirus is not running. Please try again "
       "later.",
       O::kNotScanned, O::kNotScanned},
      {"no channel, Kaspersky only", false, true, false, 1, 1, 0, 0,
       " Antivirus Scanner failure.  Kaspersky antivirus is not running. Please try again later.",
       O::kNotInvolved, O::kNotScanned},
      {"BitDefender starting", true, true, true, 0, 1, 24, 0,
       " Antivirus Scanner failure.  BitDefender antivirus is initializing. Please try again "
       "later.",
       O::kNotScanned, O::kNotInvolved},
      {"BitDefender not running", true, false, true, 0, 1, 0, 0,
       " Antivirus Scanner failure.  BitDefender antivirus is not running. Please try again "
       "later.",
       O::kNotScanned, O::kNotInvolved},
      {"Kaspersky starting", false, true, true, 0, 0, 0, 3,
       " Antivirus Scanner failure.  Kaspersky antivirus is initializing. Please try again "
       "later.",
       O::kNotInvolved, O::kNotScanned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SetEngines(c.bd, c.kav);
    g_plugin.channel.view = c.channel ? ch_ : nullptr;
    ch_->ActiveBdInstance = c.activeBd;
    ch_->ActiveKavInstance = c.activeKav;
    ch_->BdStartGrace = c.bdGrace;
    ch_->KavStartGrace = c.kavGrace;
    memset(ScanSlotOf(ch_, ENGINE_BD, c.activeBd, 0).Command, 0, SCAN_COMMAND_WIDTH);
    Scan s = Run();
    EXPECT_EQ(s.result, kNotClean);
    EXPECT_EQ(s.verdict, c.verdict);
    EXPECT_EQ(s.bd, c.bdOutcome);
    EXPECT_EQ(s.kav, c.kavOutcome);
    EXPECT_STREQ(ScanSlotOf(ch_, ENGINE_BD, c.activeBd, 0).Command, "") << "nothing is posted";
  }
  // The slot mutexes were all let go: the next call gets one at once.
  g_plugin.channel.view = ch_;
  SetEngines(true, false);
  ch_->ActiveBdInstance = 1;
  StartResponder(ENGINE_BD, 1);
  EXPECT_EQ(Run().result, kClean);
}

// Another request thread that owns all 7 slot mutexes until it lets go.
class SlotOwner {
 public:
  SlotOwner() {
    thread_ = std::thread([this] {
      for (HANDLE m : g_plugin.channel.scanMutexes) EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
      held_.set_value();
      done_.get_future().wait();
      for (HANDLE m : g_plugin.channel.scanMutexes) ReleaseMutex(m);
    });
    held_.get_future().wait();
  }
  ~SlotOwner() { LetGo(); }
  void LetGo() {
    if (!thread_.joinable()) return;
    done_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> held_, done_;
  std::thread thread_;
};

// All 7 slots owned by other request threads for 27 seconds.
TEST_F(ScanClientTest, AllSlotsBusyIsOverloaded) {
  ch_->ActiveBdInstance = 1;
  ch_->ActiveKavInstance = 1;
  SlotOwner owner;
  Scan s = RunDriven(1000);
  owner.LetGo();
  EXPECT_EQ(s.result, kNotClean);
  EXPECT_EQ(s.verdict, " Antivirus Scanner failure.  Overloaded. Please try again later. ");
  EXPECT_EQ(s.bd, O::kNotScanned);
  EXPECT_EQ(s.kav, O::kNotScanned);
}

// Three times as many request threads as slots, all at once: each waits its turn and is
// scanned by both engines; none is turned away as overloaded.
TEST_F(ScanClientTest, MoreRequestsThanSlotsAreAllScanned) {
  ch_->ActiveBdInstance = 1;
  ch_->ActiveKavInstance = 1;
  StartResponder(ENGINE_BD, 1);
  StartResponder(ENGINE_KAV, 1);
  std::vector<RequestObject> objs(3 * SCAN_SLOTS, obj_);
  std::vector<std::future<std::string>> scans;
  for (RequestObject& obj : objs)
    scans.push_back(std::async(std::launch::async, [&obj] {
      char verdict[kVerdictSize] = {};
      return ScanFile(&obj, nullptr, verdict, FALSE) == kClean ? std::string("clean")
                                                               : std::string(verdict);
    }));
  for (auto& scan : scans) {
    ASSERT_EQ(scan.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "no place";
    EXPECT_EQ(scan.get(), "clean");
  }
}

// Requests queued behind others that wait for slots held elsewhere: every one of them gives up
// at its own deadline as overloaded, and the places they held are free again afterwards.
TEST_F(ScanClientTest, QueuedRequestsTimeOutAndLeaveNothingTaken) {
  ch_->ActiveBdInstance = 1;
  ch_->ActiveKavInstance = 1;
  SlotOwner owner;
  TimeSeamFreeze(116444736000000000ULL + 17000000000000000ULL);
  std::vector<RequestObject> objs(2 * SCAN_SLOTS, obj_);
  std::vector<std::future<std::string>> scans;
  for (RequestObject& obj : objs)
    scans.push_back(std::async(std::launch::async, [&obj] {
      char verdict[kVerdictSize] = {};
      ScanFile(&obj, nullptr, verdict, FALSE);
      return std::string(verdict);
    }));
  for (auto& scan : scans) {
    while (scan.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      TimeSeamAdvance(1000);
    EXPECT_EQ(scan.get(), " Antivirus Scanner failure.  Overloaded. Please try again later. ");
  }
  TimeSeamRelease();
  owner.LetGo();
  StartResponder(ENGINE_BD, 1);
  StartResponder(ENGINE_KAV, 1);
  std::vector<std::future<ScanVerdict>> again;
  std::vector<RequestObject> next(SCAN_SLOTS, obj_);
  for (RequestObject& obj : next)
    again.push_back(std::async(std::launch::async, [&obj] {
      char verdict[kVerdictSize] = {};
      return ScanFile(&obj, nullptr, verdict, FALSE);
    }));
  for (auto& scan : again) {
    ASSERT_EQ(scan.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "no place";
    EXPECT_EQ(scan.get(), kClean);
  }
}

// A slot mutex whose owner thread died counts as owned: the scan goes on.
TEST_F(ScanClientTest, AbandonedSlotMutexStillScans) {
  SetEngines(false, true);
  ch_->ActiveKavInstance = 1;
  StartResponder(ENGINE_KAV, 1);
  std::thread([&] { WaitForSingleObject(g_plugin.channel.scanMutexes[0], 0); }).join();
  Scan s = Run();
  EXPECT_EQ(s.result, kClean);
  EXPECT_EQ(s.verdict, " Scanned with Kaspersky antivirus.");
}

// Workers that never take the command: the message by engine and shutdown request, and the
// revert that makes the slot free again.
TEST_F(ScanClientTest, CommandNobodyTakesFailsAndReverts) {
  struct Case {
    const char* why;
    bool bdServes, bdShutdown;
    const char* verdict;
    O bdOutcome;
  } cases[] = {
      {"Kaspersky dead", true, false, " Antivirus Scanner failure.  Kaspersky antivirus is not running.",
       O::kNotInvolved},
      {"both dead", false, false,
       " Antivirus Scanner failure.  Kaspersky antivirus is not running. BitDefender antivirus is "
       "not running.",
       O::kNotScanned},
      {"both dead, BitDefender asked to stop", false, true,
       " Antivirus Scanner failure.  BitDefender antivirus is shutting down. Try again later.", O::kNotScanned},
  };
  ch_->ActiveKavInstance = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    StopResponders();
    ch_->ActiveBdInstance = c.bdServes ? 1 : 2;
    if (c.bdServes) StartResponder(ENGINE_BD, 1);
    EngineBlock(ch_, ENGINE_BD, 2)->ShutdownRequest = c.bdShutdown ? 1 : 0;
    Scan s = RunDriven(500);
    EXPECT_EQ(s.result, kNotClean);
    EXPECT_EQ(s.verdict, c.verdict);
    EXPECT_EQ(s.kav, O::kNotScanned);
    EXPECT_EQ(s.bd, c.bdOutcome);
    EXPECT_STREQ(ScanSlotOf(ch_, ENGINE_KAV, 1, 0).Result, "0 ");
    // Reverted: the slot looks free to the next caller.
    EXPECT_TRUE(Signalled(false, ENGINE_KAV, 1, 0));
    EXPECT_FALSE(Signalled(true, ENGINE_KAV, 1, 0));
    EXPECT_TRUE(Signalled(false, ENGINE_BD, ch_->ActiveBdInstance, 0));
  }
}

// A worker that keeps answering "1 Scanning...": time-out after 500 waits; the slot is left
// busy, so the next caller on that slot gives up as overloaded.
TEST_F(ScanClientTest, WorkerThatNeverAnswersTimesOutAndKeepsTheSlot) {
  SetEngines(false, true);
  ch_->ActiveKavInstance = 2;
  StartResponder(ENGINE_KAV, 2, "hang");
  Scan s = RunDriven(3000, [&] {
    return strcmp(ScanSlotOf(ch_, ENGINE_KAV, 2, 0).Result, "1 Scanning...") == 0;
  });
  EXPECT_EQ(s.result, kNotClean);
  EXPECT_EQ(s.verdict, " Antivirus Scanner failure.  Scan Timeout.");
  EXPECT_EQ(s.kav, O::kNotScanned);
  EXPECT_FALSE(Signalled(false, ENGINE_KAV, 2, 0)) << "not reverted";
  EXPECT_STREQ(ScanSlotOf(ch_, ENGINE_KAV, 2, 0).Result, "1 Scanning...");
  EXPECT_EQ(obj_.scanLeftRunning, 1) << "the worker may still read the file: it is not emptied";

  s = Run();
  EXPECT_EQ(s.result, kNotClean);
  EXPECT_EQ(s.verdict, " Antivirus Scanner failure.  Overloaded. Try again later (0 0 0 2 1 0 210). ");
  EXPECT_EQ(s.kav, O::kNotInvolved);
}

// A result event that a worker's start-up sets over a posted command ("0 ") or over the scan of a
// dead predecessor ("1 Scanning...") is no verdict: the download was not scanned.
TEST_F(ScanClientTest, ResultSetByAWorkerStartUpIsNoVerdict) {
  SetEngines(false, true);
  ch_->ActiveKavInstance = 1;
  ScanSlot slot = ScanSlotOf(ch_, ENGINE_KAV, 1, 0);
  auto waitFor = [&](const char* text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (strcmp(slot.Result, text) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << text;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };

  // Posted while no worker serves; a worker then starts and clears the slot.
  auto scan = std::async(std::launch::async, [&] { return Run(); });
  waitFor("0 ");
  StartResponder(ENGINE_KAV, 1);
  Scan s = scan.get();
  EXPECT_EQ(s.result, kNotClean);
  EXPECT_EQ(s.verdict, " Antivirus Scanner failure.  Kaspersky antivirus is not running.");
  EXPECT_EQ(s.kav, O::kNotScanned);
  StopResponders();

  // Taken by a worker that dies; its successor's start-up sets the result event. The clock
  // stands still meanwhile, so that no wait ends before the successor is there.
  StartResponder(ENGINE_KAV, 1, "hang");
  TimeSeamFreeze(116444736000000000ULL + 17000000000000000ULL);
  scan = std::async(std::launch::async, [&] { return Run(); });
  waitFor("1 Scanning...");
  StopResponders();
  StartResponder(ENGINE_KAV, 1);
  s = scan.get();
  TimeSeamRelease();
  EXPECT_EQ(s.result, kNotClean);
  EXPECT_EQ(s.verdict, " Antivirus Scanner failure.  Kaspersky antivirus returned no verdict.");
  EXPECT_EQ(s.kav, O::kNotScanned);
}

// A worker that took the command and died: the scan fails at the next wait with the engine's
// not-running text instead of waiting out its time-out, and the slot is free again.
TEST_F(ScanClientTest, WorkerDyingMidScanFailsAtOnce) {
  SetEngines(true, true);
  ch_->ActiveBdInstance = 1;
  ch_->ActiveKavInstance = 2;
  StartResponder(ENGINE_BD, 1);
  StartResponder(ENGINE_KAV, 2, "hang");
  const pid_t hanging = responders_.back();
  auto scan = std::async(std::launch::async, [&] { return Run(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (strcmp(ScanSlotOf(ch_, ENGINE_KAV, 2, 0).Result, "1 Scanning...") != 0)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  StopResponder(hanging);
  responders_.pop_back();
  Scan s = scan.get();  // on the real clock: a time-out would take 25 minutes
  EXPECT_EQ(s.result, kNotClean);
  EXPECT_EQ(s.verdict, " Antivirus Scanner failure.  Kaspersky antivirus is not running.");
  EXPECT_EQ(s.kav, O::kNotScanned);
  EXPECT_TRUE(Signalled(false, ENGINE_KAV, 2, 0)) << "reverted: the slot is free";
  EXPECT_FALSE(Signalled(true, ENGINE_KAV, 2, 0));
}

// The service switches the active instance while a scan runs: the call stays with its snapshot,
// and a status window gets its keep-alive script on the waits that pass.
TEST_F(ScanClientTest, InstanceSwitchMidCallKeepsTheSnapshot) {
  SetEngines(false, true);
  ch_->ActiveKavInstance = 1;
  StartResponder(ENGINE_KAV, 1, "after-switch");
  StartResponder(ENGINE_KAV, 2);
  FilterTestConnection client(
      [](HTTP_FILTER_CONTEXT*, DWORD, void*) -> DWORD { return SF_STATUS_REQ_NEXT_NOTIFICATION; },
      kFilterFlags);
  TimeSeamFreeze(116444736000000000ULL + 17000000000000000ULL);
  auto scan = std::async(std::launch::async, [&] { return Run(client.Context(), TRUE); });
  // Taken by instance 1; two waits pass with the worker still scanning.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (strcmp(ScanSlotOf(ch_, ENGINE_KAV, 1, 0).Result, "1 Scanning...") != 0)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  for (int i = 0; i < 3; ++i) {
    TimeSeamAdvance(3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ch_->ActiveKavInstance = 2;
  Scan s = scan.get();
  TimeSeamRelease();
  EXPECT_EQ(s.result, kClean);
  EXPECT_EQ(s.verdict, " Scanned with Kaspersky antivirus.");
  EXPECT_STREQ(ScanSlotOf(ch_, ENGINE_KAV, 2, 0).Command, "") << "instance 2 never got it";
  const std::string script =
      "\r\n<script LANGUAGE=\"javascript\"><!--\r\nScanUpdate(\"\",\"\",0,4);\r\n--></script>";
  const std::string& sent = client.ToClient();
  ASSERT_FALSE(sent.empty()) << "no keep-alive during the waits";
  EXPECT_EQ(sent.size() % script.size(), 0u);
  for (size_t at = 0; at < sent.size(); at += script.size())
    EXPECT_EQ(sent.substr(at, script.size()), script);
}

}  // namespace
