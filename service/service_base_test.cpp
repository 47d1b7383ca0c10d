/*
 * Drives the command line parser and the control handlers directly. The handler tests turn the
 * event echo onto a pipe, send control codes through Handler(), check flags and state, then
 * compare the exact event texts. Events() ends the echo and drains the pipe, so each pipe serves
 * one call, made after the last control. WorkerService and a plain ServiceBase get the same pause,
 * continue and stop codes, which shows where the two differ.
 */
#include "service/service_base.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "service/worker_service.h"

// The state is left uninitialised, so each row also checks that the parser fills in action,
// account and password itself, even with no argument.
TEST(ServiceCommandLine, OptionTable) {
  struct Case {
    std::vector<std::string> args;
    int action;
    const char* account;
    const char* password;
    const char* why;
  };
  const Case cases[] = {
      {{}, ACTION_RUN_AS_SERVICE, "", "", "no option runs the service"},
      {{"-INSTALL"}, ACTION_INSTALL, "", "", "the word compares without case"},
      {{"/install"}, ACTION_INSTALL, "", "", "a slash leads as well as a hyphen"},
      {{"-RegServer"}, ACTION_INSTALL, "", "", "regserver installs"},
      {{"install"}, ACTION_RUN_AS_SERVICE, "", "", "without a leading character it is no option"},
      {{"-install", "svc"}, ACTION_INSTALL, "svc", "", "an account without a password"},
      {{"-install", "svc", "pw"}, ACTION_INSTALL, "svc", "pw", "account and password"},
      {{"-uninstall"}, ACTION_UNINSTALL, "", "", ""},
      {{"-Remove"}, ACTION_UNINSTALL, "", "", ""},
      {{"/UnRegServer"}, ACTION_UNINSTALL, "", "", ""},
      {{"-debug"}, ACTION_RUN_IN_FOREGROUND, "", "", ""},
      {{"-help"}, ACTION_HELP, "", "", ""},
      {{"/?"}, ACTION_HELP, "", "", ""},
      {{"-bogus"}, ACTION_RUN_AS_SERVICE, "", "", "an unknown option runs the service"},
      {{"x", "-install"}, ACTION_RUN_AS_SERVICE, "", "", "only the first argument is an option"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> storage = {"QvxSrv"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // Pointers are taken only once storage is complete, since growth of the vector would move the
    // strings and leave argv dangling.
    for (std::string& a : storage) argv.push_back(a.data());
    CommandLineState state;
    ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &state);
    EXPECT_EQ(state.action, c.action) << c.why;
    EXPECT_STREQ(state.account, c.account) << c.why;
    EXPECT_STREQ(state.password, c.password) << c.why;
    // Four elements are program, option, account and password, so only the row with "svc" and "pw"
    // gets here.
    if (storage.size() > 3) {
      EXPECT_STREQ(argv[3], "") << "the password is wiped from argv";
    }
  }
}

// The handlers, with the events they report read back from the echo.
class ServiceHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    SetEventEcho(fds_[1]);
  }
  void TearDown() override {
    SetEventEcho(-1);
    close(fds_[0]);
    close(fds_[1]);
  }
  // read() reports the end only when no write end is open, so the writer is closed before the
  // loop, which would otherwise block.
  std::string Events() {
    SetEventEcho(-1);
    close(fds_[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // TearDown closes fds_[1] again; with -1 that call fails without touching a descriptor number
    // reused since.
    fds_[1] = -1;
    return out;
  }
  int fds_[2];
};

// Codes 128, 201 and 255 must give 2000, 1000 and 500 ms. The 1000 shows only in the event text,
// because 255 replaces it before Interval() is read. Interrogate adds no event.
TEST_F(ServiceHandlerTest, UserControlsChangeTheIntervalAndShutdownOnlyReports) {
  WorkerService service;
  EXPECT_EQ(ServiceBase::Instance(), &service);
  service.Handler(128);
  EXPECT_EQ(service.Interval(), 2000u);
  service.Handler(201);
  service.Handler(255);
  EXPECT_EQ(service.Interval(), 500u);
  service.Handler(SERVICE_CONTROL_SHUTDOWN);
  service.Handler(SERVICE_CONTROL_INTERROGATE);
  EXPECT_FALSE(service.StopRequested()) << "a system shutdown does not stop the loop";
  EXPECT_EQ(service.State(), SERVICE_STOPPED);
  EXPECT_EQ(Events(),
            "Interval has been set to 2000 milliseconds.\n"
            "Interval has been set to 1000 milliseconds.\n"
            "Interval has been set to 500 milliseconds.\n"
            "\"Orlenz Vendrel\" was successfully shutdown.\n");
}

TEST_F(ServiceHandlerTest, StopPauseContinueSetThePendingStatesAndFlags) {
  WorkerService service;
  service.Handler(SERVICE_CONTROL_PAUSE);
  EXPECT_EQ(service.State(), SERVICE_PAUSE_PENDING);
  EXPECT_TRUE(service.Paused());
  service.Handler(SERVICE_CONTROL_CONTINUE);
  EXPECT_EQ(service.State(), SERVICE_CONTINUE_PENDING);
  EXPECT_FALSE(service.Paused());
  service.Handler(SERVICE_CONTROL_STOP);
  EXPECT_EQ(service.State(), SERVICE_STOP_PENDING);
  EXPECT_TRUE(service.StopRequested());
  EXPECT_EQ(Events(), "") << "the worker service reports these from its loop";

  // The frame's own handlers only report.
  close(fds_[0]);
  // Events() closed the old write end and the line above the read end, so pipe() may overwrite
  // both.
  ASSERT_EQ(pipe(fds_), 0);
  SetEventEcho(fds_[1]);
  ServiceBase frame("QvxSrv", "Orlenz Vendrel", "");
  frame.Handler(SERVICE_CONTROL_PAUSE);
  frame.Handler(SERVICE_CONTROL_CONTINUE);
  frame.Handler(SERVICE_CONTROL_STOP);
  EXPECT_FALSE(frame.StopRequested());
  EXPECT_EQ(Events(),
            "\"Orlenz Vendrel\" paused successfully.\n"
            "\"Orlenz Vendrel\" continued successfully.\n"
            "\"Orlenz Vendrel\" stopped successfully.\n");
}
