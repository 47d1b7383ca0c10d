// VedraPlg.so inside the real vendrel-proxy with settings of the test's own: the Range and
// compression wishes that reach the local origin with scanning on and off, and the web
// interface's access check, driven with the real curl.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/plugin_proxy.h"
#include "tests/support/test_root.h"

namespace {

const std::string kScanningOn =
    "[TrafficScan]\r\nScanOn=1\r\n[AvSCANNER]\r\nScanOn=1\r\n[AvKSCANNER]\r\nScanOn=1\r\n";
const std::string kScanningOff =
    "[TrafficScan]\r\nScanOn=0\r\n[AvSCANNER]\r\nScanOn=0\r\n[AvKSCANNER]\r\nScanOn=0\r\n";
// The interface is allowed for another machine only: the test's client (127.0.0.1) is not in it.
const std::string kOtherMachineOnly = "[Allowed]\r\nIPs=10.9.9.9\r\n";

// Reads the child's output until a line holds marker; returns that line ("" on time-out).
std::string LineWith(const ChildProcess& child, const std::string& marker) {
  std::string line;
  return ReadLineWith(child.out, marker, 30, &line) ? line : "";
}

class RequestE2E : public ::testing::Test {
 protected:
  // A temporary installation whose VedraCfg.txt holds config, the origin and the proxy.
  void Start(const std::string& config) {
    std::string error;
    ns_ = NewTestNamespace("requestE2E");
    ASSERT_TRUE(EnterTestRoot("/tmp/vendrel-request-e2e-XXXXXX", ns_, &root_, &error)) << error;
    const std::string product = root_ + "/opt/vendrel";
    std::filesystem::create_directories(product + "/debuglogs");
    std::filesystem::create_directories(product + "/Proc");
    std::filesystem::create_directories(root_ + "/etc/vendrel-proxy");
    std::ofstream(root_ + "/etc/vendrel-proxy/proxy.conf") << "access_log = access.log\nlocal_destinations = allow\n";  // origins on loopback
    std::ofstream(product + "/VedraCfg.txt") << config;
    ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "Path", product.c_str()), 0u);
    ASSERT_EQ(RegWriteDword("SOFTWARE\\Orlenz\\Vendrel", "debug", 0), 0u);

    ASSERT_TRUE(StartProcess({"python3", std::string(VENDREL_SOURCE_DIR) + "/tests/proxy/origin.py"},
                             "", &origin_));
    const std::string port = LineWith(origin_, "PORT ");
    ASSERT_FALSE(port.empty()) << "the origin did not start";
    originPort_ = atoi(port.c_str() + port.find("PORT ") + 5);
    ASSERT_TRUE(StartProcess({std::string(VENDREL_BIN_DIR) + "/vendrel-proxy", "--config",
                              root_ + "/etc/vendrel-proxy", "--listen", "127.0.0.1:0", "--filter",
                              std::string(VENDREL_BIN_DIR) + "/VedraPlg.so"},
                             "", &proxy_));
    const std::string line = LineWith(proxy_, "listening on 127.0.0.1:");
    ASSERT_FALSE(line.empty()) << "vendrel-proxy did not start";
    proxyPort_ = atoi(line.c_str() + line.rfind(':') + 1);
  }
  void TearDown() override {
    EXPECT_EQ(StopProcess(&proxy_), 0) << "the proxy stops cleanly";
    StopProcess(&origin_);
    RemoveTestRoot(root_, ns_);
  }

  // Runs curl through the proxy; returns the body, status code after "|".
  std::string Curl(const std::vector<std::string>& args, const std::string& url) {
    std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "", "--max-time", "60",
                                     "--proxy", "http://127.0.0.1:" + std::to_string(proxyPort_),
                                     "-w", "|%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    const std::string out = root_ + "/curl.out";
    ChildProcess curl;
    if (!StartProcess(argv, out, &curl)) return "curl did not start";
    EXPECT_EQ(WaitProcess(&curl, 90), 0) << url;
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The access log once it holds text (lines reach the file within a fraction of a second).
  std::string AccessLogWith(const std::string& text) const {
    std::string log;
    for (int i = 0; i < 50; ++i) {
      std::ifstream in(root_ + "/etc/vendrel-proxy/access.log", std::ios::binary);
      log.assign(std::istreambuf_iterator<char>(in), {});
      if (log.find(text) != std::string::npos) break;
      usleep(100 * 1000);
    }
    return log;
  }
  std::string Origin(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(originPort_) + path;
  }

  std::string root_;
  std::string ns_;
  ChildProcess origin_, proxy_;
  int originPort_ = 0, proxyPort_ = 0;
};

const std::vector<std::string> kWishes = {"-H", "Range: bytes=0-99", "-H",
                                          "Accept-Encoding: gzip, deflate"};

TEST_F(RequestE2E, ScanningTakesRangeAndCompressionWishesOut) {
  Start(kScanningOn);
  const std::string seen = Curl(kWishes, Origin("/request"));
  EXPECT_EQ(seen.find("GET /request HTTP/1.1"), 0u) << seen;
  EXPECT_NE(seen.find("Vendrel: pd"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Range:"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Accept-Encoding: FFFF, FFFFFFF"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("gzip"), std::string::npos) << seen;
  EXPECT_EQ(seen.substr(seen.size() - 4), "|200");
}

TEST_F(RequestE2E, WithoutScanningTheRequestReachesTheOriginUnchanged) {
  Start(kScanningOff);
  const std::string seen = Curl(kWishes, Origin("/request"));
  EXPECT_NE(seen.find("Range: bytes=0-99"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Accept-Encoding: gzip, deflate"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Vendrel"), std::string::npos) << seen;
}

TEST_F(RequestE2E, InterfaceAccessCheck) {
  Start(kScanningOn + kOtherMachineOnly);
  const std::string start = Curl({}, "http://vendrel.invalid/");
  EXPECT_EQ(start.find("DENIED"), std::string::npos) << "the start page needs no check: " << start;
  EXPECT_EQ(start.find("Host not found"), std::string::npos) << start;
  EXPECT_EQ(start.substr(start.size() - 4), "|200");
  // A page the plug-in answers before the proxy reads the head is logged with its request line.
  const std::string logged = " GET http://vendrel.invalid/ 200 ";
  EXPECT_NE(AccessLogWith(logged).find(logged), std::string::npos) << AccessLogWith(logged);

  const std::string post = Curl({"--data", "x=1"}, "http://vendrel.invalid/56058monitor.isaCONFIG");
  EXPECT_NE(post.find("127.0.0.1  Access to the Vendrel web interface of vendrel-proxy was DENIED."),
            std::string::npos)
      << post;
  EXPECT_EQ(post.find("Host not found"), std::string::npos) << "the proxy's answer is replaced";

  // The static-file path appended to a configuration page does not open it.
  const std::string sneaky =
      Curl({}, "http://vendrel.invalid/56058monitor.isaCONFIG/56058monitor.isa/x.htm");
  EXPECT_NE(sneaky.find("Access to the Vendrel web interface of vendrel-proxy was DENIED."), std::string::npos)
      << sneaky;
}

}  // namespace
