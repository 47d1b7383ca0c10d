// VedraPlg.so inside the real vendrel-proxy, driven with the real curl against the local origin.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "filter/pipeline/rt_data_table.h"
#include "platform/kobj/kobj.h"
#include "tests/support/page_check.h"
#include "tests/support/plugin_proxy.h"

namespace {

// Sends requests through a running proxy with curl or a raw socket and judges the plug-in by three
// things: the bytes the client gets, the shared connection table and the debug log. A test starts
// its proxy first, because the ports, URLs and paths it uses come from that object. The table
// changes in another process while a test looks at it, so the tests poll it through WaitFor
// instead of reading it once. The bodies below have to match the origin's answers byte for byte.
const std::string kSmallBody = "small object from the local origin\n";
const std::string kMarkerBody = "before VENDREL-CONTRACT-MARKER after\n";
// 5,048 bytes in all: 12 before the run of x, 5,000 in it and 36 after it.
const std::string kChunkedBody =
    "first piece;" + std::string(5000, 'x') + ";VENDREL-CONTRACT-MARKER;last piece\n";

// Waits (bounded, generously) until done() holds.
bool WaitFor(const std::function<bool()>& done, int seconds = 60) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a wait of 0 seconds still checks once.
  return done();
}

// The proxy's active connection table, opened by name as the monitoring side would.
class TableView {
 public:
  bool Open() {
    section_ = OpenFileMapping(FILE_MAP_READ, FALSE, kRtDataName);
    if (section_ == nullptr) return false;
    // The view is read-only and volatile: the records change outside this process, so each poll
    // has to load them from memory again.
    view_ = static_cast<const volatile RtDataTable*>(
        MapViewOfFile(section_, FILE_MAP_READ, 0, 0, kRtDataSize));
    return view_ != nullptr;
  }
  ~TableView() {
    // Both handles stay null until Open gets them, so this also cleans up after an Open that
    // failed halfway.
    if (view_ != nullptr) UnmapViewOfFile(const_cast<RtDataTable*>(view_));
    if (section_ != nullptr) CloseHandle(section_);
  }
  const volatile RtDataRecord& Record(int i) const { return view_->records[i]; }
  DWORD SlotCount() const { return view_->slotCount; }
  static std::string Url(const volatile RtDataRecord& r) {
    // The length is bounded by the field, so a URL that fills it without a terminating zero is not
    // read past its end.
    return std::string(const_cast<const char*>(r.url), strnlen(const_cast<const char*>(r.url), sizeof r.url));
  }
  // Index of the record holding url, -1 when none.
  int Find(const std::string& url) const {
    // The lowest matching index wins. A freed record keeps its URL, so a match alone does not mean
    // the request is still running; callers check busy as well.
    for (DWORD i = 0; i < kRtSlotCount; ++i)
      if (Url(Record(i)) == url) return static_cast<int>(i);
    return -1;
  }
  int Busy() const {
    int n = 0;
    // Adds up the flags, which gives a count as long as busy is 0 or 1.
    for (DWORD i = 0; i < kRtSlotCount; ++i) n += Record(i).busy;
    return n;
  }

 private:
  HANDLE section_ = nullptr;
  const volatile RtDataTable* view_ = nullptr;
};

// The proxy is not started in a SetUp, because the tests need different debug values and one of
// them writes its own configuration.
class PluginE2E : public ::testing::Test {
 protected:
  void StartProxy(DWORD debug) {
    std::string error;
    ASSERT_TRUE(proxy_.Start(debug, &error)) << error;
  }
  PluginProxy proxy_;
};

