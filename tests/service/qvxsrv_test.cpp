// QvxSrv as a program in a temporary installation: run in the foreground with its workers
// (the real Kaspersky worker when it is built), controlled by signals; and -install /
// -uninstall of its unit and registry keys.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/channel_sequences.h"
#include "common/scan_slot_client.h"
#include "common/worker_status.h"
#include "platform/base/text.h"
#include "platform/kobj/kobj.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/service/service_control.h"
#include "service/service_test_root.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (real time, generous bound) until the condition holds.
bool WaitFor(const std::function<bool()>& condition, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (condition()) return true;
    usleep(50000);
  }
  return condition();
}

int Shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class QvxSrvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnterServiceTestRoot("/tmp/vendrel-qvxsrv-XXXXXX", "vq" + std::to_string(getpid()) + "-",
                         &root_);
    if (HasFatalFailure()) return;
    product_ = root_ + "/opt/vendrel";
    // The workers are found in the service's own folder: copies, not links, since a link
    // resolves to the build folder.
    ASSERT_EQ(Shell("mkdir -p '" + product_ + "/debuglogs' && cp " VENDREL_BIN_DIR "/QvxSrv '" +
                  product_ + "/'"),
              0);
    // The test files an instance must find before it becomes active, as installed.
    ASSERT_EQ(Shell("cp -R " VENDREL_SOURCE_DIR "/dist/canary '" + product_ + "/'"), 0);
  }

  void TearDown() override {
    if (service_) {
      TerminateProcessById(service_);
      WaitForProcessExit(service_, 10000);
    }
    for (DWORD pid : started_) TerminateProcessById(pid);
    if (view_) {
      for (ChannelEngine engine : {ENGINE_BD, ENGINE_KAV})
        for (int i = 1; i <= 2; ++i)
          if (DWORD pid = EngineBlock(view_, engine, i)->Pid) TerminateProcessById(pid);
      CloseWorkerChannel(&channel_);
    }
    Shell("rm -rf '" + root_ + "'");
  }

  // The Kaspersky instances: the real worker with its engine and signatures, or the test
  // worker in its place.
  void LayOutKasperskyWorkers() {
#ifdef VENDREL_REAL_KAV_WORKER
    ASSERT_EQ(Shell("cp " VENDREL_BIN_DIR "/QvxAvKScan '" + product_ + "/'"), 0);
    for (const char* folder : {"AvK1", "AvK2"}) {
      std::string dir = product_ + "/" + folder;
      ASSERT_EQ(Shell("mkdir -p '" + dir + "' && cp " VENDREL_BIN_DIR "/kavssdi.so " VENDREL_SOURCE_DIR
                    "/dist/signatures/kaspersky/vendrel.* " VENDREL_SOURCE_DIR
                    "/dist/signatures/kaspersky/kasperskyss.txt '" + dir + "/'"),
                0);
    }
#else
    ASSERT_EQ(Shell("cp " VENDREL_BIN_DIR "/vendrel_test_worker '" + product_ + "/QvxAvKScan'"), 0);
#endif
  }

  // Starts "QvxSrv -debug" with its events (standard error) into the events file, and opens
  // the channel once the service has made it (a later service finds it open).
  void StartService(const std::string& events = "events.txt") {
    events_ = events;
    std::string line = "/bin/sh -c \"exec '" + product_ + "/QvxSrv' -debug 2> '" + root_ + "/" +
                       events + "'\"";
    ASSERT_EQ(StartProcess(line.c_str(), product_.c_str(), &service_), 0u);
    ASSERT_TRUE(WaitFor([&] { return Events().find("started successfully") != std::string::npos; },
                        60))
        << Events() << ReadAll(product_ + "/debuglogs/VedraSrvLog.txt");
    if (view_) return;
    ASSERT_EQ(OpenWorkerChannel(&channel_, nullptr), 0);
    view_ = channel_.view;
  }

  // Both Kaspersky workers serve and instance 1 is active.
  void ServeWithBothKasperskyWorkers() {
    ASSERT_NO_FATAL_FAILURE(LayOutKasperskyWorkers());
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_TRUE(WaitFor([&] { return ChannelLoad(view_->ActiveKavInstance) == 1; }, 120))
        << ReadAll(product_ + "/debuglogs/VedraSrvLog.txt");
    ASSERT_TRUE(WaitFor([&] { return ChannelLoad(Kav(2)->Alive) != 0; }, 60));
  }

  // The service killed outright: it can neither ask its workers to stop nor clear its name.
  void KillService() {
    ASSERT_TRUE(TerminateProcessById(service_));
    ASSERT_TRUE(WaitForProcessExit(service_, 10000));
    service_ = 0;
  }

  // A scan through a slot of an instance, as the filter posts it; the answer text.
  std::string Scan(int instance, const std::string& name, const std::string& bytes) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    ScanSlotClient client = {};
    std::string answer = "no slot";
    if (ScanSlotClientOpen(&client, view_, instance, ENGINE_KAV) &&
        ScanSlotPost(&client, 3, path.c_str()))
      answer = ScanSlotWait(&client, 3, 60000) ? ScanSlotResultText(&client, 3) : "no answer";
    ScanSlotClientClose(&client);
    return answer;
  }

  std::string Events() { return ReadAll(root_ + "/" + events_); }
  bool Logged(const std::string& text) {
    return ReadAll(product_ + "/debuglogs/VedraSrvLog.txt").find("\"" + text + "\"\r\n") !=
           std::string::npos;
  }
  EngineStatus* Kav(int i) { return EngineBlock(view_, ENGINE_KAV, i); }

  std::string root_;
  std::string product_;
  std::string events_ = "events.txt";
  DWORD service_ = 0;
  std::vector<DWORD> started_;
  WorkerChannel channel_ = {};
  ControlChannel* view_ = nullptr;
};

}  // namespace

