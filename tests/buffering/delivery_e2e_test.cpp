// How a held download's answer reaches the client, end to end: the real vendrel-proxy with
// VedraPlg.so, an origin that sends exact bytes (tests/buffering/raw_origin.py), raw HTTP/1.0 and
// HTTP/1.1 clients and the real curl, wget and pip, a slot responder that finds the EICAR text.
// A refusal must never look like a whole download, and a whole download never like a cut one.
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/buffering/gateway_fixture.h"

namespace {

// A 1 MB executable, the EICAR text in its middle when infected.
std::string Executable(bool infected) {
  std::string body = "MZ";
  body.reserve(1000000);
  unsigned x = 7;
  while (body.size() < 1000000) {
    x = x * 1103515245u + 12345u;
    body.push_back(static_cast<char>(x >> 16));
  }
  if (infected) body.replace(500000, sizeof kEicar - 1, kEicar);
  return body;
}

std::string Chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 50000) {
    const std::string part = body.substr(at, 50000);
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// What a client makes of an answer read to the close: its status, the body as its framing gives
// it, and whether the framing says it ended normally (a close-delimited body always does: the
// client cannot tell a cut).
struct Reading {
  int status = 0;
  std::string head;
  std::string body;
  bool normalEnd = false;
};

std::string HeaderValue(const std::string& head, const std::string& name) {
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      const size_t at = line.find_first_not_of(' ', name.size() + 1);
      return at == std::string::npos ? "" : line.substr(at);
    }
  }
  return "";
}

Reading Read(const std::string& answer) {
  Reading r;
  const size_t end = answer.find("\r\n\r\n");
  if (answer.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return r;
  r.head = answer.substr(0, end + 2);
  r.status = std::stoi(answer.substr(9, 3));
  const std::string rest = answer.substr(end + 4);
  const std::string length = HeaderValue(r.head, "Content-Length");
  if (HeaderValue(r.head, "Transfer-Encoding") == "chunked") {
    for (size_t at = 0;;) {
      const size_t line = rest.find("\r\n", at);
      if (line == std::string::npos) return r;
      const size_t size = std::stoul(rest.substr(at, line - at), nullptr, 16);
      if (size == 0) {
        r.normalEnd = rest.compare(line + 2, 2, "\r\n") == 0;
        return r;
      }
      if (rest.size() < line + 2 + size + 2) {
        r.body += rest.substr(line + 2);
        return r;
      }
      r.body += rest.substr(line + 2, size);
      at = line + 4 + size;
    }
  }
  r.body = rest;
  r.normalEnd = length.empty() || rest.size() == std::stoull(length);
  return r;
}

// Executables as the built-in action table has them: a client that shows pages (Accept names
// text/html) gets the status window, every other one the download held and scanned.
class DeliveryBase : public GatewayE2E {
 protected:
  // headAfter: the setting HeadAfterSeconds.
  void Start(const char* headAfter) {
    const std::string config = std::string("[TrafficScan]\nScanOn=1\nHeadAfterSeconds=") + headAfter +
                               "\n[AvSCANNER]\nScanOn=0\n[AvKSCANNER]\nScanOn=1\n"
                               "[Scan]\nScanExcludedIPs=\nScanExcludedURLs=\n";
    StartGateway("vdlv", config.c_str(),
                 {"python3", std::string(VENDREL_SOURCE_DIR) + "/tests/buffering/raw_origin.py",
                  "ORIGIN_FOLDER"});
    ServeWithResponder();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(originPort_); }
  std::string Url(const std::string& name) const { return "http://" + Host() + "/" + name; }
  std::string AccessLog() const { return ReadWholeFile(root_ + "/etc/vendrel-proxy/access.log"); }
  // The access log's lines for url (waiting until there is one), and the fields of the last.
  std::vector<std::string> LogLines(const std::string& url, std::vector<std::string>* fields = nullptr) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      lines.clear();
      std::istringstream text(AccessLog());
      for (std::string line; std::getline(text, line);)
        if (line.find(" " + url + " ") != std::string::npos) lines.push_back(line);
      if (!lines.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    if (fields != nullptr && !lines.empty()) {
      std::istringstream words(lines.back());
      for (std::string word; words >> word;) fields->push_back(word);
    }
    return lines;
  }
};

// The parameter: the header of a held download goes at once (HeadAfterSeconds=0), so that the
// verdict always comes after it; otherwise the shipped 10 s, within which these verdicts come.
class DeliveryE2E : public DeliveryBase, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { Start(GetParam() ? "0" : "10"); }
};

// The shipped header time.
class ToolsE2E : public DeliveryBase {
 protected:
  void SetUp() override { Start("10"); }
};

