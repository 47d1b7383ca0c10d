/*
 * Checks three things: how events become text, how signals become service controls, and how a
 * service is created and deleted on disk. Tests that write to the installation use a fixture that
 * gives each of them a temporary root through VENDREL_ROOT, then read the unit file and registry
 * key back from there. The delivery test forks a real child and learns over a pipe which controls
 * its handler received. Refusals are judged by the last error as well as the result, so
 * GetLastError has to be read before another platform call can replace it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/fs/fs.h"
#include "platform/registry/registry.h"
#include "platform/service/event_log.h"
#include "platform/service/service_control.h"
#include "platform/service/service_manager.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ServiceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A local array, not a pointer to the literal, because mkdtemp writes the chosen name over the
    // X's.
    char tmpl[] = "/tmp/vendrel-svcplat-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Both variables have to be set before the test opens the service manager: ServiceUnitPath
    // resolves below the root, and a created unit carries both values.
    setenv("VENDREL_ROOT", root_.c_str(), 1);
    setenv("VENDREL_NAMESPACE", "svcplat-", 1);
  }
  // The variables still name the removed root afterwards, until the next SetUp overwrites them.
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
  std::string root_;
};

// The expectations below repeat these texts letter for letter, so any change of wording has to be
// made in both places.
const EventMessage kMessages[] = {
    {0x40000001, "\"%1\" started successfully.\r\n"},
    {0xC000000C, "Failer to Start %1. Error occured while opening comunication channel: %2.\r\n"},
};

}  // namespace

TEST(EventLog, MessagesAreFormattedFromTheTableAndEchoed) {
  SetEventMessageTable(kMessages, 2);
  const char* two[] = {"Orlenz Vendrel", "ACCESS DENIED"};
  // The count of 1 hides the second string of the array; this message uses %1 alone.
  EXPECT_EQ(FormatEventMessage(0x40000001, 1, two), "\"Orlenz Vendrel\" started successfully.\r\n");
  EXPECT_EQ(FormatEventMessage(0xC000000C, 2, two),
            "Failer to Start Orlenz Vendrel. Error occured while opening comunication channel: "
            "ACCESS DENIED.\r\n");
  // A missing string leaves its place empty; an unknown id still says what happened.
  EXPECT_EQ(FormatEventMessage(0xC000000C, 1, two),
            "Failer to Start Orlenz Vendrel. Error occured while opening comunication channel: .\r\n");
  // With no table entry, the text is built from the id as eight hex digits and the strings joined
  // by commas.
  EXPECT_EQ(FormatEventMessage(0x1234, 2, two), "Event 0x00001234: Orlenz Vendrel, ACCESS DENIED");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SetEventEcho(fds[1]);
  HANDLE source = RegisterEventSource(nullptr, "Orlenz Vendrel");
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(ReportEvent(source, EVENTLOG_INFORMATION_TYPE, 0, 0x40000001, nullptr, 1, 0, two,
                          nullptr));
  // The echo is switched off before its descriptor is closed, so that no later event is written to
  // a closed or reused number.
  SetEventEcho(-1);
  EXPECT_TRUE(DeregisterEventSource(source));
  // With the last write end closed, the read below returns 0 if nothing was echoed, instead of
  // blocking forever.
  close(fds[1]);
  char buf[256] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  ASSERT_GT(n, 0);
  // The echoed line ends in a bare "\n", while the formatted text ends in "\r\n".
  EXPECT_STREQ(buf, "\"Orlenz Vendrel\" started successfully.\n");
  EXPECT_EQ(RegisterEventSource("otherhost", "x"), nullptr);
}

TEST(ServiceControl, SignalMapping) {
  // "queued" says that the signal arrived with a value attached, which is then given in "value".
  struct Case {
    int signo;
    bool queued;
    int value;
    DWORD control;
  };
  // Real-time signals count up from 128, so SIGRTMIN + 5 gives 133. A queued value replaces that
  // count when it is a user code: 201 is taken as it is, but 7 is not one and the result falls
  // back to 128. A signal with no meaning here, such as SIGCHLD, gives 0.
  const Case cases[] = {
      {SIGTERM, false, 0, SERVICE_CONTROL_STOP},   {SIGINT, false, 0, SERVICE_CONTROL_STOP},
      {SIGUSR1, false, 0, SERVICE_CONTROL_PAUSE},  {SIGUSR2, false, 0, SERVICE_CONTROL_CONTINUE},
      {SIGHUP, false, 0, SERVICE_CONTROL_INTERROGATE}, {SIGPWR, false, 0, SERVICE_CONTROL_SHUTDOWN},
      {SIGRTMIN, false, 0, 128},                   {SIGRTMIN + 5, false, 0, 133},
      {SIGRTMIN, true, 201, 201},                  {SIGRTMIN, true, 7, 128},
      {SIGCHLD, false, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ControlFromSignal(c.signo, c.queued, c.value), c.control) << c.signo << " " << c.value;
  // The target is this very process, which certainly exists, so the refusal can only come from the
  // code 7.
  EXPECT_FALSE(SendServiceControl(getpid(), 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A real process serves its control signals on the dispatcher thread: every code sent
// arrives at its handler, user codes included.
static int g_report = -1;
// A handler receives nothing but the control code, so the pipe end comes from g_report, which the
// child sets before registering. A write this small reaches the pipe in one piece, so each read in
// the parent gets one whole code.
static void ReportControl(DWORD control) {
  ssize_t ignored = write(g_report, &control, sizeof control);
  (void)ignored;
}

TEST(ServiceControl, ControlsReachTheHandlerOfAnotherProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, or is killed, and never returns into the test runner, which
  // would otherwise run the remaining tests a second time.
  if (child == 0) {
    close(fds[0]);
    g_report = fds[1];
    if (!StartForegroundControlDispatcher()) _exit(2);
    if (!RegisterServiceCtrlHandler("QvxSrv", ReportControl)) _exit(3);
    DWORD ready = 0;
    // Code 0 is sent by hand as a ready mark. The parent waits for it, since a signal such as
    // SIGUSR1 arriving before the dispatcher is in place would end the child.
    ReportControl(ready);
    for (;;) pause();
  }
  // The parent gives up its write end so that a child that dies shows up as a read of 0 bytes, not
  // as a hang.
  close(fds[1]);
  DWORD got = 99;
  ASSERT_EQ(read(fds[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
  ASSERT_EQ(got, 0u);
  // Each control is read back before the next is sent, because ordinary signals of the same kind
  // do not queue. STOP merely calls the handler, so the child is still alive afterwards and has to
  // be killed.
  for (DWORD control : {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE, SERVICE_CONTROL_INTERROGATE,
                        SERVICE_CONTROL_SHUTDOWN, 128u, 201u, 255u, SERVICE_CONTROL_STOP}) {
    ASSERT_TRUE(SendServiceControl(static_cast<DWORD>(child), control));
    ASSERT_EQ(read(fds[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(got, control);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(fds[0]);
}

TEST(ServiceControl, DispatcherRefusesAProcessNotStartedBySystemd) {
  // The service main fails the test if it is ever called: the dispatcher has to refuse before
  // running any table entry. The null pair ends the table.
  SERVICE_TABLE_ENTRY table[] = {{"QvxSrv", [](DWORD, char**) { FAIL(); }}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcher(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST_F(ServiceRootTest, CreateWritesUnitAndKeyDeleteRemovesThem) {
  SC_HANDLE scm = OpenSCManager(nullptr, SERVICES_ACTIVE_DATABASE, SC_MANAGER_CREATE_SERVICE);
  ASSERT_NE(scm, nullptr);
  const std::string unitPath = root_ + "/etc/systemd/system/QvxSrv.service";
  EXPECT_EQ(ServiceUnitPath("QvxSrv"), unitPath);
  // The account ".\nobody" names a local user, and the prefix is gone in the unit's User line. The
  // machine running the test therefore needs a user called nobody.
  SC_HANDLE svc = CreateService(scm, "QvxSrv", "Orlenz Vendrel", 0, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, "/opt/my vendrel/QvxSrv",
                                nullptr, nullptr, nullptr, ".\\nobody", "Secret-Pass1");
  ASSERT_NE(svc, nullptr);
  CloseServiceHandle(svc);
  std::string unit = ReadAll(unitPath);
  // The path contains a space, and without the quotes systemd would split it into a program and an
  // argument. The registry value checked below holds the same path unquoted.
  EXPECT_NE(unit.find("ExecStart=\"/opt/my vendrel/QvxSrv\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("User=nobody\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=\"VENDREL_ROOT=" + root_ + "\"\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=\"VENDREL_NAMESPACE=svcplat-\"\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos) << "error control ignore too";
  EXPECT_TRUE(FsExists((root_ + "/etc/systemd/system/multi-user.target.wants/QvxSrv.service").c_str()));
  char image[256] = {};
  EXPECT_TRUE(RegReadString("SYSTEM\\CurrentControlSet\\Services\\QvxSrv", "ImagePath", image,
                            sizeof image));
  EXPECT_STREQ(image, "/opt/my vendrel/QvxSrv");
  DWORD start = 0;
  EXPECT_TRUE(RegReadDword("SYSTEM\\CurrentControlSet\\Services\\QvxSrv", "Start", &start));
  EXPECT_EQ(start, SERVICE_AUTO_START);
  // The password is never written anywhere below the root.
  EXPECT_NE(std::system(("grep -rq Secret-Pass1 '" + root_ + "'").c_str()), 0);

  // A second creation fails and keeps the first unit.
  EXPECT_EQ(CreateService(scm, "QvxSrv", "Orlenz Vendrel", 0, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, "/other/QvxSrv", nullptr,
                          nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
  // The second call gave another path and no account, so an overwritten unit would differ from the
  // text kept here.
  EXPECT_EQ(ReadAll(unitPath), unit);

  // Opening succeeds with the query right alone; the missing delete right shows only when
  // DeleteService checks the handle.
  SC_HANDLE open = OpenService(scm, "QvxSrv", SERVICE_QUERY_STATUS);
  ASSERT_NE(open, nullptr);
  EXPECT_FALSE(DeleteService(open));  // no delete right
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(open);
  open = OpenService(scm, "QvxSrv", SERVICE_DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(DeleteService(open));
  CloseServiceHandle(open);
  EXPECT_FALSE(FsExists(unitPath.c_str()));
  EXPECT_FALSE(FsExists((root_ + "/etc/systemd/system/multi-user.target.wants/QvxSrv.service").c_str()));
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvxSrv", 0,
                         KEY_READ, &key), 0);
  EXPECT_EQ(OpenService(scm, "QvxSrv", SERVICE_DELETE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  CloseServiceHandle(scm);
}

TEST_F(ServiceRootTest, RootUnitAndRefusedInput) {
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  ASSERT_NE(scm, nullptr);
  auto create = [&](const char* name, const char* path, const char* account) {
    return CreateService(scm, name, "Orlenz Vendrel", 0, SERVICE_WIN32_OWN_PROCESS,
                         SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, path, nullptr, nullptr,
                         nullptr, account, nullptr);
  };
  struct Case {
    const char* name;
    const char* path;
    const char* account;
    DWORD error;
    const char* why;
  };
  // Line breaks are the main danger here: written into the unit as they stand, they would start a
  // new directive or section. Each row differs from an acceptable call in one argument, so the
  // expected error points to that argument.
  const Case refused[] = {
      {"QvxSrv", "/x/QvxSrv", "no-such-user-here", ERROR_INVALID_SERVICE_ACCOUNT, "unknown account"},
      {"QvxSrv", "/x/QvxSrv", "nobody\nExecStartPre=/bin/evil", ERROR_INVALID_SERVICE_ACCOUNT,
       "an account cannot add unit lines"},
      {"QvxSrv", "/x/QvxSrv\n[Service]", nullptr, ERROR_INVALID_PARAMETER, "nor can the path"},
      {"QvxSrv", "relative/QvxSrv", nullptr, ERROR_INVALID_PARAMETER, "a relative path"},
      {"../QvxSrv", "/x/QvxSrv", nullptr, ERROR_INVALID_NAME, "a name outside the unit folder"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(create(c.name, c.path, c.account), nullptr) << c.why;
    EXPECT_EQ(GetLastError(), c.error) << c.why;
  }
  // No refused call may leave a unit behind; a leftover one would also make the creation below
  // fail with ERROR_SERVICE_EXISTS.
  EXPECT_FALSE(FsExists(ServiceUnitPath("QvxSrv").c_str()));

  SC_HANDLE svc = create("QvxSrv", "/x/Qvx%Srv", "LocalSystem");
  ASSERT_NE(svc, nullptr);
  CloseServiceHandle(svc);
  std::string unit = ReadAll(ServiceUnitPath("QvxSrv"));
  EXPECT_EQ(unit.find("User="), std::string::npos) << "LocalSystem runs as root";
  // A percent sign starts a specifier in a unit file, so "%S" in "/x/Qvx%Srv" would be expanded by
  // systemd. Doubled, it stands for itself.
  EXPECT_NE(unit.find("ExecStart=\"/x/Qvx%%Srv\""), std::string::npos) << "no specifier expansion";
  // A demand-start service gets its unit but no link in the wants folder, unlike the automatic one
  // in the test above.
  EXPECT_FALSE(FsExists((root_ + "/etc/systemd/system/multi-user.target.wants/QvxSrv.service").c_str()));
  CloseServiceHandle(scm);
  EXPECT_EQ(OpenSCManager("remote", nullptr, SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(OpenSCManager(nullptr, "Other", SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
}
