// The gateway end to end for the held-download tests: VedraPlg.so inside the real
// vendrel-proxy with traffic scanning on, an origin process, curl or a raw socket as the client,
// and a slot responder or the real Kaspersky worker answering the scans through the proxy's
// ControlChannel. Everything runs in a root and namespace of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/control_channel.h"
#include "platform/kobj/kobj.h"
#include "platform/registry/registry.h"
#include "tests/scanclient/responder_process.h"
#include "tests/support/plugin_proxy.h"

// Waits (bounded) until the file holds a line with marker; returns that line.
inline constexpr char kEicar[] =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// VedraCfg.txt lines: traffic scanning on with the Kaspersky engine only, nothing excluded; a
// test adds its action table lines.
inline const std::string kKasperskyScanning =
    "[TrafficScan]\nScanOn=1\n"
    "[AvSCANNER]\nScanOn=0\n"
    "[AvKSCANNER]\nScanOn=1\n"
    "[Scan]\nScanExcludedIPs=\nScanExcludedURLs=\n";

// The bytes of an answer after its header (all of it when it has none).
inline std::string BodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? answer : answer.substr(end + 4);
}

// How many leading bytes a and b share.
inline size_t CommonPrefix(const std::string& a, const std::string& b) {
  return static_cast<size_t>(std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()),
                                           b.begin())
                                 .first -
                             a.begin());
}

