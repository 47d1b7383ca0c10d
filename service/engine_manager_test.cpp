#include "service/engine_manager.h"

#include <fcntl.h>

#include "service/service_messages.h"
#include "service/service_test_env.h"
#include "service/worker_service.h"

namespace {

// 2031-07-04 13:05:00 UTC and one day later, as signature dates.
constexpr ULONGLONG kDate = 135854103000000000ULL;
constexpr ULONGLONG kDay = 864000000000ULL;
constexpr ULONGLONG kFrozenAt = 135860000000000000ULL;

class EngineManagerTest : public ServiceEnvTest {
 protected:
  void SetUp() override {
    ServiceEnvTest::SetUp();
    TimeSeamFreeze(kFrozenAt);
  }
  // Writes what a worker publishes: alive (a fixed heartbeat), failures, signature date.
  void Publish(ChannelEngine engine, int instance, int32_t alive, uint32_t failures,
               ULONGLONG date) {
    EngineStatus* b = Block(engine, instance);
    ChannelStore(b->Alive, alive);
    ChannelStore(b->FailureCount, failures);
    b->SignatureDate = U64ToFileTime(date);
  }
  int32_t& Active(ChannelEngine engine) {
    return engine == ENGINE_BD ? s_->view->ActiveBdInstance : s_->view->ActiveKavInstance;
  }
  // Runs passes until the engine has no retirement; returns the passes run (bounded).
  int PassesUntilRetired(ChannelEngine engine, int limit) {
    int passes = 0;
    do {
      ManageEngine(s_.get(), engine);
      ++passes;
    } while (s_->engines[engine].Retiring != 0 && passes < limit);
    return passes;
  }
};

}  // namespace

// One pass with the active instance already the suggestion: which instance is chosen,
// which one is retired, and the texts of each engine.
TEST_F(EngineManagerTest, SuggestionRules) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    ChannelEngine engine;
    int32_t alive1, alive2;
    uint32_t fail1, fail2;
    ULONGLONG date1, date2;
    int active;
    int retiring;
    const char* suggestion;  // logged with the retirement, else not at all
    const char* why;
  };
  const Case cases[] = {
      {ENGINE_KAV, 5, 9, 0, 1, kDate, kDate, 1, 0,
       "Suggested  AvK Engine 1 as it has less failures: AvK1Err:0 Av2Err:1",
       "fewer failures wins and nothing is retired: both keep running"},
      {ENGINE_BD, 5, 9, 1, 0, kDate, kDate, 2, 0,
       "Suggested  Av Engine 2 as it has less failures: Av1Err:1 Av2Err:0", "the same, instance 2"},
      {ENGINE_KAV, 5, 9, 0, 0, kDate, kDate, 2, 1,
       "Suggested same AvK Engine as both have same version.",
       "same date: the active one stays and the other is retired"},
      {ENGINE_BD, 5, 9, 0, 0, kDate + kDay, kDate, 1, 2,
       "Suggested Av Engine 1 as it has newer version.", "the older set is retired"},
      {ENGINE_KAV, 5, 9, 0, 0, kDate, kDate + kDay, 2, 1,
       "Suggested AvK Engine 2 as it has newer version.", "the older set is retired, instance 1"},
      {ENGINE_KAV, 0, 9, 0, 0, kDate, kDate, 2, 0, "Suggested  AvK Engine 2 as only one alive.",
       "only one alive: nothing to retire"},
      {ENGINE_KAV, 5, 0, 0, 0, kDate, kDate, 1, 0, "KSuggested  Av Engine 1 as only one alive.",
       "the Kaspersky text of instance 1 as it stands"},
      {ENGINE_BD, 0, 0, 0, 0, kDate, kDate, 0, 0, "Both Engines are DOWN!!!.",
       "none alive and none active: nothing happens, no wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    s_->engines[c.engine] = EngineManagerState{};
    Publish(c.engine, 1, c.alive1, c.fail1, c.date1);
    Publish(c.engine, 2, c.alive2, c.fail2, c.date2);
    Active(c.engine) = c.active;
    ULONGLONG before = GetTickCount64();
    int linesBefore = Lines(c.suggestion);
    char line[80];
    snprintf(line, sizeof line,
             c.engine == ENGINE_BD ? "Started countdown for Av Engine :%d to shutdown"
                                   : "Started countdown for AvK Engine :%d to shutdown",
             c.retiring);
    int retireBefore = Lines(line);
    ManageEngine(s_.get(), c.engine);
    EXPECT_EQ(GetTickCount64(), before) << "no switch, so no 12-second check";
    EXPECT_EQ(Active(c.engine), c.active);
    EXPECT_EQ(s_->engines[c.engine].Retiring, c.retiring);
    EXPECT_EQ(Lines(c.suggestion) - linesBefore, c.retiring ? 1 : 0);
    if (c.retiring) {
      EXPECT_EQ(Lines(line) - retireBefore, 1);
      EXPECT_EQ(s_->engines[c.engine].RetireDelay, RETIRE_DELAY_PASSES - 1);
    }
  }
  // Equal counts log both signature dates (local time) on every such pass.
  EXPECT_EQ(Lines(" AvK1:2031 07-04 13:05"), 2);
  EXPECT_EQ(Lines(" Av1:2031 07-05 13:05"), 1);
  EXPECT_EQ(Lines(" Av2:2031 07-04 13:05"), 1);
}

