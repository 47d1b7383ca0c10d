// The service's update tests: the service fixture's root and channel, plus a local update
// server with basic authentication (update_server.py) and the real vendrel-proxy, with the
// product's update settings pointing at both.
#pragma once

#include <fstream>
#include <string>

#include "platform/mail/smtp_test_server.h"
#include "service/service_test_env.h"
#include "service/update_download.h"
#include "tests/support/plugin_proxy.h"

class UpdateTest : public ServiceEnvTest {
 protected:
  static constexpr const char* kUser = "vendrel-upd";
  static constexpr const char* kPassword = "s3cret-pw";

  void SetUp() override {
    ServiceEnvTest::SetUp();
    if (HasFatalFailure()) return;
    server_ = root_ + "/server";
    serverLog_ = root_ + "/server.log";
    ASSERT_EQ(std::system(("mkdir -p '" + server_ + "/avx'").c_str()), 0);
    std::string line, seen;
    ASSERT_TRUE(::StartProcess({"python3", VENDREL_SOURCE_DIR "/tests/service/update_server.py",
                                server_, kUser, kPassword, serverLog_},
                               "", &updateServer_));
    ASSERT_TRUE(ReadLineWith(updateServer_.out, "PORT ", 30, &line, &seen)) << seen;
    serverPort_ = std::stoi(line.substr(line.find("PORT ") + 5));
    // The update server is on loopback.
    ASSERT_EQ(std::system(("mkdir -p '" + root_ + "/etc/vendrel-proxy'").c_str()), 0);
    std::ofstream(root_ + "/etc/vendrel-proxy/proxy.conf") << "local_destinations = allow\n";
    ASSERT_TRUE(::StartProcess({VENDREL_BIN_DIR "/vendrel-proxy", "--listen", "127.0.0.1:0"}, "",
                               &proxy_));
    ASSERT_TRUE(ReadLineWith(proxy_.out, "listening on 127.0.0.1:", 30, &line, &seen)) << seen;
    proxyPort_ = std::stoi(line.substr(line.rfind(':') + 1));
    const char* key = "SOFTWARE\\Orlenz\\Vendrel";
    ASSERT_EQ(RegWriteString(key, "UpdateServer", "127.0.0.1"), 0);
    ASSERT_EQ(RegWriteDword(key, "UpdatePort", static_cast<DWORD>(serverPort_)), 0);
    ASSERT_EQ(RegWriteString(key, "UpdateUser", kUser), 0);
    ASSERT_EQ(RegWriteString(key, "UpdatePassword", kPassword), 0);
    SetProxy(proxyPort_);
  }

  void TearDown() override {
    StopProcess(&proxy_, 10);
    StopProcess(&updateServer_, 10);
    ServiceEnvTest::TearDown();
  }

  static void SetProxy(int port) {
    ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "UpdateProxy",
                             ("127.0.0.1:" + std::to_string(port)).c_str()),
              0);
  }
  static void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The server offers a set: its version text and package bytes (null: that file is absent).
  void Offer(const char* version, const std::string* package, const char* base = "kasperskyss") {
    std::string avx = server_ + "/avx/";
    std::remove((avx + base + ".txt").c_str());
    std::remove((avx + base + ".zip").c_str());
    if (version) WriteFile(avx + base + ".txt", version);
    if (package) WriteFile(avx + base + ".zip", *package);
  }
  int Requests(const std::string& path) {
    std::string log = ReadFile(serverLog_);
    int n = 0;
    for (size_t at = log.find(path); at != std::string::npos; at = log.find(path, at + 1)) ++n;
    return n;
  }

  std::string server_, serverLog_;
  int serverPort_ = 0, proxyPort_ = 0;
  ChildProcess updateServer_, proxy_;
};
