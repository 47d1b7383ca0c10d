// What the scanning folder holds once downloads are over, through the real vendrel-proxy with the
// plug-in, the local origin and a slot responder answering the scans: after many connections,
// after the proxy was killed and started again, and with the proxy short of descriptors. At rest
// it holds the folder of each running proxy and the clean downloads saved for the status
// window's links (filter/pipeline/README.md, "The scanning folder"), nothing more.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "tests/buffering/gateway_fixture.h"

namespace {

namespace fs = std::filesystem;

class ScanningFolderE2E : public GatewayE2E {
 protected:
  void SetUp() override {
    // Executables (typed from "MZ") are held for the scan, or shown in the status window to a
    // client that accepts a page: the built-in action table.
    StartGateway("vprocfolder", kKasperskyScanning.c_str(),
                 {"python3", std::string(VENDREL_SOURCE_DIR) + "/tests/proxy/origin.py"});
    if (HasFatalFailure()) return;
    ServeWithResponder();
  }

  std::string Proc() const { return root_ + "/opt/vendrel/Proc"; }

  // Every entry below the scanning folder, as paths relative to it; links are not followed.
  std::set<std::string> Entries() const {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(Proc(), ec), end; !ec && it != end; it.increment(ec))
      out.insert(fs::relative(it->path(), Proc()).string());
    return out;
  }
  // Waits (bounded) until the entries are what ok accepts; returns them.
  template <typename Ok>
  std::set<std::string> WaitForEntries(Ok ok, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::set<std::string> now = Entries();
    while (!ok(now) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = Entries();
    }
    return now;
  }

  std::string Request(const std::string& path, const std::string& extra = "") const {
    return "GET http://127.0.0.1:" + std::to_string(originPort_) + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n";
  }

  // A clean executable shown in the status window: the saved file's link, as the page's
  // DownloadFinished call carries it (its script-string escapes undone).
  std::string SavedFileLink(size_t size) {
    const std::string page =
        RawExchange(Request("/big?exe=1&size=" + std::to_string(size), "Accept: text/html\r\n"));
    const std::string call = "DownloadFinished(" + std::to_string(size) + ",1,\"";
    size_t at = page.find(call);
    if (at == std::string::npos) return "";
    at = page.find("\",\"", at + call.size());
    if (at == std::string::npos) return "";
    std::string link;
    for (size_t i = at + 3; i < page.size() && page[i] != '"'; ++i) {
      if (page[i] != '\\' || i + 1 >= page.size()) {
        link += page[i];
      } else if (page[i + 1] == 'x' || page[i + 1] == 'u') {
        const size_t digits = page[i + 1] == 'x' ? 2 : 4;
        link += static_cast<char>(std::stoi(page.substr(i + 2, digits), nullptr, 16));
        i += 1 + digits;
      } else {
        link += page[++i];
      }
    }
    return link;
  }
  // The saved file through the proxy, as the page's link asks for it.
  std::string FetchSaved(const std::string& link) {
    return BodyOf(RawExchange("GET http://192.0.2.1/" + link +
                              " HTTP/1.1\r\nHost: 192.0.2.1\r\nConnection: close\r\n\r\n"));
  }

  // The one folder of a running proxy in now that is not in before.
  static std::string NewProcessFolder(const std::set<std::string>& now,
                                      const std::set<std::string>& before = {}) {
    std::string found;
    for (const std::string& e : now)
      if (e.find('/') == std::string::npos && e[0] == 'P' && before.count(e) == 0) found = e;
    return found;
  }
};

// Many connections, each holding a download back for its scan: one delivered whole, one cut by
// the origin, one whose client left before the verdict. Once they are over only this proxy's
// folder and the status window's saved file (in its connection's folder) are left; its link
// still serves it.
TEST_F(ScanningFolderE2E, AfterAThousandConnectionsOnlyTheSavedFileStays) {
  const std::string link = SavedFileLink(200000);
  ASSERT_FALSE(link.empty());
  const struct {
    const char* why;
    std::string path;
    bool whole;  // the body arrives whole
  } kinds[] = {
      {"delivered", "/big?exe=1&size=70000", true},
      {"cut by the origin", "/big?exe=1&size=70000&framing=close&cut=40000", false},
      {"client gone", "/big?exe=1&size=70000", false},
  };
  constexpr int kConnections = 1000, kThreads = 8;
  std::atomic<int> next{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < kConnections;) {
        const auto& kind = kinds[i % 3];
        if (i % 3 == 2) {
          // Asks, and leaves at once.
          const int fd = socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(proxyPort_));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const std::string r = Request(kind.path);
            send(fd, r.data(), r.size(), MSG_NOSIGNAL);
          }
          close(fd);
          continue;
        }
        const std::string body = BodyOf(RawExchange(Request(kind.path)));
        if (kind.whole ? body.size() != 70000 : body.size() >= 70000) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << "a download arrived other than as it was sent";

  const auto atRest = [](const std::set<std::string>& e) {
    return e.size() == 3 && std::count_if(e.begin(), e.end(), [](const std::string& p) {
                              return p.size() > 8 && p.compare(p.size() - 8, 8, ".txt.bin") == 0;
                            }) == 1;
  };
  const std::set<std::string> entries = WaitForEntries(atRest);
  std::string all;
  for (const std::string& e : entries) all += e + "\n";
  EXPECT_TRUE(atRest(entries)) << "the proxy's folder, the connection's folder and its saved file:\n"
                               << all;
  EXPECT_FALSE(NewProcessFolder(entries).empty()) << all;
  const std::string saved = FetchSaved(link);
  EXPECT_EQ(saved.size(), 200000u) << link << "\n" << saved;
  EXPECT_EQ(saved.substr(0, 2), "MZ");
}