TEST_F(EngineManagerTest, BitDefenderStateChangesAreLoggedOnce) {
  Publish(ENGINE_BD, 1, 1, 0, kDate);
  ManageEngine(s_.get(), ENGINE_BD);  // its heartbeat stands still: the switch is refused
  ManageEngine(s_.get(), ENGINE_BD);
  Publish(ENGINE_BD, 1, 0, 0, kDate);
  ManageEngine(s_.get(), ENGINE_BD);
  EXPECT_EQ(Lines("Changed state of Av Engine 1 to ON"), 1);
  EXPECT_EQ(Lines("Changed state of Av Engine 1 to OFF"), 1);
  EXPECT_EQ(Lines("Changed state of Av Engine 2 to ON") + Lines("Changed state of Av Engine 2 to OFF"), 0);
  EXPECT_EQ(Lines("Changed state of AvK Engine 1 to ON"), 0);
}

// The suggested instance's heartbeat does not move during the 12 seconds: no switch, an
// error line, and the same check on the next pass.
TEST_F(EngineManagerTest, DeadLookingInstanceIsNotSwitchedTo) {
  Publish(ENGINE_KAV, 1, 7, 0, kDate);
  Publish(ENGINE_KAV, 2, 3, 0, kDate + kDay);
  Active(ENGINE_KAV) = 1;
  ULONGLONG before = GetTickCount64();
  ManageEngine(s_.get(), ENGINE_KAV);
  EXPECT_EQ(GetTickCount64() - before, SWITCH_CHECK_MS);
  ManageEngine(s_.get(), ENGINE_KAV);
  const char* refused = "NOT Switching to suggested AvK Engine from:1 to :2 As KEngine looks dead.";
  EXPECT_EQ(Lines(refused, "error"), 2);
  EXPECT_EQ(Active(ENGINE_KAV), 1);
  EXPECT_EQ(s_->engines[ENGINE_KAV].HoldCount, 0);
  EXPECT_EQ(s_->engines[ENGINE_KAV].Retiring, 0);
}

// No instance alive: the engine has no active instance at once (nothing serving is at stake,
// so no 12-second wait), and the "updated" mail goes out with instance 2's status text.
TEST_F(EngineManagerTest, NoInstanceAliveDropsTheActiveOne) {
  Publish(ENGINE_BD, 1, 0, 0, kDate);
  Publish(ENGINE_BD, 2, 0, 0, kDate);
  CopyText(Block(ENGINE_BD, 2)->StatusText, "Stoped. Failed to initialize.");
  s_->view->MailOnDatabaseUpdated = 1;
  Active(ENGINE_BD) = 1;
  ULONGLONG before = GetTickCount64();
  ManageEngine(s_.get(), ENGINE_BD);
  EXPECT_EQ(GetTickCount64(), before);
  EXPECT_EQ(Active(ENGINE_BD), 0);
  EXPECT_EQ(Lines("Both Engines are DOWN!!!."), 1);
  EXPECT_EQ(Lines("Switching to suggested Av Engine from:1  to :0.  Engine1 PID:0 Engine2 PID:0"), 1);
  WaitForMail();
  EXPECT_EQ(Lines(" Sending email to admin: Text:Orlenz Vendrel: Bitdefender virus scanning "
                  "database has been updated.\r\nStatus: Stoped. Failed to initialize. "),
            1);
  EXPECT_EQ(s_->engines[ENGINE_BD].HoldCount, SWITCH_HOLD_PASSES - 1);
}