// Start-up kills a leftover worker that would never stop, both Kaspersky instances come
// alive and instance 1 becomes active; requests are answered, a command posted while
// paused waits for continue, and the stop sequence asks every worker to stop.
TEST_F(QvxSrvTest, ForegroundRunWithWorkers) {
  ASSERT_NO_FATAL_FAILURE(LayOutKasperskyWorkers());
  // A leftover BitDefender worker from an earlier run; its file is gone since, so the
  // service's own BitDefender starts fail.
  ASSERT_EQ(Shell("cp /bin/sleep '" + product_ + "/QvxAvScan'"), 0);
  DWORD leftover = 0;
  ASSERT_EQ(StartProcess(("\"" + product_ + "/QvxAvScan\" 600").c_str(), nullptr, &leftover), 0u);
  started_.push_back(leftover);
  ASSERT_TRUE(WaitFor([&] {
    char image[1024];
    return GetProcessImagePath(leftover, image, sizeof image) &&
           std::string(image).find("/QvxAvScan") != std::string::npos;
  }, 10));
  ASSERT_EQ(Shell("rm '" + product_ + "/QvxAvScan'"), 0);

  ASSERT_NO_FATAL_FAILURE(StartService());
  EXPECT_TRUE(WaitForProcessExit(leftover, 10000));
  EXPECT_TRUE(Logged("AvEngine is running killing..."));
  EXPECT_TRUE(Logged("Scanner1 process creation returned:2 run:\"" + product_ +
                     "/QvxAvScan\" Av1 localpath:" + product_));
  EXPECT_TRUE(Logged("KScanner2 process creation returned:0 run:\"" + product_ +
                     "/QvxAvKScan\" Av2 localpath:" + product_));
  EXPECT_STREQ(view_->ProductFolder, product_.c_str());

  ASSERT_TRUE(WaitFor([&] { return ChannelLoad(view_->ActiveKavInstance) == 1; }, 120))
      << ReadAll(product_ + "/debuglogs/VedraSrvLog.txt");
  EXPECT_NE(ChannelLoad(Kav(1)->Alive), 0);
  EXPECT_NE(ChannelLoad(Kav(2)->Alive), 0);
  EXPECT_EQ(ChannelLoad(view_->ActiveBdInstance), 0);
  const DWORD kav1 = ChannelLoad(Kav(1)->Pid), kav2 = ChannelLoad(Kav(2)->Pid);
  EXPECT_TRUE(IsProcessRunning(kav1) && IsProcessRunning(kav2));

  // A rating request without "SiteJudge.js" gets the script error of the missing function.
  char name[OBJECT_NAME_WIDTH];
  HANDLE rating = OpenEvent(EVENT_ALL_ACCESS, FALSE, RatingEventName(name, 3));
  ASSERT_NE(rating, nullptr);
  RatingSlot slot = RatingSlotOf(view_, 3);
  CopyText(slot.Request, RATING_REQUEST_WIDTH, "www.example.invalid");
  CopyText(slot.Result, RATING_RESULT_WIDTH, "0");
  ASSERT_TRUE(SetEvent(rating));
  EXPECT_TRUE(WaitFor([&] {
    return std::string(slot.Result) ==
           "4 0x800a1391 Line:0.ReferenceError: identifier 'SiteJudge' undefined";
  }, 30))
      << slot.Result;
  CloseHandle(rating);

  // Any code but 2 goes to the destination-set script; the unsafe-sites request is off.
  ServiceCommand& cmd = view_->Command;
  cmd.CommandCode = 7;
  CopyText(cmd.CommandText, "www.example.invalid Adult");
  ChannelStore(cmd.CommandState, EXCHANGE_POSTED);
  CopyText(view_->UnsafeDbUpdateText, "");
  ChannelStore(view_->UnsafeDbUpdateState, EXCHANGE_POSTED);
  ASSERT_TRUE(WaitFor([&] { return ChannelLoad(cmd.CommandState) == EXCHANGE_DONE; }, 60));
  // No "zivadiextension.vbs" in this installation.
  EXPECT_STREQ(cmd.CommandText, "failed to open script.\r\n");
  ASSERT_TRUE(WaitFor([&] { return ChannelLoad(view_->UnsafeDbUpdateState) == EXCHANGE_DONE; }, 60));
  EXPECT_STREQ(view_->UnsafeDbUpdateText, "Error: This function is turned off");

  // Paused: a posted command waits until the service continues.
  ASSERT_TRUE(SendServiceControl(service_, SERVICE_CONTROL_PAUSE));
  ASSERT_TRUE(WaitFor([&] { return Events().find("\"Orlenz Vendrel\" paused successfully.\n") !=
                                   std::string::npos; }, 60));
  cmd.CommandCode = 2;
  CopyText(cmd.CommandText, "Text for the administrator");
  ChannelStore(cmd.CommandState, EXCHANGE_POSTED);
  sleep(3);
  EXPECT_EQ(ChannelLoad(cmd.CommandState), EXCHANGE_POSTED);
  ASSERT_TRUE(SendServiceControl(service_, SERVICE_CONTROL_CONTINUE));
  ASSERT_TRUE(WaitFor([&] { return ChannelLoad(cmd.CommandState) == EXCHANGE_DONE; }, 60));
  EXPECT_STREQ(cmd.CommandText, "Text for the administrator");
  EXPECT_TRUE(Logged("Command:2 Text for the administrator"));
  EXPECT_NE(Events().find("\"Orlenz Vendrel\" continued successfully.\n"), std::string::npos);

  ASSERT_TRUE(SendServiceControl(service_, 128));
  EXPECT_TRUE(WaitFor([&] { return Events().find("Interval has been set to 2000 milliseconds.\n") !=
                                   std::string::npos; }, 30));

  // Stop: every worker is asked to stop, the Kaspersky workers are waited for.
  ASSERT_TRUE(SendServiceControl(service_, SERVICE_CONTROL_STOP));
  ASSERT_TRUE(WaitForProcessExit(service_, 90000));
  service_ = 0;
  for (ChannelEngine engine : {ENGINE_BD, ENGINE_KAV})
    for (int i = 1; i <= 2; ++i)
      EXPECT_EQ(ChannelLoad(EngineBlock(view_, engine, i)->ShutdownRequest), 1);
  EXPECT_EQ(ChannelLoad(view_->ActiveKavInstance), 0);
  EXPECT_TRUE(WaitForProcessExit(kav1, 20000));
  EXPECT_TRUE(WaitForProcessExit(kav2, 20000));
  EXPECT_EQ(ChannelLoad(Kav(1)->Alive), 0);
  EXPECT_TRUE(Logged("Service shuting down event."));
  EXPECT_NE(Events().find("\"Orlenz Vendrel\" stopped successfully.\n"), std::string::npos);
}

