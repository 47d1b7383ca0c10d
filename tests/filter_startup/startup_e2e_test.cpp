// VedraPlg.so inside the real vendrel-proxy: the site history of two local sites survives a stop
// (SIGTERM) and a start of the proxy through VedraCache.bin.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "filter/state/monitoring_stores.h"
#include "platform/kobj/kobj.h"
#include "platform/registry/registry.h"
#include "tests/support/plugin_proxy.h"

namespace {

bool WaitFor(const std::function<bool()>& done, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Reads the child's output until a line holds marker; returns that line ("" on time-out).
std::string LineWith(const ChildProcess& child, const std::string& marker) {
  std::string line;
  return ReadLineWith(child.out, marker, 30, &line) ? line : "";
}

// The site history section, opened by name as the monitoring pages would.
class SiteHistoryView {
 public:
  bool Open() {
    section_ = OpenFileMapping(FILE_MAP_READ, FALSE, SITE_HISTORY_NAME);
    if (section_ != nullptr)
      view_ = static_cast<const SiteHistory*>(
          MapViewOfFile(section_, FILE_MAP_READ, 0, 0, SITE_HISTORY_SIZE));
    return view_ != nullptr;
  }
  void Close() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    if (section_ != nullptr) CloseHandle(section_);
    view_ = nullptr;
    section_ = nullptr;
  }
  ~SiteHistoryView() { Close(); }
  // The record of host, null when the history has none.
  const SiteRecord* Find(const std::string& host) const {
    const volatile SiteHistory* h = view_;
    for (DWORD p = 1; p <= h->recordCount && p <= SITE_POSITIONS; ++p)
      if (host == const_cast<const char*>(h->records[p].host)) return &view_->records[p];
    return nullptr;
  }

 private:
  HANDLE section_ = nullptr;
  const SiteHistory* view_ = nullptr;
};

class StartupE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vendrel-startup-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("VENDREL_ROOT", root_.c_str(), 1);
    setenv("VENDREL_NAMESPACE", ("startupE2E" + std::to_string(getpid()) + "_").c_str(), 1);
    product_ = root_ + "/opt/vendrel";
    std::filesystem::create_directories(product_ + "/debuglogs");
    std::filesystem::create_directories(root_ + "/etc/vendrel-proxy");
    std::filesystem::create_directories(root_ + "/www");
    std::ofstream(root_ + "/etc/vendrel-proxy/proxy.conf") << "access_log = access.log\nlocal_destinations = allow\n";  // origins on loopback
    std::ofstream(root_ + "/www/page.txt") << "a page of the second site\n";
    ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "Path", product_.c_str()), 0u);
    ASSERT_EQ(RegWriteDword("SOFTWARE\\Orlenz\\Vendrel", "debug", 1), 0u);

    // Two sites: the test origin on 127.0.0.1 and a plain file server on 127.0.0.2.
    ASSERT_TRUE(StartProcess({"python3", std::string(VENDREL_SOURCE_DIR) + "/tests/proxy/origin.py"},
                             "", &origin1_));
    const std::string line1 = LineWith(origin1_, "PORT ");
    ASSERT_FALSE(line1.empty());
    port1_ = atoi(line1.c_str() + line1.find("PORT ") + 5);
    ASSERT_TRUE(StartProcess({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.2",
                              "--directory", root_ + "/www"},
                             "", &origin2_));
    const std::string line2 = LineWith(origin2_, " port ");
    ASSERT_FALSE(line2.empty()) << "the second origin did not start";
    port2_ = atoi(line2.c_str() + line2.find(" port ") + 6);
  }
  void TearDown() override {
    StopProcess(&proxy_);
    StopProcess(&origin1_);
    StopProcess(&origin2_);
    std::filesystem::remove_all(root_);
  }

  void StartProxy() {
    ASSERT_TRUE(StartProcess({std::string(VENDREL_BIN_DIR) + "/vendrel-proxy", "--config",
                              root_ + "/etc/vendrel-proxy", "--listen", "127.0.0.1:0", "--filter",
                              std::string(VENDREL_BIN_DIR) + "/VedraPlg.so"},
                             "", &proxy_));
    const std::string line = LineWith(proxy_, "listening on 127.0.0.1:");
    ASSERT_FALSE(line.empty()) << "vendrel-proxy did not start";
    proxyPort_ = atoi(line.c_str() + line.rfind(':') + 1);
  }
  int Curl(const std::string& url) {
    ChildProcess curl;
    if (!StartProcess({"curl", "-sS", "--noproxy", "", "--max-time", "60", "--proxy",
                       "http://127.0.0.1:" + std::to_string(proxyPort_), "-o", "/dev/null", url},
                      "/dev/null", &curl))
      return -1;
    return WaitProcess(&curl, 90);
  }

  std::string root_, product_;
  ChildProcess origin1_, origin2_, proxy_;
  int port1_ = 0, port2_ = 0, proxyPort_ = 0;
};

TEST_F(StartupE2E, SiteHistorySurvivesAProxyRestartThroughTheCacheFile) {
  StartProxy();
  ASSERT_EQ(Curl("http://127.0.0.1:" + std::to_string(port1_) + "/small"), 0);
  ASSERT_EQ(Curl("http://127.0.0.2:" + std::to_string(port2_) + "/page.txt"), 0);
  {
    SiteHistoryView history;
    ASSERT_TRUE(history.Open());
    ASSERT_TRUE(WaitFor([&] { return history.Find("127.0.0.1") && history.Find("127.0.0.2"); }));
    EXPECT_EQ(history.Find("127.0.0.1")->active, 1u);
    EXPECT_EQ(history.Find("127.0.0.2")->hits, 1u);
  }  // holds the section no longer, so only the cache file can carry the history over

  EXPECT_EQ(StopProcess(&proxy_), 0) << "the proxy ends cleanly on SIGTERM";
  const std::string cache = product_ + "/VedraCache.bin";
  ASSERT_TRUE(std::filesystem::exists(cache));
  EXPECT_EQ(std::filesystem::file_size(cache), 5297856u);

  StartProxy();
  SiteHistoryView history;
  ASSERT_TRUE(WaitFor([&] { return history.Open(); }));
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    const SiteRecord* site = history.Find(host);
    ASSERT_NE(site, nullptr) << host;
    EXPECT_EQ(site->active, 0u) << host << " is a saved record";
    EXPECT_EQ(site->hits, 1u) << host;
  }
  // The log's writer puts entries into the file within a moment.
  std::string log;
  EXPECT_TRUE(WaitFor([&] {
    log = ReadWholeFile(product_ + "/debuglogs/VedraPlgLog.txt");
    return log.find("loaded from Cache file Number of last active records:2.") != std::string::npos;
  }));
  EXPECT_NE(log.find("Created Maintenance thread(s)."), std::string::npos);
  EXPECT_NE(log.find("GetFilterVersion initialized Ok"), std::string::npos);
}

}  // namespace