TEST_F(PluginE2E, BrowserLikeSequenceArrivesUnchanged) {
  StartProxy(0);
  // Several requests on one connection; the chunked answer comes last because the proxy closes
  // the connection after it.
  CurlResult r = proxy_.Curl({"-w", "%{http_code}:%{num_connects} "},
                             {proxy_.OriginUrl("/small"), proxy_.OriginUrl("/marker"),
                              proxy_.OriginUrl("/small"), proxy_.OriginUrl("/chunked")});
  ASSERT_EQ(r.exitCode, 0);
  // num_connects is the number of new connections a transfer needed: 1 for the first, then 0 for
  // each one that reused it.
  EXPECT_EQ(r.writeOut, "200:1 200:0 200:0 200:0 ") << "one connection for all four";
  ASSERT_EQ(r.bodies.size(), 4u);
  EXPECT_EQ(r.bodies[0], kSmallBody);
  EXPECT_EQ(r.bodies[1], kMarkerBody);
  EXPECT_EQ(r.bodies[2], kSmallBody);
  EXPECT_EQ(r.bodies[3], kChunkedBody);

  // A POST body of a few megabytes comes back from the echo as it was sent.
  const std::string upload = proxy_.Root() + "/upload.bin";
  {
    // The stream is closed at the end of this block, which flushes the file before curl reads it.
    std::ofstream out(upload, std::ios::binary);
    // i * 7 alone repeats every 256 bytes; i / 1000 shifts the pattern every 1,000, so lost or
    // swapped blocks show. Bytes 0 and 256 are both 0, but byte 1024 is (7168 + 1) & 0xFF = 1.
    for (int i = 0; i < 3 * 1024 * 1024; ++i) out.put(static_cast<char>((i * 7 + i / 1000) & 0xFF));
  }
  CurlResult post = proxy_.Curl({"-w", "%{http_code}", "-H", "Content-Type: application/octet-stream",
                                 "--data-binary", "@" + upload},
                                {proxy_.OriginUrl("/echo")});
  ASSERT_EQ(post.exitCode, 0);
  EXPECT_EQ(post.writeOut, "200");
  ASSERT_EQ(post.bodies.size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(post.bodies[0] == ReadWholeFile(upload)) << "echoed body differs";
}

TEST_F(PluginE2E, HundredMegabyteDownloadArrivesUnchanged) {
  StartProxy(0);
  constexpr long long kSize = 100LL * 1024 * 1024;
  const std::string body = proxy_.Root() + "/big.body";
  ChildProcess curl;
  ASSERT_TRUE(proxy_.StartCurl({"--max-time", "600"}, proxy_.OriginUrl("/big"), body, &curl));
  // Waits 60 seconds longer than curl's own limit, so a stalled transfer ends with curl's exit
  // code.
  ASSERT_EQ(WaitProcess(&curl, 660), 0);
  EXPECT_EQ(Sha256OfFile(body), OriginBigSha256(kSize));
}

// Reads exactly n bytes (fewer only when the connection ends); returns what was read.
size_t ReadBytes(int fd, size_t n, std::string* keep = nullptr) {
  char buf[65536];
  size_t got = 0;
  while (got < n) {
    // Never asks for more than is still missing, so bytes after the n-th stay in the socket for
    // the next call. An error ends the loop just as a close does.
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got), 0);
    if (r <= 0) break;
    if (keep != nullptr) keep->append(buf, static_cast<size_t>(r));
    got += static_cast<size_t>(r);
  }
  return got;
}

// Declared here for the tests above its definition; the default for receiveBuffer may be given
// only once, so it stands here.
int SendRequest(int port, const std::string& request, int receiveBuffer = 0);

TEST_F(PluginE2E, SlowDownloadHoldsItsRecordThenFreesIt) {
  StartProxy(0);
  TableView table;
  ASSERT_TRUE(table.Open()) << "section opened by name";
  EXPECT_EQ(table.SlotCount(), kRtSlotCount);

  // A client that reads only when the test lets it: the download moves as fast as it reads.
  constexpr size_t kSize = 64u << 20;
  const std::string url = proxy_.OriginUrl("/big?size=" + std::to_string(kSize));
  // The small receive buffer keeps the kernel from taking in much of the 64 MiB while the test is
  // not reading.
  int fd = SendRequest(proxy_.ProxyPort(), "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                       64 * 1024);
  ASSERT_GE(fd, 0);
  int slot = -1;
  ASSERT_TRUE(WaitFor([&] {
    slot = table.Find(url);
    return slot >= 0 && table.Record(slot).busy == 1 && table.Record(slot).serverBytes > 0;
  })) << "a busy record with the download's URL";
  // A reference into the shared view, not a copy: every later use of rec sees the record's current
  // state.
  const volatile RtDataRecord& rec = table.Record(slot);
  EXPECT_STREQ(const_cast<const char*>(rec.clientAddress), "127.0.0.1");
  EXPECT_EQ(std::string(const_cast<const char*>(rec.statusText)).rfind("Receiving ", 0), 0u)
      << const_cast<const char*>(rec.statusText);
  const DWORD first = rec.serverBytes;
  constexpr size_t kFirstRead = 16u << 20;
  std::string start;
  ASSERT_EQ(ReadBytes(fd, kFirstRead, &start), kFirstRead);
  const size_t headerEnd = start.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return rec.serverBytes > first; })) << "its byte count grows";
  EXPECT_EQ(rec.busy, 1) << "still busy while the download runs";
  EXPECT_LT(rec.serverBytes, kSize) << "the client has not read it all";

  // What is left of header plus body after the first read. With a 200-byte header headerEnd is
  // 196, so 196 + 4 + 67,108,864 - 16,777,216 = 50,331,848. An exact count is needed because the
  // request does not ask for the connection to be closed, so waiting for its end could block.
  const size_t rest = headerEnd + 4 + kSize - kFirstRead;
  ASSERT_EQ(ReadBytes(fd, rest), rest);
  EXPECT_TRUE(WaitFor([&] { return rec.busy == 0; })) << "freed at the end of the request";
  EXPECT_EQ(TableView::Url(rec), url) << "a freed record keeps its URL";
  EXPECT_GT(rec.serverBytes, kSize) << "body and header were counted";
  EXPECT_NE(rec.endTime.wYear, 0);
  close(fd);
}