// Both instances run the same set: instance 1 serves, instance 2 is retired and exits.
TEST_F(QvxSrvTest, SecondInstanceIsRetiredAndExits) {
  ASSERT_NO_FATAL_FAILURE(LayOutKasperskyWorkers());
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(WaitFor([&] { return ChannelLoad(view_->ActiveKavInstance) == 1; }, 120));
  ASSERT_TRUE(WaitFor([&] { return ChannelLoad(Kav(2)->Alive) != 0; }, 60));
  const DWORD kav2 = ChannelLoad(Kav(2)->Pid);
  // Held 41 passes, then 42 more before the stop request: about a minute and a half.
  ASSERT_TRUE(WaitFor([&] { return Logged("Shutdown process for Kengine:2 finished."); }, 280))
      << ReadAll(product_ + "/debuglogs/VedraSrvLog.txt");
  EXPECT_TRUE(Logged("Started countdown for AvK Engine :2 to shutdown"));
  EXPECT_TRUE(Logged("Shutdown for retired Kengine:2 issued"));
  EXPECT_TRUE(WaitForProcessExit(kav2, 20000));
  EXPECT_EQ(ChannelLoad(Kav(2)->Alive), 0);
  EXPECT_EQ(ChannelLoad(view_->ActiveKavInstance), 1);
  EXPECT_NE(ChannelLoad(Kav(1)->Alive), 0);
}

