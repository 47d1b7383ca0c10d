// The client data handler through the in-process host: holding the request while scanning,
// the Range and Accept-Encoding rewrites, the whitelist, URL rebuilding and buffer overflow.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/interface_access.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "tests/support/filter_test_host.h"

namespace {

constexpr DWORD kFlags = kFilterFlags;
constexpr DWORD kNext = SF_STATUS_REQ_NEXT_NOTIFICATION;

std::string Get(const std::string& target, const std::string& headers) {
  return "GET " + target + " HTTP/1.1\r\nHost: files.example.test\r\n" + headers + "\r\n";
}

class ClientData : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = std::make_unique<RtDataTable>();
    AttachRtDataTable(table_.get());
    ResetSettings(&g_plugin.settings);
    g_plugin.settings.scanExcludedURLs[0] = '\0';
    Scanning(true);
  }
  void TearDown() override {
    AttachRtDataTable(nullptr);
    ResetSettings(&g_plugin.settings);
  }
  static void Scanning(bool on) {
    g_plugin.settings.trafficScanOn = on;
    g_plugin.settings.avScanOn = on;
    g_plugin.settings.avkScanOn = 0;
  }
  static RequestObject* Obj(FilterTestConnection& c) {
    return static_cast<RequestObject*>(c.ContextWord());
  }
  // What reaches the server for request sent in one chunk.
  static std::string Forwarded(const std::string& request) {
    FilterTestConnection c(HttpFilterProc, kFlags);
    EXPECT_EQ(c.ClientData(request, request.size()), kNext);
    return c.ToServer();
  }

  std::unique_ptr<RtDataTable> table_;
};

TEST_F(ClientData, HeaderInThreeChunksIsHeldWhileScanningAndPassesAsItCameOtherwise) {
  const std::string request =
      Get("http://files.example.test/setup.exe",
          "Range: bytes=0-99\r\nAccept-Encoding: gzip, deflate\r\nUser-Agent: t\r\n");
  const std::string rewritten =
      Get("http://files.example.test/setup.exe",
          "Vendrel: pd      \r\nAccept-Encoding: FFFF, FFFFFFF\r\nUser-Agent: t\r\n");
  const std::vector<size_t> cuts = {20, 40, request.size() - 60};
  for (bool scanning : {true, false}) {
    Scanning(scanning);
    FilterTestConnection c(HttpFilterProc, kFlags);
    size_t at = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
      const std::string chunk = request.substr(at, cuts[i]);
      at += cuts[i];
      c.ClearOutput();
      EXPECT_EQ(c.ClientChunk(chunk), kNext);
      if (!scanning)
        EXPECT_EQ(c.ToServer(), chunk) << "chunk " << i;
      else if (i < 2)
        EXPECT_EQ(c.ToServer(), "") << "chunk " << i << " is held";
      else
        EXPECT_EQ(c.ToServer(), rewritten) << "the third carries the whole rewritten header";
    }
    EXPECT_EQ(Obj(c)->state, kStateGet);
    EXPECT_EQ(Obj(c)->holdRequest, 0);
  }
}