// A proxy killed while downloads were in flight leaves their bodies; the next start deletes
// them, and leaves alone a saved clean file (whose link still serves it), the folder of a process
// that runs, and whatever a link in the folder points at.
TEST_F(ScanningFolderE2E, AKilledProxysBodiesGoAtTheNextStart) {
  const std::string link = SavedFileLink(150000);
  ASSERT_FALSE(link.empty());

  // Another process of the installation holds a folder with a body in it.
  const std::string live = Proc() + "/P1-1";
  const int held = FsHoldFolder(live.c_str());
  ASSERT_GE(held, 0);
  fs::create_directories(live + "/7");
  std::ofstream(live + "/7/1T1.txt") << "in use";
  const std::string outside = root_ + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/1T1.txt") << "not the folder's";
  fs::create_symlink(outside, Proc() + "/P2-2");
  const std::set<std::string> before = Entries();

  // Downloads whose clients read nothing: held whole in the folder, scanned, then stuck.
  constexpr int kStuck = 4;
  constexpr size_t kSize = 8u << 20;
  std::vector<int> clients;
  for (int i = 0; i < kStuck; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(proxyPort_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string r = Request("/big?exe=1&size=" + std::to_string(kSize));
    ASSERT_EQ(send(fd, r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
    clients.push_back(fd);
  }
  const auto bodies = [&](const std::set<std::string>& e) {
    int whole = 0;
    for (const std::string& p : e) {
      std::error_code ec;
      if (p.size() > 4 && p.compare(p.size() - 4, 4, ".txt") == 0 &&
          fs::file_size(Proc() + "/" + p, ec) == kSize)
        ++whole;
    }
    return whole;
  };
  std::set<std::string> during =
      WaitForEntries([&](const std::set<std::string>& e) { return bodies(e) == kStuck; });
  ASSERT_EQ(bodies(during), kStuck) << "the held bodies are in the folder";
  const std::string killed = NewProcessFolder(during, before);

  ASSERT_EQ(kill(proxy_.pid, SIGKILL), 0);
  waitpid(proxy_.pid, nullptr, 0);
  proxy_.pid = -1;
  for (int fd : clients) close(fd);
  ASSERT_EQ(bodies(Entries()), kStuck) << "a killed proxy cleans nothing up";

  StartProxy();
  ASSERT_FALSE(HasFatalFailure());
  const std::set<std::string> after = Entries();
  std::string all;
  for (const std::string& e : after) all += e + "\n";
  EXPECT_EQ(bodies(after), 0) << all;
  // Left: the new proxy's folder, the killed one's with the saved file in its connection's
  // folder, the live process's folder as it was, and the link.
  EXPECT_EQ(after.size(), 1 + 3 + 3 + 1u) << all;
  EXPECT_FALSE(NewProcessFolder(after, before).empty()) << all;
  EXPECT_EQ(ReadWholeFile(live + "/7/1T1.txt"), "in use");
  EXPECT_EQ(ReadWholeFile(outside + "/1T1.txt"), "not the folder's");
  EXPECT_TRUE(fs::is_symlink(Proc() + "/P2-2"));
  const std::string saved = FetchSaved(link);
  EXPECT_EQ(saved.size(), 150000u) << killed;
  FsReleaseFolder(held, nullptr);
}

// With 256 descriptors and about 250 downloads held at once, many cannot even be accepted or
// saved; once they are over, no body is left in the folder, and the proxy serves again.
TEST_F(ScanningFolderE2E, ShortOfDescriptorsNoBodyStays) {
  // The gateway of SetUp runs with the machine's limit: this one gets 256.
  ASSERT_EQ(kill(proxy_.pid, SIGTERM), 0);
  ASSERT_EQ(WaitProcess(&proxy_, 60), 0);
  StartProxy({"sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\""});
  ASSERT_FALSE(HasFatalFailure());

  constexpr int kDownloads = 250;
  std::vector<std::thread> threads;
  std::atomic<int> whole{0};
  for (int i = 0; i < kDownloads; ++i)
    threads.emplace_back([&, i] {
      const std::string body =
          BodyOf(RawExchange(Request("/big?exe=1&size=" + std::to_string((1u << 20) + i))));
      if (body.size() == (1u << 20) + i) ++whole;
    });
  for (std::thread& t : threads) t.join();
  printf("%d of %d downloads arrived whole with 256 descriptors\n", whole.load(), kDownloads);

  const auto noFile = [](const std::set<std::string>& e) {
    return e.size() == 1 && e.begin()->find('/') == std::string::npos;
  };
  const std::set<std::string> entries = WaitForEntries(noFile);
  std::string all;
  for (const std::string& e : entries) all += e + "\n";
  EXPECT_TRUE(noFile(entries)) << "only the proxy's folder:\n" << all;
  EXPECT_EQ(BodyOf(RawExchange(Request("/big?exe=1&size=100000"))).size(), 100000u)
      << "the proxy serves again: " << ReadWholeFile(root_ + "/proxy" + std::to_string(proxyStarts_) + ".out");
}

}  // namespace