#ifdef VENDREL_REAL_KAV_WORKER
constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// A service killed outright cannot ask its workers to stop: with no service after it, they end
// by themselves, as if asked (Alive back to 0).
TEST_F(QvxSrvTest, WorkersEndWhenTheirServiceIsKilledAndNoneFollows) {
  ASSERT_NO_FATAL_FAILURE(ServeWithBothKasperskyWorkers());
  const DWORD kav1 = ChannelLoad(Kav(1)->Pid), kav2 = ChannelLoad(Kav(2)->Pid);
  ASSERT_NO_FATAL_FAILURE(KillService());
  EXPECT_TRUE(WaitForProcessExit(kav1, 60000));
  EXPECT_TRUE(WaitForProcessExit(kav2, 60000));
  EXPECT_EQ(ChannelLoad(Kav(1)->Alive), 0);
  EXPECT_EQ(ChannelLoad(Kav(2)->Alive), 0);
}

// A service started at once after a killed one takes over the workers that still serve: the
// same processes, the same active instance all along, scans answered; a worker whose heartbeat
// stands still is ended and its instance started afresh.
TEST_F(QvxSrvTest, NewServiceTakesOverTheWorkersThatStillServe) {
  ASSERT_NO_FATAL_FAILURE(ServeWithBothKasperskyWorkers());
  const DWORD kav1 = ChannelLoad(Kav(1)->Pid), kav2 = ChannelLoad(Kav(2)->Pid);
  // Instance 2 hangs: its process is there, its heartbeat does not move.
  ASSERT_EQ(kill(static_cast<pid_t>(kav2), SIGSTOP), 0);

  std::atomic<bool> watching{true}, leftActive{false};
  std::thread watch([&] {
    for (; watching; usleep(2000))
      if (ChannelLoad(view_->ActiveKavInstance) != 1) leftActive = true;
  });
  ASSERT_NO_FATAL_FAILURE(KillService());
  ASSERT_NO_FATAL_FAILURE(StartService("events2.txt"));
  EXPECT_TRUE(Logged("KScanner1 process PID:" + std::to_string(kav1) +
                     " still serves; taken over."));
  EXPECT_TRUE(Logged("AvKEngine is running killing...")) << "the hanging one";
  EXPECT_TRUE(WaitForProcessExit(kav2, 10000));
  ASSERT_TRUE(WaitFor([&] {
    return ChannelLoad(Kav(2)->Alive) != 0 && ChannelLoad(Kav(2)->Pid) != kav2;
  }, 60)) << "instance 2 started afresh";

  // Past the time a worker without a service waits for a new one.
  sleep(2 * WORKER_ORPHAN_GRACE_MS / 1000);
  EXPECT_EQ(Scan(1, "eicar.com", kEicar), "7 Infected:Eicar-Test-Signature.UNOFFICIAL");
  EXPECT_EQ(Scan(1, "clean.txt", "nothing to see\n"), "255 Clean. OK.");
  watching = false;
  watch.join();
  EXPECT_FALSE(leftActive) << "scanning never left instance 1";
  EXPECT_EQ(ChannelLoad(Kav(1)->Pid), kav1);
  EXPECT_TRUE(IsProcessRunning(kav1));
  EXPECT_EQ(ChannelLoad(view_->KavStartGrace), 0) << "the filter is never told it initializes";
}
#endif