// Opens a raw client connection to the proxy and sends one request.
int SendRequest(int port, const std::string& request, int receiveBuffer) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect, since the window the client offers is settled during the handshake. 0
  // keeps the system's default.
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    // A partial send counts as a failure too. On success the caller owns the descriptor and closes
    // it.
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(PluginE2E, TwoHundredAndFirstRequestRunsWithoutRecord) {
  StartProxy(0);
  TableView table;
  ASSERT_TRUE(table.Open());
  const std::string holdUrl = proxy_.OriginUrl("/hold-open");
  const std::string request = "GET " + holdUrl + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> clients;
  for (DWORD i = 0; i < kRtSlotCount; ++i) {
    int fd = SendRequest(proxy_.ProxyPort(), request);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  // Every slot has to be taken before the extra request goes out; otherwise that request could
  // still find a free record.
  ASSERT_TRUE(WaitFor([&] { return table.Busy() == static_cast<int>(kRtSlotCount); }, 120))
      << "busy: " << table.Busy();

  CurlResult r = proxy_.Curl({"-w", "%{http_code}"}, {proxy_.OriginUrl("/small")});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.writeOut, "200");
  ASSERT_EQ(r.bodies.size(), 1u);
  EXPECT_EQ(r.bodies[0], kSmallBody);
  EXPECT_EQ(table.Find(proxy_.OriginUrl("/small")), -1) << "the 201st request had no record";
  // The extra request did not push out any of the held ones either.
  for (DWORD i = 0; i < kRtSlotCount; ++i) EXPECT_EQ(TableView::Url(table.Record(i)), holdUrl);

  for (int fd : clients) close(fd);
}

// The scanning page with every content-type rule VedraCfg.txt may hold, through the proxy to
// curl: the whole answer, several times the plug-in's page buffer, nests as HTML and its data
// block parses as XML up to the traffic switch and its end.
TEST_F(PluginE2E, ScanningPageLargerThanThePageBufferArrivesWhole) {
  std::string error;
  ASSERT_TRUE(proxy_.Start(0, &error, [](const std::string& product) {
    // Hdr.htm opens the body and AV.htm closes it, so the page nests only if the data block lands
    // between the two.
    std::system(("mkdir -p '" + product + "/Interface'").c_str());
    std::ofstream(product + "/Interface/Hdr.htm") << "<html><head></head><body>";
    std::ofstream(product + "/Interface/AV.htm") << "<p>scanning</p></body></html>";
    std::ofstream file(product + "/VedraCfg.txt", std::ios::binary);
    file << "[TrafficScan]\r\nScanOn=1\r\n[SCANNER_ACTION_FOR_ContentTypes]\r\n";
    for (int i = 0; i < 432; ++i) {
      std::string type = "application/x-rule-" + std::to_string(i) + "; name=\"a&b<c>\"";
      while (type.size() < 127) type += "&\"";
      // Every type is exactly 127 characters. Rule 0 starts at 35 and reaches 127 after 46 pairs;
      // rule 10 starts at 36, reaches 128 and loses its last quote here. The many ampersands and
      // quotes need escaping in the page, which makes it grow well beyond the configured text.
      file << "ContentType" << i << "=" << type.substr(0, 127) << "\r\nAction" << i << "=2\r\n";
    }
  })) << error;
  // With -i the response header is part of the captured body, so page begins with it.
  const CurlResult r = proxy_.Curl({"-i", "-w", "%{http_code}"},
                                   {"http://vendrel.invalid/56058monitor.isaSCANNER"});
  ASSERT_EQ(r.exitCode, 0) << r.writeOut;
  EXPECT_EQ(r.writeOut, "200");
  const std::string& page = r.bodies[0];
  EXPECT_GT(page.size(), 2u * 131072);
  std::string report;
  ASSERT_TRUE(CheckPage(page, &report)) << report << "\n" << page.substr(0, 600);
  // stsct=432 matches the number of rules written above, so none was dropped or cut off.
  EXPECT_NE(report.find(" stsct=432 scant=1 bdav=1 bdavset=2 bdavK=1 bdavkset=2"), std::string::npos) << report;
  EXPECT_NE(page.find("<scant e=\"1\"/>\r\n<bdav e="), std::string::npos);
  EXPECT_NE(page.find("</Data></XML>\r\n<p>scanning</p></body></html>"), std::string::npos);
}

TEST_F(PluginE2E, DebugLogFollowsTheRegistryValue) {
  for (DWORD debug : {1u, 0u}) {
    // A proxy of its own for each pass, so the log of the debug 1 run cannot be there when the
    // debug 0 run looks for a file.
    PluginProxy proxy;
    std::string error;
    ASSERT_TRUE(proxy.Start(debug, &error)) << error;
    CurlResult r = proxy.Curl({"-w", "%{http_code}"}, {proxy.OriginUrl("/small")});
    ASSERT_EQ(r.writeOut, "200");
    proxy.Stop();  // shutdown writes its banners and closes the log
    const std::string log = ReadWholeFile(proxy.DebugLogPath());
    if (debug) {
      EXPECT_NE(log.find("GetFilterVersion initialized Ok"), std::string::npos) << log;
      EXPECT_NE(log.find("MMFposition assigned"), std::string::npos) << log;
      EXPECT_NE(log.find("!ISA IS TERMINATING!"), std::string::npos) << log;
    } else {
      EXPECT_EQ(access(proxy.DebugLogPath().c_str(), F_OK), -1) << "no log file with debug 0";
    }
  }
}

}  // namespace