// The header ends at its first "\r\n\r\n", else at its first "\n\n"; a held request waits
// for either.
TEST_F(ClientData, HeaderEndsAtTheFirstEmptyLineOfEitherForm) {
  const struct {
    std::string request;
    DWORD length;  // 0: not complete
  } cases[] = {
      {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n", 45},
      {"GET http://a.test/ HTTP/1.1\nHost: a.test\n\n", 42},
      {"GET http://a.test/ HTTP/1.1\nX: 1\n\nHost: a.test\r\n\r\n", 50},
      {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\nbody", 44},
      {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n", 0},
  };
  for (const auto& k : cases) {
    FilterTestConnection c(HttpFilterProc, kFlags);
    EXPECT_EQ(c.ClientData(k.request, k.request.size()), kNext) << k.request;
    EXPECT_EQ(Obj(c)->requestHeaderLength, k.length) << k.request;
    EXPECT_EQ(c.ToServer(), k.length != 0 ? k.request : "") << k.request;
  }
}

TEST_F(ClientData, RewritesKeepTheRequestLength) {
  const struct {
    const char* why;
    std::string headers;
    std::string expected;
  } cases[] = {
      {"both encodings", "Accept-Encoding: gzip, deflate\r\n", "Accept-Encoding: FFFF, FFFFFFF\r\n"},
      {"x-gzip alone: gzip is found first", "Accept-Encoding: x-gzip\r\n", "Accept-Encoding: x-FFFF\r\n"},
      {"any case, every occurrence", "accept-encoding: GZIP, gzip\r\n", "accept-encoding: FFFF, FFFF\r\n"},
      {"any coding would let the server choose", "Accept-Encoding: *\r\n", "Accept-Encoding: F\r\n"},
      {"compress too", "Accept-Encoding: x-compress\r\n", "Accept-Encoding: x-FFFFFFFF\r\n"},
      {"a second line is rewritten too", "Accept-Encoding: identity\r\nAccept-Encoding: gzip\r\n",
       "Accept-Encoding: identity\r\nAccept-Encoding: FFFF\r\n"},
      {"no blank after the colon", "Accept-Encoding:gzip\r\n", "Accept-Encoding:FFFF\r\n"},
      {"a name that only ends like it stays", "X-Accept-Encoding: gzip\r\n", "X-Accept-Encoding: gzip\r\n"},
      {"brotli and zstd tokens too", "Accept-Encoding: gzip, deflate, br, zstd\r\n",
       "Accept-Encoding: FFFF, FFFFFFF, FF, FFFF\r\n"},
      {"br inside another name stays", "Accept-Encoding: vbrx\r\n", "Accept-Encoding: vbrx\r\n"},
      {"an encoding line of any length",
       "Accept-Encoding: gzip" + std::string(240, ' ') + "\r\n",
       "Accept-Encoding: FFFF" + std::string(240, ' ') + "\r\n"},
      {"range padded with blanks", "Range: bytes=0-99\r\n", "Vendrel: pd      \r\n"},
      {"range in lower case", "range: bytes=100-\r\n", "Vendrel: pd      \r\n"},
      {"a range line of any length",
       "Range: bytes=" + std::string(1100, '1') + "-\r\n",
       "Vendrel: pd" + std::string(1103, ' ') + "\r\n"},
      {"a range of another unit", "Range: items=1-2\r\n", "Vendrel: pd     \r\n"},
      {"no blank after the colon", "Range:bytes=1-\r\n", "Vendrel: pd   \r\n"},
      {"a tab after the colon", "Range:\tbytes=0-\r\n", "Vendrel: pd    \r\n"},
      {"blanks before the colon", "Range  : bytes=0-\r\n", "Vendrel: pd      \r\n"},
      {"every Range line", "Range: bytes=0-1\r\nX: y\r\nRANGE: bytes=5-\r\n",
       "Vendrel: pd     \r\nX: y\r\nVendrel: pd    \r\n"},
      {"a line too short for the stub loses its name", "Range:1-\r\n", "XXXXX:1-\r\n"},
      {"a name that only ends like it stays", "X-Range: bytes=0-\r\n", "X-Range: bytes=0-\r\n"},
      {"a value that looks like it stays", "X-Note: a\r\n Range: bytes=0-\r\n",
       "X-Note: a\r\n Range: bytes=0-\r\n"},
  };
  for (const auto& c : cases) {
    const std::string request = Get("/a.exe", c.headers);
    const std::string out = Forwarded(request);
    EXPECT_EQ(out, Get("/a.exe", c.expected)) << c.why;
    EXPECT_EQ(out.size(), request.size()) << c.why;
  }
}

TEST_F(ClientData, WhitelistedRequestsKeepRangeAndEncodings) {
  const std::string headers = "Range: bytes=0-99\r\nAccept-Encoding: gzip, deflate\r\n";
  const struct {
    const char* why;
    const char* urls;
    const char* ips;
  } cases[] = {
      {"host entry", ";files.example.test;", ""},
      {"parent domain entry", ";*.example.test;", ""},
      {"client address", "", ";10.0.0.9;;127.0.0.1;"},
  };
  for (const auto& c : cases) {
    CopyText(g_plugin.settings.scanExcludedURLs, c.urls);
    CopyText(g_plugin.settings.scanExcludedIPs, c.ips);
    FilterTestConnection conn(HttpFilterProc, kFlags);
    const std::string request = Get("http://files.example.test/a.exe", headers);
    conn.ClientData(request, request.size());
    EXPECT_EQ(conn.ToServer(), request) << c.why;
  }
  // Other sites and addresses are rewritten.
  CopyText(g_plugin.settings.scanExcludedURLs, ";*.other.test;");
  CopyText(g_plugin.settings.scanExcludedIPs, "");
  EXPECT_NE(Forwarded(Get("http://files.example.test/a.exe", headers)),
            Get("http://files.example.test/a.exe", headers));
}

TEST_F(ClientData, RelativeTargetsAreRebuiltButNeverConnect) {
  const struct {
    std::string request;
    const char* url;
    LONG state;
  } cases[] = {
      {"GET /dir/a.zip?x=1 HTTP/1.1\r\nHost:  \"files.example.test:8080\" \r\n\r\n",
       "http://files.example.test:8080/dir/a.zip?x=1", kStateGet},
      {"POST /form HTTP/1.1\r\nHost: h.test\r\nContent-Length: 0\r\n\r\n", "http://h.test/form", kStatePost},
      {"GET http://abs.test/x HTTP/1.1\r\nHost: other.test\r\n\r\n", "http://abs.test/x", kStateGet},
      {"get ftp://ftp.test/f HTTP/1.1\r\nHost: other.test\r\n\r\n", "ftp://ftp.test/f", kStateGet},
      {"GET /nohost HTTP/1.1\r\n\r\n", "/nohost", kStateGet},
      {"CONNECT h.test:443 HTTP/1.1\r\nHost: h.test:443\r\n\r\n", "h.test:443", kStateConnect},
  };
  for (const auto& c : cases) {
    FilterTestConnection conn(HttpFilterProc, kFlags);
    conn.ClientData(c.request, c.request.size());
    ASSERT_NE(Obj(conn), nullptr);
    EXPECT_STREQ(Obj(conn)->url, c.url) << c.request;
    EXPECT_EQ(Obj(conn)->state, c.state) << c.request;
    EXPECT_EQ(conn.ToServer(), c.request) << "no rewrite applies";
    ASSERT_LT(Obj(conn)->slot, kRtSlotCount);
    EXPECT_STREQ(table_->records[Obj(conn)->slot].statusText,
                 c.state == kStateConnect ? "Connecting and uploading ..."
                                          : "DNS resolving and connecting...");
  }
}

TEST_F(ClientData, HeldRequestOutgrowingTheBufferGoesOnWholeAndInOrder) {
  std::string request = "GET http://h.test/a HTTP/1.1\r\nX-Big: " + std::string(70000, 'b');
  request += "\r\n\r\n";
  FilterTestConnection c(HttpFilterProc, kFlags);
  EXPECT_EQ(c.ClientData(request, {30000, 30000, 10000}), kNext);
  EXPECT_EQ(c.ToServer(), request) << "nothing lost, nothing reordered";
  EXPECT_EQ(Obj(c)->state, kStateGet);
  EXPECT_EQ(Obj(c)->holdRequest, 0);
}

TEST_F(ClientData, OtherMethodsAreReleasedUntouchedAndArrayQueriesAreNotMonitored) {
  const std::string head = "HEAD http://h.test/a HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n";
  FilterTestConnection c(HttpFilterProc, kFlags);
  c.ClientData(head, {10});
  EXPECT_EQ(c.ToServer(), head);
  EXPECT_EQ(Obj(c)->state, kStateOtherMethod);

  const std::string array = Get(std::string(kArrayAuthPrefix) + "member=1",
                                "Range: bytes=0-1\r\n");
  FilterTestConnection a(HttpFilterProc, kFlags);
  EXPECT_EQ(a.ClientData(array, {15}), kNext);
  EXPECT_EQ(a.ToServer(), array) << "held bytes go on, unrewritten";
  EXPECT_EQ(a.Mask(), 0u) << "every notification is off for it";
  EXPECT_EQ(Obj(a)->state, kStateIdle);
  EXPECT_EQ(Obj(a)->slot, kRtSlotCount);
}

}  // namespace