// Log rotation: the logs are renamed, then one SIGHUP to the service reopens its own and, passed
// on, each worker's by name; the renamed files keep what was written before.
TEST_F(QvxSrvTest, SighupReopensTheLogsOfTheServiceAndItsWorkers) {
  ASSERT_NO_FATAL_FAILURE(LayOutKasperskyWorkers());
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(WaitFor([&] { return ChannelLoad(Kav(1)->Alive) && ChannelLoad(Kav(2)->Alive); }, 120));
  const std::string logs = product_ + "/debuglogs/";
  std::vector<std::string> names = {"VedraSrvLog.txt"};
#ifdef VENDREL_REAL_KAV_WORKER
  names.insert(names.end(), {"Av1KScan.txt", "Av2KScan.txt"});
#endif
  for (const std::string& name : names)
    ASSERT_EQ(rename((logs + name).c_str(), (logs + name + ".1").c_str()), 0) << name;
  ASSERT_TRUE(SendLogReopenRequest(service_));
  for (const std::string& name : names) {
    EXPECT_TRUE(WaitFor([&] { return ReadAll(logs + name).find("\"Log file reopened.\"") != std::string::npos; }, 30))
        << name;
    const std::string old = ReadAll(logs + name + ".1");
    EXPECT_NE(old.find("\"Started"), std::string::npos) << name;
    EXPECT_EQ(old.find("Log file reopened."), std::string::npos) << name;
  }
  EXPECT_TRUE(IsProcessRunning(service_));
  EXPECT_TRUE(IsProcessRunning(ChannelLoad(Kav(1)->Pid)) && IsProcessRunning(ChannelLoad(Kav(2)->Pid)));
}

// Without the channel the service does not run: the error event names the reason and the
// process ends.
TEST_F(QvxSrvTest, StartFailsWithoutTheChannel) {
  // Another kind of object holds the section's name, so it can be neither opened nor made.
  HANDLE squatter = CreateEvent(nullptr, TRUE, FALSE, CHANNEL_SECTION_NAME);
  ASSERT_NE(squatter, nullptr);
  const std::string out = root_ + "/out.txt";
  EXPECT_EQ(Shell("'" + product_ + "/QvxSrv' -debug > '" + out + "' 2>&1"), 0);
  EXPECT_EQ(ReadAll(out),
            "Failer to Start Orlenz Vendrel. Error occured while opening comunication channel: "
            "ACCESS DENIED. Check Security credentials of this service.\n");
  EXPECT_FALSE(Logged("KScanner1 process creation returned:0 run:\"" + product_ +
                      "/QvxAvKScan\" Av1 localpath:" + product_))
      << "no worker is started";
  CloseHandle(squatter);
}