// While no instance serves, every held download is refused: a real worker that serves is made
// active in the pass that sees it, without the 12-second heartbeat check that guards a serving
// instance against one whose heartbeat is frozen (its process running is checked instead).
TEST_F(EngineManagerTest, WithNothingServingAServingWorkerBecomesActiveAtOnce) {
  struct Case {
    int active;   // before the pass
    int serving;  // the instance whose worker serves; the other one is down
    const char* why;
  };
  // Each case serves on an instance of its own, so no slot is left over from the one before.
  const Case cases[] = {
      {0, 2, "the service has just started"},
      {2, 1, "the active worker has ended and its successor is not alive yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    s_->engines[ENGINE_KAV] = EngineManagerState{};
    Publish(ENGINE_KAV, 3 - c.serving, 0, 0, kDate);
    ChannelStore(Block(ENGINE_KAV, 3 - c.serving)->Pid, 0u);
    const DWORD pid = StartInstance(ENGINE_KAV, c.serving, "serve");
    ASSERT_NE(pid, 0u);
    Block(ENGINE_KAV, c.serving)->SignatureDate = U64ToFileTime(kDate);
    Active(ENGINE_KAV) = c.active;
    const ULONGLONG before = GetTickCount64();
    ManageEngine(s_.get(), ENGINE_KAV);
    EXPECT_EQ(Active(ENGINE_KAV), c.serving) << Log();
    EXPECT_EQ(GetTickCount64(), before) << "no heartbeat check";
    TerminateProcessById(pid);
    WaitForProcessExit(pid, 10000);
  }
  // A frozen heartbeat without a worker process is still never switched to.
  s_->engines[ENGINE_KAV] = EngineManagerState{};
  Publish(ENGINE_KAV, 1, 0, 0, kDate);
  Publish(ENGINE_KAV, 2, 9, 0, kDate);
  Active(ENGINE_KAV) = 0;
  ManageEngine(s_.get(), ENGINE_KAV);
  EXPECT_EQ(Active(ENGINE_KAV), 0);
  EXPECT_EQ(Lines("NOT Switching to suggested AvK Engine from:0 to :2 As KEngine looks dead.",
                  "error"),
            1);
}

// Real workers: the newer instance 2 is switched to once its heartbeat is seen moving (12
// seconds of real time), the old instance is held 41 passes, given 42 more, then asked to
// stop; it stops, and the next pass ends the retirement.
TEST_F(EngineManagerTest, SwitchHoldRetireAndStop) {
  DWORD pid1 = StartInstance(ENGINE_KAV, 1, "serve");
  DWORD pid2 = StartInstance(ENGINE_KAV, 2, "serve");
  ASSERT_TRUE(pid1 && pid2);
  Block(ENGINE_KAV, 1)->SignatureDate = U64ToFileTime(kDate);
  Block(ENGINE_KAV, 2)->SignatureDate = U64ToFileTime(kDate + kDay);
  CopyText(Block(ENGINE_KAV, 2)->StatusText, "Active. 2031-07-05");
  s_->view->MailOnDatabaseUpdated = 1;
  Active(ENGINE_KAV) = 1;

  TimeSeamRelease();  // the heartbeat check needs the workers' real time
  ManageEngine(s_.get(), ENGINE_KAV);
  TimeSeamFreeze(kFrozenAt);
  ASSERT_EQ(Active(ENGINE_KAV), 2);
  char line[160];
  snprintf(line, sizeof line,
           "Switching to suggested AvK Engine from:1  to :2.  Engine1 PID:%u Engine2 PID:%u", pid1,
           pid2);
  EXPECT_EQ(Lines("Suggested AvK Engine 2 as it has newer version."), 1);
  EXPECT_EQ(Lines(line), 1);
  WaitForMail();
  EXPECT_EQ(Lines(" Sending email to admin: Text:Orlenz Vendrel: Kaspersky virus scanning "
                  "database has been updated.\r\nStatus: Active. 2031-07-05 "),
            1);

  // The switch pass counted once; 40 more passes hold, the 41st starts the retirement.
  for (int i = 0; i < 40; ++i) ManageEngine(s_.get(), ENGINE_KAV);
  EXPECT_EQ(s_->engines[ENGINE_KAV].Retiring, 0);
  ManageEngine(s_.get(), ENGINE_KAV);
  EXPECT_EQ(s_->engines[ENGINE_KAV].Retiring, 1);
  EXPECT_EQ(Lines("Started countdown for AvK Engine :1 to shutdown"), 1);

  // 41 more passes of delay, then the stop request.
  for (int i = 0; i < 41; ++i) ManageEngine(s_.get(), ENGINE_KAV);
  EXPECT_EQ(ChannelLoad(Block(ENGINE_KAV, 1)->ShutdownRequest), 0);
  ManageEngine(s_.get(), ENGINE_KAV);
  EXPECT_EQ(ChannelLoad(Block(ENGINE_KAV, 1)->ShutdownRequest), 1);
  EXPECT_EQ(Lines("Shutdown for retired Kengine:1 issued"), 1);

  // The worker stops by itself; the next pass finishes the retirement.
  ASSERT_TRUE(WaitForProcessExit(pid1, 10000));
  EXPECT_EQ(ChannelLoad(Block(ENGINE_KAV, 1)->Alive), 0);
  ManageEngine(s_.get(), ENGINE_KAV);
  EXPECT_EQ(s_->engines[ENGINE_KAV].Retiring, 0);
  EXPECT_EQ(Lines("Shutdown for retired Kengine:1 issued"), 1);
  EXPECT_EQ(Lines("Shutdown process for Kengine:1 finished."), 1);
  EXPECT_EQ(Active(ENGINE_KAV), 2);
  EXPECT_TRUE(IsProcessRunning(pid2));
}

// A retired worker that ignores the stop requests gets one every pass, 2,520 in all, and
// is killed on the next pass; the service clears its Alive and ShutdownRequest.
TEST_F(EngineManagerTest, WorkerIgnoringStopRequestsIsKilled) {
  DWORD pid1 = StartInstance(ENGINE_KAV, 1, "serve");
  DWORD pid2 = StartInstance(ENGINE_KAV, 2, "ignore");
  ASSERT_TRUE(pid1 && pid2);
  Active(ENGINE_KAV) = 1;  // same dates (0): instance 2 is retired at once
  int passes = PassesUntilRetired(ENGINE_KAV, 3000);
  EXPECT_EQ(passes, 1 + RETIRE_DELAY_PASSES + KILL_AFTER_PASSES);
  EXPECT_EQ(Lines("Shutdown for retired Kengine:2 issued"), KILL_AFTER_PASSES);
  char line[200];
  snprintf(line, sizeof line,
           "Shutdown triggering didnt work Kengine is probably hanging. Killing process... "
           "Engine:2  Engine1PID:%u Engine2PID:%u",
           pid1, pid2);
  EXPECT_EQ(Lines(line), 1);
  EXPECT_EQ(Lines("Killing..."), 1);
  EXPECT_TRUE(WaitForProcessExit(pid2, 10000));
  EXPECT_TRUE(IsProcessRunning(pid1));
  EXPECT_EQ(ChannelLoad(Block(ENGINE_KAV, 2)->Alive), 0);
  EXPECT_EQ(ChannelLoad(Block(ENGINE_KAV, 2)->ShutdownRequest), 0);
  EXPECT_EQ(Active(ENGINE_KAV), 1);
}

// A worker the service started ends without being asked to: the manager sees it by its
// process, whatever its frozen Alive says, and starts it again unless it was being retired or
// its engine failed; one that dies while starting waits, longer each time.
TEST_F(EngineManagerTest, WorkersThatDieAreStartedAgain) {
  struct Case {
    const char* mode;  // how the first worker ends
    bool kill;         // killed (SIGKILL) once it serves, else it ends by itself
    int retiring;      // the instance being retired when it ends
    const char* line;  // logged with the first worker's pid; null: none
    int startAfter;    // passes until it is started again: 1 the same pass, -1 never
    const char* why;
  };
  const Case cases[] = {
      {"serve", true, 0,
       "KScanner1 process PID:%u ended without being asked to stop; starting it again.", 1,
       "killed while serving: started again in the pass that sees it"},
      {"die", false, 0, "KScanner1 process PID:%u ended while starting; next start in 24 passes.",
       1 + RESTART_FIRST_WAIT_PASSES, "died before it came alive: started again after a wait"},
      {"fail", false, 0, "KScanner1 process PID:%u ended: its engine did not start.", -1,
       "its engine failed to start: it stays down, as the failure count says"},
      {"serve", true, 1, nullptr, -1, "killed while retired: the retirement ends, nothing starts"},
  };
  const std::string startLine = "KScanner1 process creation returned:0 run:\"" + product_ +
                                "/QvxAvKScan\" Av1 localpath:" + product_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    s_->engines[ENGINE_KAV] = EngineManagerState{};
    Publish(ENGINE_KAV, 1, 0, 0, kDate);
    Publish(ENGINE_KAV, 2, c.retiring ? 5 : 0, 0, kDate);  // the active one when retiring
    ChannelStore(Block(ENGINE_KAV, 1)->Pid, 0u);
    std::ofstream(product_ + "/QvxAvKScan-Av1.mode") << c.mode;
    char commandLine[SERVICE_PATH_WIDTH + 16];
    ASSERT_EQ(StartEngineInstance(s_.get(), ENGINE_KAV, 1, commandLine), 0u);
    const DWORD first = s_->engines[ENGINE_KAV].Watch[1].Pid;
    ASSERT_NE(first, 0u);
    started_.push_back(first);
    if (c.kill) {
      for (int i = 0; i < 1000 && !ChannelLoad(Block(ENGINE_KAV, 1)->Alive); ++i) usleep(10000);
      ASSERT_NE(ChannelLoad(Block(ENGINE_KAV, 1)->Alive), 0);
      TerminateProcessById(first);
    }
    ASSERT_TRUE(WaitForProcessExit(first, 10000));
    std::ofstream(product_ + "/QvxAvKScan-Av1.mode") << "serve";
    Active(ENGINE_KAV) = c.retiring ? 2 : (c.kill ? 1 : 0);
    s_->engines[ENGINE_KAV].Retiring = c.retiring;
    s_->engines[ENGINE_KAV].RetireDelay = c.retiring ? 5 : 0;
    const int32_t frozen = ChannelLoad(Block(ENGINE_KAV, 1)->Alive);

    const int startsBefore = Lines(startLine);
    const ULONGLONG before = GetTickCount64();
    int passes = 0;
    while (passes < 60 && Lines(startLine) == startsBefore) {
      ManageEngine(s_.get(), ENGINE_KAV);
      ++passes;
    }
    EXPECT_EQ(GetTickCount64(), before) << "no switch away from the restarting instance";
    EXPECT_EQ(Active(ENGINE_KAV), c.retiring ? 2 : (c.kill ? 1 : 0));
    if (c.line) {
      char line[200];
      snprintf(line, sizeof line, c.line, first);
      EXPECT_EQ(Lines(line, "error"), 1);
    }
    if (c.startAfter < 0) {
      EXPECT_EQ(Lines(startLine), startsBefore) << "not started again";
      EXPECT_EQ(s_->engines[ENGINE_KAV].Watch[1].Pid, 0u);
      EXPECT_EQ(ChannelLoad(Block(ENGINE_KAV, 1)->Alive), 0) << "frozen at " << frozen;
      if (c.retiring) {
        EXPECT_EQ(Lines("Shutdown process for Kengine:1 finished."), 1);
        EXPECT_EQ(s_->engines[ENGINE_KAV].Retiring, 0);
      }
      continue;
    }
    EXPECT_EQ(passes, c.startAfter);
    const DWORD second = s_->engines[ENGINE_KAV].Watch[1].Pid;
    ASSERT_NE(second, 0u);
    started_.push_back(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(ChannelLoad(s_->view->KavStartGrace), START_GRACE_SECONDS);
    // The new worker serves: its heartbeat moves and the next pass keeps it active.
    for (int i = 0; i < 1000 && !ChannelLoad(Block(ENGINE_KAV, 1)->Alive); ++i) usleep(10000);
    EXPECT_NE(ChannelLoad(Block(ENGINE_KAV, 1)->Alive), 0);
    EXPECT_EQ(ChannelLoad(Block(ENGINE_KAV, 1)->Pid), second);
    TerminateProcessById(second);
    WaitForProcessExit(second, 10000);
    s_->engines[ENGINE_KAV].Watch[1].Pid = 0;
  }
}

// The recorded pid no longer belongs to the worker executable: nothing is killed.
TEST_F(EngineManagerTest, KillSkipsAProcessThatIsNotTheWorker) {
  DWORD stranger = 0;
  ASSERT_EQ(StartProcess("sleep 60", nullptr, &stranger), 0u);
  started_.push_back(stranger);
  Publish(ENGINE_BD, 1, 4, 0, kDate);
  Publish(ENGINE_BD, 2, 6, 0, kDate);
  ChannelStore(Block(ENGINE_BD, 2)->Pid, stranger);
  Active(ENGINE_BD) = 1;
  PassesUntilRetired(ENGINE_BD, 3000);
  char line[200];
  snprintf(line, sizeof line, "Killing path:%s/QvxAvScan PID:%u", product_.c_str(), stranger);
  EXPECT_EQ(Lines(line), 1);
  EXPECT_EQ(Lines("Killing..."), 0);
  EXPECT_TRUE(IsProcessRunning(stranger));
  EXPECT_EQ(ChannelLoad(Block(ENGINE_BD, 2)->Alive), 0);
}

TEST_F(EngineManagerTest, LeftoverWorkersAreFoundByPathAndStopped) {
  DWORD pid1 = StartInstance(ENGINE_KAV, 1, "ignore");
  DWORD pid2 = StartInstance(ENGINE_KAV, 2, "ignore");
  DWORD bd = StartInstance(ENGINE_BD, 1, "ignore");
  ASSERT_TRUE(pid1 && pid2 && bd);
  char path[SERVICE_PATH_WIDTH];
  WorkerPath(path, s_->productFolder, ENGINE_KAV);
  std::string upper = product_ + "/QVXAVKSCAN";
  EXPECT_NE(FindWorkerProcess(upper.c_str()), 0u) << "letters compare without case";
  EXPECT_TRUE(IsWorkerProcess(path, pid1));
  EXPECT_FALSE(IsWorkerProcess(path, bd)) << "QvxAvScan is not QvxAvKScan";
  StopLeftoverWorkers(s_.get(), path, "AvKEngine is running killing...");
  EXPECT_EQ(Lines("AvKEngine is running killing..."), 2);
  EXPECT_FALSE(IsProcessRunning(pid1));
  EXPECT_FALSE(IsProcessRunning(pid2));
  EXPECT_TRUE(IsProcessRunning(bd));
  EXPECT_EQ(FindWorkerProcess(path), 0u);
}

// Before scanning switches to an instance, its worker scans the test files of canary/ through
// its own slots (the test worker answers every file infected in "serve", clean in "blind", and
// never in "deaf"). Only an instance that found them all becomes active; one that did not is
// retired at once while the serving one stays, and the status texts, the event log, the failure
// mail and the product folder's version file say so.
TEST_F(EngineManagerTest, TheCanaryDecidesTheSwitch) {
  const std::string events = root_ + "/events.txt";
  const int echo = open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(echo, 0);
  SetEventMessageTable(SERVICE_MESSAGES, SERVICE_MESSAGE_COUNT);
  SetEventEcho(echo);
  s_->eventSource = RegisterEventSource(nullptr, "Orlenz Vendrel");
  s_->view->MailOnUpdateFailure = 1;
  struct Case {
    const char* mode1;
    const char* mode2;
    int active;         // before: 1 serves the older set, 0 the service has just started
    int passes;         // at most this many passes (real time) until activeAfter
    int activeAfter;
    const char* status;  // the update status afterwards ("" untouched)
    const char* refused;  // the event's text for the refused instance, null: none
    const char* why;
  };
  const Case cases[] = {
      {"serve", "serve", 1, 1, 2, "", nullptr,
       "the new set finds every test file: switched to as before"},
      {"serve", "blind", 1, 3, 1, "Last update failed. New signatures miss the test files.",
       "Scanning is not switched to AvK2: Last update failed. New signatures miss the test "
       "files. (eicar.com: 255 Clean. OK.)",
       "the new set finds nothing: the serving instance stays, the new one is retired"},
      {"serve", "deaf", 1, 1, 1,
       "Last update failed. New signatures not checked: no answer within 30 seconds for "
       "eicar.com.",
       "Scanning is not switched to AvK2: Last update failed. New signatures not checked: no "
       "answer within 30 seconds for eicar.com.",
       "the new instance never answers: the serving instance stays"},
      {"blind", "serve", 0, 4, 2, "Signatures of AvK1 miss the test files: not used.",
       "Scanning is not switched to AvK1: Signatures of AvK1 miss the test files: not used. "
       "(eicar.com: 255 Clean. OK.)",
       "at start the instance that misses the files is never chosen, the other one is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    s_->engines[ENGINE_KAV] = EngineManagerState{};
    CopyText(s_->view->KavUpdateStatus, "");
    ASSERT_EQ(ftruncate(echo, 0), 0);
    lseek(echo, 0, SEEK_SET);
    const ULONGLONG newer = c.active ? kDate + kDay : kDate;  // at start: the same set
    // The deployment moved the new set's version file into the product folder.
    ASSERT_EQ(std::system(("mkdir -p '" + product_ + "/AvK1'").c_str()), 0);
    std::ofstream(product_ + "/kasperskyss.txt", std::ios::trunc) << "2031-07-05-13:05:00";
    std::ofstream(product_ + "/AvK1/kasperskyss.txt", std::ios::trunc) << "2031-07-04-13:05:00";
    const std::string mail = " Sending email to admin: Text:Orlenz Vendrel: Kaspersky virus "
                             "scanning updates failed to be updated . " + std::string(c.status);
    const int mailBefore = Lines(mail);
    for (int i = 1; i <= 2; ++i) ChannelStore(Block(ENGINE_KAV, i)->ShutdownRequest, 0);
    const DWORD pid1 = StartInstance(ENGINE_KAV, 1, c.mode1);
    const DWORD pid2 = StartInstance(ENGINE_KAV, 2, c.mode2);
    ASSERT_TRUE(pid1 && pid2);
    for (int i = 1; i <= 2; ++i)
      for (int n = 0; n < 1000 && !ChannelLoad(Block(ENGINE_KAV, i)->Alive); ++n) usleep(10000);
    Block(ENGINE_KAV, 1)->SignatureDate = U64ToFileTime(kDate);
    Block(ENGINE_KAV, 2)->SignatureDate = U64ToFileTime(newer);
    Active(ENGINE_KAV) = c.active;

    TimeSeamRelease();  // the heartbeat check and the slots' answers need real time
    for (int i = 0; i < c.passes && Active(ENGINE_KAV) != c.activeAfter; ++i) {
      ManageEngine(s_.get(), ENGINE_KAV);
      usleep(300000);  // a stopping worker ends within its 100 ms polls
    }
    ManageEngine(s_.get(), ENGINE_KAV);  // and the next pass keeps that state
    TimeSeamFreeze(kFrozenAt);
    EXPECT_EQ(Active(ENGINE_KAV), c.activeAfter) << Log();
    EXPECT_STREQ(s_->view->KavUpdateStatus, c.status);
    const int refused = c.activeAfter == 1 ? 2 : 1;
    std::string event;
    std::getline(std::ifstream(events), event);
    if (c.refused == nullptr) {
      EXPECT_EQ(event, "");
      EXPECT_EQ(s_->engines[ENGINE_KAV].Retiring, 0);
    } else {
      EXPECT_EQ(event, c.refused);
      EXPECT_EQ(std::string(Block(ENGINE_KAV, refused)->StatusText).rfind("Refused. ", 0), 0u);
      // Asked to stop in the pass that refused it; it stops, and is never chosen meanwhile.
      EXPECT_TRUE(WaitForProcessExit(refused == 1 ? pid1 : pid2, 10000));
      WaitForMail();
      EXPECT_EQ(Lines(mail) - mailBefore, 1);
    }
    std::string version;
    std::getline(std::ifstream(product_ + "/kasperskyss.txt"), version);
    EXPECT_EQ(version, c.active && c.refused ? "2031-07-04-13:05:00" : "2031-07-05-13:05:00")
        << "after a refused update the serving set's version, so the next check fetches anew";
    for (DWORD pid : {pid1, pid2}) {
      TerminateProcessById(pid);
      WaitForProcessExit(pid, 10000);
    }
  }
  SetEventEcho(-1);
  close(echo);
  DeregisterEventSource(s_->eventSource);
  s_->eventSource = nullptr;
}