inline std::string WaitForLine(const std::string& path, const std::string& marker, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::istringstream text(ReadWholeFile(path));
    for (std::string line; std::getline(text, line);)
      if (line.find(marker) != std::string::npos) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// "VmHWM" of a process in kB, -1 when unknown.
inline long PeakResidentKb(pid_t pid) {
  std::istringstream text(ReadWholeFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(text, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class GatewayE2E : public ::testing::Test {
 protected:
  // Lays out the root with config as VedraCfg.txt, starts the origin (its argv; it prints
  // "PORT n") and the proxy, and maps the plug-in's channel.
  void StartGateway(const char* prefix, const char* config,
                    const std::vector<std::string>& originArgv) {
    ASSERT_TRUE(MakeTestRoot(prefix, &root_, &ns_));
    const std::string product = root_ + "/opt/vendrel";
    ASSERT_EQ(std::system(("mkdir -p '" + product + "/debuglogs' '" + product + "/Proc' '" +
                           root_ + "/etc/vendrel-proxy'")
                              .c_str()),
              0);
    std::ofstream(root_ + "/etc/vendrel-proxy/proxy.conf") << "access_log = access.log\nlocal_destinations = allow\n";  // origins on loopback
    std::ofstream(product + "/VedraCfg.txt") << config;
    ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "Path", product.c_str()), 0);
    ASSERT_EQ(RegWriteDword("SOFTWARE\\Orlenz\\Vendrel", "debug", 0), 0);

    // An argument "ORIGIN_FOLDER" names the root, made only now.
    std::vector<std::string> argv = originArgv;
    for (std::string& a : argv)
      if (a == "ORIGIN_FOLDER") a = root_;
    ASSERT_TRUE(StartProcess(argv, root_ + "/origin.out", &origin_));
    std::string line = WaitForLine(root_ + "/origin.out", "PORT ");
    ASSERT_FALSE(line.empty()) << "origin did not start";
    originPort_ = std::stoi(line.substr(line.find("PORT ") + 5));
    StartProxy();
    if (HasFatalFailure()) return;

    // The plug-in made the channel at its start; the test plays the service and the worker.
    section_ = OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, CHANNEL_SECTION_NAME);
    ASSERT_NE(section_, nullptr) << "the plug-in made no channel";
    view_ = static_cast<ControlChannel*>(
        MapViewOfFile(section_, FILE_MAP_ALL_ACCESS, 0, 0, CHANNEL_SIZE));
    ASSERT_NE(view_, nullptr);
    ChannelStore(view_->ActiveKavInstance, 1);
  }

  // Starts vendrel-proxy with the plug-in on the root (again, after it was stopped or killed),
  // through wrapper when one is given (a command that runs the rest of its line: prlimit ...).
  void StartProxy(const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    for (const std::string& a : {std::string(VENDREL_BIN_DIR) + "/vendrel-proxy",
                                 std::string("--config"), root_ + "/etc/vendrel-proxy",
                                 std::string("--listen"), std::string("127.0.0.1:0"),
                                 std::string("--filter"),
                                 std::string(VENDREL_BIN_DIR) + "/VedraPlg.so"})
      argv.push_back(a);
    const std::string out = root_ + "/proxy" + std::to_string(++proxyStarts_) + ".out";
    ASSERT_TRUE(StartProcess(argv, out, &proxy_));
    const std::string line = WaitForLine(out, "listening on 127.0.0.1:");
    ASSERT_FALSE(line.empty()) << "vendrel-proxy did not start: " << ReadWholeFile(out);
    proxyPort_ = std::stoi(line.substr(line.rfind(':') + 1));
  }

  // The slot responder serves instance AvK1.
  void ServeWithResponder() {
    responder_ = StartResponder(VENDREL_BIN_DIR, view_, ENGINE_KAV, 1);
    ASSERT_GT(responder_, 0);
  }

  // The real Kaspersky worker serves instance AvK1 with the engine and the default signatures.
  void ServeWithWorker() {
    const std::string product = root_ + "/opt/vendrel";
    const std::string folder = product + "/AvK1/";
    const std::string bin = VENDREL_BIN_DIR;
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "' && cp '" + bin + "/QvxAvKScan' '" + product +
                           "/' && ln -s '" + bin + "/kavssdi.so' '" + folder + "kavssdi.so' && cp '" +
                           VENDREL_SOURCE_DIR + "/dist/signatures/kaspersky/'*.?db '" +
                           VENDREL_SOURCE_DIR + "/dist/signatures/kaspersky/kasperskyss.txt' '" +
                           folder + "'")
                              .c_str()),
              0);
    ChannelStore(EngineBlock(view_, ENGINE_KAV, 1)->Alive, 0);
    ASSERT_TRUE(StartProcess({product + "/QvxAvKScan", "Av1"}, root_ + "/worker.out", &worker_));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ChannelLoad(EngineBlock(view_, ENGINE_KAV, 1)->Alive) == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "worker did not serve: " << EngineBlock(view_, ENGINE_KAV, 1)->StatusText;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void TearDown() override {
    StopResponder(responder_);
    if (worker_.pid > 0) {
      ChannelStore(EngineBlock(view_, ENGINE_KAV, 1)->ShutdownRequest, 1);
      EXPECT_EQ(WaitProcess(&worker_, 60), 74) << "the worker stops when asked (its shutdown code)";
    }
    if (proxy_.pid > 0) {
      EXPECT_EQ(StopProcess(&proxy_), 0) << "the proxy stops cleanly";
    }
    if (origin_.pid > 0) StopProcess(&origin_);
    if (view_ != nullptr) UnmapViewOfFile(view_);
    if (section_ != nullptr) CloseHandle(section_);
    RemoveTestRoot(root_, ns_);
  }

  // curl through the proxy; the body goes to a file of the root. Returns curl's exit code and
  // the HTTP status in *status.
  int Curl(const std::vector<std::string>& args, const std::string& path, std::string* status,
           std::string* bodyPath) {
    *bodyPath = root_ + "/body" + std::to_string(++curls_);
    std::vector<std::string> argv = {"curl", "-s", "-x",
                                     "http://127.0.0.1:" + std::to_string(proxyPort_), "-o",
                                     *bodyPath, "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(originPort_) + path);
    ChildProcess curl;
    const std::string out = root_ + "/curl" + std::to_string(curls_) + ".out";
    if (!StartProcess(argv, out, &curl)) return -1;
    int code = WaitProcess(&curl, 600);
    *status = ReadWholeFile(out);
    return code;
  }

  // Sends request as it is to the proxy on a connection of its own and returns everything the
  // proxy answers until it closes (or 120 seconds pass).
  std::string RawExchange(const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(proxyPort_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) close(fd);
      ADD_FAILURE() << "no connection to the proxy";
      return answer;
    }
    timeval wait{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (size_t at = 0; at < request.size();) {
      const ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    char block[65536];
    for (ssize_t n; (n = recv(fd, block, sizeof block, 0)) > 0;) answer.append(block, static_cast<size_t>(n));
    close(fd);
    return answer;
  }

  std::string root_, ns_;
  ChildProcess origin_, proxy_, worker_;
  int originPort_ = 0, proxyPort_ = 0, curls_ = 0, proxyStarts_ = 0;
  HANDLE section_ = nullptr;
  ControlChannel* view_ = nullptr;
  pid_t responder_ = -1;
};