// -install writes the unit and the keys, a second -install fails without an event,
// -uninstall removes them; the password is never written.
TEST_F(QvxSrvTest, InstallAndUninstall) {
  const std::string qvx = "'" + product_ + "/QvxSrv'";
  const std::string unit = root_ + "/etc/systemd/system/QvxSrv.service";
  const std::string out = root_ + "/out.txt";
  auto run = [&](const std::string& args) { return Shell(qvx + " " + args + " > '" + out + "' 2>&1"); };
  const char* services = "SYSTEM\\CurrentControlSet\\Services\\QvxSrv";
  const char* source = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Orlenz Vendrel";

  EXPECT_EQ(run("-install"), 0);
  EXPECT_EQ(ReadAll(out), "\"Orlenz Vendrel\" was successfully installed.\n");
  std::string text = ReadAll(unit);
  EXPECT_NE(text.find("ExecStart=\"" + product_ + "/QvxSrv\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("User="), std::string::npos) << "no account: root";
  char value[512] = {};
  EXPECT_TRUE(RegReadString(services, "Description", value, sizeof value));
  EXPECT_STREQ(value, "Worker service for Orlenz Vendrel ISA plug-in");
  EXPECT_TRUE(RegReadString(source, "EventMessageFile", value, sizeof value));
  EXPECT_EQ(value, product_ + "/QvxSrv");
  DWORD types = 0;
  EXPECT_TRUE(RegReadDword(source, "TypesSupported", &types));
  EXPECT_EQ(types, 7u);

  EXPECT_EQ(run("/RegServer"), 1);
  EXPECT_EQ(ReadAll(out), "") << "installing twice fails without an event";
  EXPECT_EQ(ReadAll(unit), text);

  EXPECT_EQ(run("-uninstall"), 0);
  EXPECT_EQ(ReadAll(out), "\"Orlenz Vendrel\" was successfully uninstalled.\n");
  EXPECT_FALSE(std::ifstream(unit).good());
  EXPECT_FALSE(RegReadString(services, "Description", value, sizeof value));
  EXPECT_FALSE(RegReadString(source, "EventMessageFile", value, sizeof value));
  EXPECT_EQ(run("-uninstall"), 1);
  EXPECT_EQ(ReadAll(out), "Failed to open the service, ErrorCode:1060.\n");

  // An account must hold the right to log on as a service first.
  EXPECT_EQ(run("-install nobody Pw-4711-secret"), 1);
  EXPECT_NE(ReadAll(out).find("The account nobody does not hold the right to log on as a service; "
                              "grant it with \"GrantLogonRight nobody\""),
            std::string::npos)
      << ReadAll(out);
  EXPECT_FALSE(std::ifstream(unit).good());
  ASSERT_EQ(Shell("'" VENDREL_BIN_DIR "/GrantLogonRight' nobody > /dev/null"), 0);
  // An account with a password runs the unit as that user; the password goes nowhere.
  EXPECT_EQ(run("-INSTALL nobody Pw-4711-secret"), 0);
  EXPECT_NE(ReadAll(unit).find("User=nobody\n"), std::string::npos);
  EXPECT_NE(ReadAll(out).find("password is not needed"), std::string::npos);
  EXPECT_NE(Shell("grep -rq Pw-4711-secret '" + root_ + "'"), 0);
  EXPECT_EQ(run("-remove"), 0);
  // An account without a password installs as root.
  EXPECT_EQ(run("-install nobody"), 0);
  EXPECT_EQ(ReadAll(unit).find("User="), std::string::npos);
  EXPECT_EQ(run("-UnRegServer"), 0);

  EXPECT_EQ(run("-help"), 0);
  EXPECT_EQ(ReadAll(out),
            "RED Edivade supporting service\nUsage: QvxSrv [-install -RegServer -uninstall "
            "-UnRegServer -help]\n");
  // Without an option it would run under systemd; started from here it ends silently.
  EXPECT_EQ(run("install"), 0);
  EXPECT_EQ(ReadAll(out), "");
  EXPECT_FALSE(std::ifstream(unit).good());
}
