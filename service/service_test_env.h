// Test fixture of the service: a temporary machine root with a product folder whose
// workers are copies of the test worker and whose canary/ is the shipped one, a kernel-object
// namespace of the test's own, the channel created by the service's own sequence, and the
// service log switched on.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/time/systime.h"
#include "service/engine_manager.h"
#include "service/notification.h"
#include "service/service_state.h"
#include "service/service_test_root.h"

class ServiceEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    EnterServiceTestRoot("/tmp/vendrel-service-XXXXXX",
                         "vs" + std::to_string(getpid()) + "x" + std::to_string(++counter) + "-",
                         &root_);
    if (HasFatalFailure()) return;

    product_ = root_ + "/opt/vendrel";
    ASSERT_EQ(std::system(("mkdir -p '" + product_ + "/debuglogs'").c_str()), 0);
    // The test files every instance must find before scanning switches to it, as installed.
    ASSERT_EQ(std::system(("cp -R " VENDREL_SOURCE_DIR "/dist/canary '" + product_ + "/'").c_str()),
              0);
    for (const char* name : {"QvxAvScan", "QvxAvKScan"})
      ASSERT_EQ(std::system(("cp " VENDREL_BIN_DIR "/vendrel_test_worker '" + product_ + "/" +
                             name + "'").c_str()),
                0);

    s_ = std::make_unique<ServiceState>();
    CopyText(s_->productFolder, product_.c_str());
    CsvLogFolder(s_->logFolder, s_->productFolder);
    s_->logging = true;
    ASSERT_TRUE(CsvLogOpen(&s_->log, CSVLOG_SERVICE, s_->logFolder, nullptr, "Started"));
    SECURITY_ATTRIBUTES sa;
    char reason[CHANNEL_REASON_WIDTH];
    ASSERT_TRUE(BuildServiceDescriptor(&sa, reason)) << reason;
    ASSERT_TRUE(OpenServiceChannel(&s_->channel, &sa, s_->productFolder, nullptr,
                                   [](void*, int, HANDLE) { return true; }, nullptr, reason))
        << reason;
    LocalFree(sa.lpSecurityDescriptor);
    s_->view = s_->channel.view;
  }

  void TearDown() override {
    WaitForMail();
    TimeSeamRelease();
    for (DWORD pid : started_) TerminateProcessById(pid);
    for (DWORD pid : started_) WaitForProcessExit(pid, 5000);
    CloseServiceChannel(&s_->channel);
    CsvLogClose(&s_->log);
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  // Until every e-mail thread has ended (they log through the state; bounded, real time).
  static void WaitForMail() {
    for (int i = 0; i < 3000 && NotificationThreadsRunning() != 0; ++i) usleep(10000);
  }

  EngineStatus* Block(ChannelEngine engine, int instance) {
    return EngineBlock(s_->view, engine, instance);
  }

  // Starts the test worker as an instance, in the given mode, and waits (real time) until
  // it has written its block. Returns its pid.
  DWORD StartInstance(ChannelEngine engine, int instance, const char* mode) {
    const char* name = engine == ENGINE_BD ? "QvxAvScan" : "QvxAvKScan";
    std::ofstream(product_ + "/" + name + "-Av" + std::to_string(instance) + ".mode") << mode;
    EngineStatus* block = Block(engine, instance);
    ChannelStore(block->Pid, 0u);
    char commandLine[SERVICE_PATH_WIDTH + 16];
    WorkerCommandLine(commandLine, s_->productFolder, engine, instance);
    EXPECT_EQ(StartWorker(s_.get(), commandLine), 0u);
    for (int i = 0; i < 1000 && !ChannelLoad(block->Pid); ++i) usleep(10000);
    // A worker that comes alive publishes its pid first and sets its scan slots up before it
    // says it is alive (slow under the sanitizers): wait for that too.
    const std::string m = mode;
    if (m != "fail" && m != "die")
      for (int i = 0; i < 1000 && !ChannelLoad(block->Alive); ++i) usleep(10000);
    DWORD pid = ChannelLoad(block->Pid);
    if (pid) started_.push_back(pid);
    return pid;
  }

  std::string Log() {
    std::ifstream in(product_ + "/debuglogs/VedraSrvLog.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // How often a line with exactly this description and type was logged.
  int Lines(const std::string& text, const char* type = "info ") {
    std::string needle = std::string("\"") + type + "\",\"Service\",\"" + text + "\"\r\n";
    std::string log = Log();
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  std::string root_;
  std::string product_;
  std::unique_ptr<ServiceState> s_;
  std::vector<DWORD> started_;
};
