// The service's update tests: the service fixture's root and channel, plus a local update
// server with basic authentication (update_server.py) and the real vendrel-proxy, with the
// product's update settings pointing at both. The server's sets are signed with a key pair
// made by vendrel-pack keygen, whose public key is the product's UpdatePublicKey.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "common/package_signature.h"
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
    ASSERT_EQ(std::system(("mkdir -p '" + server_ + "/avx' '" + root_ + "/keys'").c_str()), 0);
    key_ = root_ + "/keys/update.pem";
    otherKey_ = root_ + "/keys/other.pem";
    for (const std::string& key : {key_, otherKey_})
      ASSERT_EQ(std::system((VENDREL_BIN_DIR "/vendrel-pack keygen '" + key + "' '" + key +
                             ".pub' > /dev/null").c_str()),
                0);
    std::string line, seen;
    serverPort_ = StartUpdateServer(&updateServer_, {});
    ASSERT_GT(serverPort_, 0);
    // The update server is on loopback (an HTTPS one on a port of its own).
    ASSERT_EQ(std::system(("mkdir -p '" + root_ + "/etc/vendrel-proxy'").c_str()), 0);
    std::ofstream(root_ + "/etc/vendrel-proxy/proxy.conf")
        << "local_destinations = allow\nconnect_ports = 1024-65535\n";
    ASSERT_TRUE(::StartProcess({VENDREL_BIN_DIR "/vendrel-proxy", "--listen", "127.0.0.1:0"}, "",
                               &proxy_));
    ASSERT_TRUE(ReadLineWith(proxy_.out, "listening on 127.0.0.1:", 30, &line, &seen)) << seen;
    proxyPort_ = std::stoi(line.substr(line.rfind(':') + 1));
    const char* key = "SOFTWARE\\Orlenz\\Vendrel";
    ASSERT_EQ(RegWriteString(key, "UpdateServer", "127.0.0.1"), 0);
    ASSERT_EQ(RegWriteDword(key, "UpdatePort", static_cast<DWORD>(serverPort_)), 0);
    ASSERT_EQ(RegWriteString(key, "UpdateUser", kUser), 0);
    ASSERT_EQ(RegWriteString(key, "UpdatePassword", kPassword), 0);
    ASSERT_EQ(RegWriteString(key, "UpdatePublicKey", ReadFile(key_ + ".pub").c_str()), 0);
    SetProxy(proxyPort_);
  }

  // Starts update_server.py on the fixture's folder, with TLS when given a certificate and its
  // key; its port, or 0.
  int StartUpdateServer(ChildProcess* process, std::vector<std::string> tls) {
    std::vector<std::string> args = {"python3",
                                     VENDREL_SOURCE_DIR "/tests/service/update_server.py",
                                     server_, kUser, kPassword, serverLog_};
    args.insert(args.end(), tls.begin(), tls.end());
    std::string line, seen;
    if (!::StartProcess(args, "", process)) return 0;
    EXPECT_TRUE(ReadLineWith(process->out, "PORT ", 30, &line, &seen)) << seen;
    return line.empty() ? 0 : std::stoi(line.substr(line.find("PORT ") + 5));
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
  // The server offers a set: its version text and package bytes (null: that file is absent),
  // each signed with the fixture's key beside it.
  void Offer(const char* version, const std::string* package, const char* base = "kasperskyss") {
    std::string avx = server_ + "/avx/";
    for (const char* suffix : {".txt", ".zip", ".txt.sig", ".zip.sig"})
      std::remove((avx + base + suffix).c_str());
    char set[UPDATE_SET_TEXT_WIDTH] = "";
    if (version) UpdateSetText(set, version, strlen(version));
    auto offer = [&](const std::string& name, const std::string& content) {
      WriteFile(avx + name, content);
      char signature[UPDATE_SIGNATURE_TEXT_WIDTH], error[256] = "";
      ASSERT_TRUE(SignUpdateFile(key_.c_str(), name.c_str(), set, (avx + name).c_str(),
                                 signature, error))
          << error;
      WriteFile(avx + name + UPDATE_SIGNATURE_SUFFIX, signature);
    };
    if (version) offer(std::string(base) + ".txt", version);
    if (package) offer(std::string(base) + ".zip", *package);
  }
  // How often the server was asked for exactly this path.
  int Requests(const std::string& path) {
    std::string log = "\n" + ReadFile(serverLog_), line = "\n" + path + " ";
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }

  std::string server_, serverLog_;
  std::string key_, otherKey_;  // private key files; the public keys beside them (".pub")
  int serverPort_ = 0, proxyPort_ = 0;
  ChildProcess updateServer_, proxy_;
};