INSTANTIATE_TEST_SUITE_P(HeadTime, DeliveryE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HeaderAtOnce" : "Shipped"; });

// HTTP/1.0 and HTTP/1.1 clients, origins that frame the body by length, by chunks and by
// closing, a clean file, an infected one and one that no engine can scan: a refusal never
// reaches the client as a 2xx with a normal end, and a clean file never short with one. A
// verdict before the header's time gives the file with its length or the 403 refusal page with
// its reference; a header that went first is followed by a cut, which only an HTTP/1.1 client
// can be told of: an HTTP/1.0 client waits for the verdict.
TEST_P(DeliveryE2E, RefusalNeverLooksLikeAWholeDownload) {
  const bool headFirst = GetParam();
  const struct {
    const char* name;
    std::string head;
    bool chunked;
  } origins[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000000\r\n\r\n", false},
      {"chunked", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"close", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n", false},
  };
  enum Content { kClean, kInfected, kNoEngine };
  for (Content content : {kClean, kInfected, kNoEngine}) {
    if (content == kNoEngine) {
      StopResponder(responder_);
      responder_ = -1;
    }
    for (const auto& o : origins) {
      for (int minor : {0, 1}) {
        const char* what = content == kClean ? "clean" : content == kInfected ? "infected" : "no engine";
        SCOPED_TRACE(std::string(o.name) + ", HTTP/1." + std::to_string(minor) + ", " + what);
        const std::string body = Executable(content == kInfected);
        const std::string name = std::string(o.name) + "-" + std::to_string(minor) + "-" +
                                 std::to_string(static_cast<int>(content)) + ".exe";
        std::ofstream(root_ + "/" + name, std::ios::binary) << o.head + (o.chunked ? Chunked(body) : body);
        const Reading r = Read(RawExchange("GET " + Url(name) + " HTTP/1." + std::to_string(minor) +
                                           "\r\nHost: " + Host() + "\r\nConnection: close\r\n\r\n"));
        const bool whole2xx = r.status >= 200 && r.status < 300 && r.normalEnd;
        if (content == kClean) {
          EXPECT_EQ(r.status, 200) << r.head;
          EXPECT_TRUE(r.normalEnd) << r.head;
          EXPECT_TRUE(r.body == body) << "the file whole: " << r.body.size() << " bytes";
          if (!headFirst || minor == 0) {
            EXPECT_EQ(HeaderValue(r.head, "Content-Length"), "1000000") << "sent with its length";
          }
          continue;
        }
        EXPECT_FALSE(whole2xx) << r.head;
        EXPECT_EQ(r.body.find("EICAR-STANDARD"), std::string::npos);
        if (headFirst && minor == 1) {
          EXPECT_EQ(r.status, 200) << "the header went ahead: " << r.head;
          EXPECT_LE(r.body.size(), 16u) << "keep-alive bytes at most";
        } else {
          EXPECT_EQ(r.status, 403) << r.head;
          EXPECT_NE(HeaderValue(r.head, "X-Vendrel-Reference"), "") << r.head;
        }
        const std::vector<std::string> lines = LogLines(Url(name));
        ASSERT_EQ(lines.size(), 1u) << AccessLog();
        EXPECT_NE(lines[0].find(" 403 "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(" refused "), std::string::npos) << lines[0];
      }
    }
  }
  ServeWithResponder();
}

// curl, wget and pip against a refused 1 MB download: a 403 with the reference, one request
// each (no retry loop), and no 2xx for any of them.
TEST_F(ToolsE2E, GetTheRefusalOnce) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000000\r\n\r\n";
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort_);
  const struct {
    const char* tool;
    const char* file;
    std::string command;  // run by sh, its output and errors together
  } tools[] = {
      {"curl", "bad-curl.exe", "curl -sS -f -D - -o /dev/null -x " + proxy + " " + Url("bad-curl.exe")},
      {"wget", "bad-wget.exe", "wget -S -O " + root_ + "/wget.out -e use_proxy=on -e http_proxy=" + proxy +
                                   " " + Url("bad-wget.exe")},
      {"pip", "vendrel_probe-1.0.tar.gz",
       "PIP_CONFIG_FILE=/dev/null python3 -m pip download --no-deps --no-cache-dir --disable-pip-version-check --no-input "
       "--proxy " + proxy + " -d " + root_ + "/pip " + Url("vendrel_probe-1.0.tar.gz")},
  };
  for (const auto& t : tools) {
    SCOPED_TRACE(t.tool);
    std::ofstream(root_ + "/" + t.file, std::ios::binary) << head + Executable(true);
    ChildProcess child;
    const std::string out = root_ + "/" + t.tool + ".log";
    ASSERT_TRUE(StartProcess({"sh", "-c", t.command + " 2>&1"}, out, &child));
    const int code = WaitProcess(&child, 300);
    const std::string said = ReadWholeFile(out);
    EXPECT_NE(code, 0) << said;
    EXPECT_NE(said.find("403"), std::string::npos) << said;
    EXPECT_EQ(said.find(" 200 "), std::string::npos) << "no 2xx: " << said;
    std::vector<std::string> f;
    const std::vector<std::string> lines = LogLines(Url(t.file), &f);
    ASSERT_EQ(lines.size(), 1u) << "one request, no retries: " << AccessLog();
    ASSERT_EQ(f.size(), 9u) << lines[0];
    EXPECT_EQ(f[5], "403");
    EXPECT_EQ(f[7], "refused");
    if (std::string(t.tool) != "pip") {  // pip names the status only
      EXPECT_NE(said.find(f[8]), std::string::npos) << "the reference reaches the user: " << said;
    }
  }
}

// A refusal shown in the download status window is logged as a refusal, with the page's status.
TEST_F(ToolsE2E, StatusWindowRefusalIsLoggedRefused) {
  std::ofstream(root_ + "/page.exe", std::ios::binary)
      << "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000000\r\n\r\n" +
             Executable(true);
  const Reading r = Read(RawExchange("GET " + Url("page.exe") + " HTTP/1.1\r\nHost: " + Host() +
                                     "\r\nAccept: text/html\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("DownloadFinished("), std::string::npos) << "the page ends with its verdict";
  std::vector<std::string> f;
  const std::vector<std::string> lines = LogLines(Url("page.exe"), &f);
  ASSERT_EQ(lines.size(), 1u) << AccessLog();
  ASSERT_EQ(f.size(), 9u) << lines[0];
  EXPECT_EQ(f[5], "200");
  EXPECT_EQ(f[7], "refused");
  EXPECT_NE(r.body.find("(reference " + f[8] + ")"), std::string::npos) << "the page names it";
}

// The administrator's stop, through the interface's pages as a browser uses them (either
// interface address), on a download from a slow origin: a status window ends with the stop's
// text and the request ends cleanly, a held download is cut; the access log says "stopped" with
// the status the client got. The answer to the stop leads back to the page at the address used.
TEST_F(ToolsE2E, StopFromActiveConnections) {
  const struct {
    const char* name;
    bool page;            // the client shows pages: the status window
    const char* address;  // the interface address the administrator uses
  } cases[] = {{"window.exe", true, "http://vendrel.invalid"}, {"held.exe", false, "http://192.0.2.1"}};
  // The monitoring pages begin with the interface's page head.
  ASSERT_EQ(std::system(("mkdir -p '" + root_ + "/opt/vendrel/Interface' && cp '" + VENDREL_SOURCE_DIR +
                         "/interface/Hdr.htm' '" + root_ + "/opt/vendrel/Interface/'")
                            .c_str()),
            0);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string start = Executable(false).substr(0, 65536);
    const long long zeros = 3000000;
    std::ofstream(root_ + "/" + k.name, std::ios::binary)
        << "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(start.size() + zeros) + "\r\n\r\n" + start;
    std::ofstream(root_ + "/" + k.name + ".zeros") << zeros;
    std::ofstream(root_ + "/" + k.name + ".pace") << "16384 200";  // 80 KB/s: some 40 seconds
    std::string answer;
    std::thread user([&] {
      answer = RawExchange("GET " + Url(k.name) + " HTTP/1.1\r\nHost: " + Host() + "\r\n" +
                           (k.page ? "Accept: text/html\r\n" : "") + "Connection: close\r\n\r\n");
    });
    const std::string page = k.address + std::string("/56058monitor.isaNOW");
    const std::string host = std::string(k.address).substr(7);
    // The download's row with its stop button, once it has bytes.
    std::string stop, listed;
    for (int i = 0; i < 300 && stop.empty(); ++i) {
      listed =
          RawExchange("GET " + page + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
      const size_t url = listed.find(Url(k.name));
      const size_t button = url == std::string::npos ? url : listed.rfind("8r8f898STOP", url);
      if (button != std::string::npos)
        stop = listed.substr(button, listed.find_first_not_of("0123456789-", button + 11) - button);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (stop.empty()) {
      ADD_FAILURE() << "no stop button for the download: " << listed;
      user.join();
      return;
    }
    const std::string marked = RawExchange("GET " + std::string(k.address) + "/" + stop + " HTTP/1.1\r\nHost: " +
                                           host + "\r\nReferer: " + page + "\r\nConnection: close\r\n\r\n");
    EXPECT_NE(marked.find("Connection marked to be stopped."), std::string::npos) << marked;
    EXPECT_NE(marked.find("window.location.href=\"/56058monitor.isaNOW\";"), std::string::npos) << marked;
    user.join();

    const Reading r = Read(answer);
    std::vector<std::string> f;
    const std::vector<std::string> lines = LogLines(Url(k.name), &f);
    ASSERT_EQ(lines.size(), 1u) << AccessLog();
    ASSERT_EQ(f.size(), 9u) << lines[0];
    EXPECT_EQ(f[7], "stopped");
    EXPECT_EQ(f[5], std::to_string(r.status)) << "the status the client got";
    if (k.page) {
      EXPECT_EQ(r.status, 200);
      const std::string end = ",0,\"Canceled by admin request!\",\"\");\r\n//--></script></body></html>";
      ASSERT_GE(r.body.size(), end.size());
      EXPECT_EQ(r.body.substr(r.body.size() - end.size()), end) << "the page ends with the stop";
      EXPECT_TRUE(r.normalEnd);
    } else {
      EXPECT_FALSE(r.status == 200 && r.normalEnd) << "a cut, never a whole download";
      EXPECT_LT(r.body.size(), start.size() + zeros);
    }
  }
}

}  // namespace
