/*
 * Runs real requests through the WinHttp calls against a Python peer process and checks status,
 * body and error numbers. The suite starts one plain HTTP peer and shares its port through static
 * members; the HTTPS test starts a second peer with its own certificate. Get carries one request
 * from session to closed handles and folds the outcome into a Result, which the table tests
 * compare case by case. ResendAndHandleRules works on the handles directly, because it needs two
 * sends on one request.
 */
#include "platform/http/http.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/http/http_test_tls.h"
#include "platform/mail/smtp_test_server.h"

namespace {

// The test peer (http_test_server.py): an origin that also answers as a proxy.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With exec the shell is replaced by Python, so pclose later waits on the peer itself.
    FILE* f = popen("exec python3 " VENDREL_SOURCE_DIR "/platform/http/http_test_server.py", "r");
    ASSERT_NE(f, nullptr);
    // Blocks until the peer has printed its port and process id, so no test starts without a port
    // to talk to.
    ASSERT_EQ(fscanf(f, "%d %d", &port_, &pid_), 2);
    pipe_ = f;
  }
  static void TearDownTestSuite() {
    // The signal comes first because pclose waits for the child to end. The check on pid_ matters:
    // kill with 0 would signal the test's own process group.
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (pipe_) pclose(pipe_);
  }


  // received and bodyFailed tell two failures apart: no response at all, or a response whose body
  // broke off. In the second case status and the bytes read so far are kept, so "/cut" ends with
  // 200 and "0123456789".
  struct Result {
    bool received = false;
    DWORD error = 0;  // last error of the failing call
    DWORD status = 0;
    std::string body;
    bool bodyFailed = false;
  };

  // One GET the way the update download makes it.
  static Result Get(const std::string& path, bool viaProxy, int proxyPort, int serverPort,
                    const char* user = nullptr, int receiveMs = 30000, DWORD flags = 0,
                    const char* server = "127.0.0.1") {
    // The checks below are EXPECT, since a fatal ASSERT needs a function that returns void.
    Result out;
    HINTERNET session = WinHttpOpen("Vedra/3.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr,
                                    nullptr, 0);
    EXPECT_NE(session, nullptr);
    // The order is resolve, connect, send, receive, in milliseconds; 0 sets no limit on resolving.
    // Just the last one varies between cases.
    WinHttpSetTimeouts(session, 0, 60000, 30000, receiveMs);
    // A named string, because info below holds a bare pointer into it.
    std::string proxy = "127.0.0.1:" + std::to_string(proxyPort);
    if (viaProxy) {
      WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), ""};
      EXPECT_TRUE(WinHttpSetOption(session, WINHTTP_OPTION_PROXY, &info, sizeof info));
    }
    HINTERNET connect = WinHttpConnect(session, server, static_cast<WORD>(serverPort), 0);
    HINTERNET request =
        WinHttpOpenRequest(connect, "GET", path.c_str(), nullptr, nullptr, nullptr, flags);
    EXPECT_NE(request, nullptr);
    if (user) {
      EXPECT_TRUE(WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_SERVER,
                                        WINHTTP_AUTH_SCHEME_BASIC, user, "secret", nullptr));
    }
    EXPECT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
    out.received = WinHttpReceiveResponse(request, nullptr);
    if (!out.received) {
      // Read at once, before another call can replace the thread's last error.
      out.error = GetLastError();
    } else {
      // Goes in as the buffer size. The NUMBER flag makes the answer a DWORD instead of text.
      DWORD size = sizeof out.status;
      EXPECT_TRUE(WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                      nullptr, &out.status, &size, nullptr));
      // Zero bytes available marks the end of the body, while a false return is a failure; mixing
      // them up would pass off a cut body as complete.
      for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available)) {
          out.bodyFailed = true;
          out.error = GetLastError();
          break;
        }
        if (available == 0) break;
        // The 1,000,000 bytes of "/big" need at least 16 rounds of this buffer.
        char buf[65535];
        DWORD got = 0;
        EXPECT_TRUE(WinHttpReadData(request, buf, sizeof buf, &got));
        out.body.append(buf, got);
      }
    }
    // Closed in the reverse of the order they were opened, children before the session.
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connect);
    WinHttpCloseHandle(session);
    return out;
  }

  // Static because gtest builds a new fixture object for each test, while the peer lives as long
  // as the suite.
  static int port_;
  static int pid_;
  static FILE* pipe_;
};

int HttpTest::port_ = 0;
int HttpTest::pid_ = 0;
FILE* HttpTest::pipe_ = nullptr;

}  // namespace

// What the update download relies on: status codes, the body whole, the proxy used when one is
// named, credentials sent, and WinHTTP's numbers for each way a request fails.
TEST_F(HttpTest, Requests) {
  // Byte i is i % 251, so zero bytes occur too. A full read of 65535 bytes moves the pattern on by
  // 24 (65535 % 251), so repeated or swapped blocks do not compare equal.
  std::string big;
  for (int i = 0; i < 1000000; ++i) big += static_cast<char>(i % 251);
  const int closed = ClosedLoopbackPort();
  // The first six fields are Get's arguments in order; the next four are the Result expected.
  struct Case {
    std::string path;
    bool viaProxy;
    int proxyPort, serverPort;
    const char* user;
    int receiveMs;
    bool received;
    DWORD error;
    DWORD status;
    std::string body;
    bool bodyFailed;
    const char* why;
  };
  // In the proxied cases the server port is 9, a number that reaches the peer inside the absolute
  // address, as "/form" shows. The closed port serves once as proxy and once as server.
  const Case cases[] = {
      {"/ok", false, 0, port_, nullptr, 30000, true, 0, 200, "hello", false, "direct"},
      {"/form", true, port_, 9, nullptr, 30000, true, 0, 200,
       "GET http://127.0.0.1:9/form HTTP/1.1|Vedra/3.0", false,
       "through the named proxy: absolute form, the user agent"},
      {"/big", true, port_, 9, nullptr, 30000, true, 0, 200, big, false,
       "a body larger than the read size and the pause mark arrives whole"},
      {"/auth", false, 0, port_, nullptr, 30000, true, 0, 401, "", false, "no credentials"},
      {"/auth", false, 0, port_, "user", 30000, true, 0, 200, "welcome", false, "basic credentials"},
      {"/missing", false, 0, port_, nullptr, 30000, true, 0, 404, "", false, "a status is an answer"},
      {"/ok", true, closed, 9, nullptr, 30000, false, ERROR_WINHTTP_CANNOT_CONNECT, 0, "", false,
       "the proxy refuses the connection"},
      {"/ok", false, 0, closed, nullptr, 30000, false, ERROR_WINHTTP_CANNOT_CONNECT, 0, "", false,
       "the server refuses it"},
      {"/cut", false, 0, port_, nullptr, 30000, true, ERROR_WINHTTP_CONNECTION_ERROR, 200,
       "0123456789", true, "the body ends early: a failure, not a short file"},
      {"/slow", false, 0, port_, nullptr, 1000, true, ERROR_WINHTTP_TIMEOUT, 200, "", true,
       "silence longer than the receive time-out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Result r = Get(c.path, c.viaProxy, c.proxyPort, c.serverPort, c.user, c.receiveMs);
    EXPECT_EQ(r.received, c.received);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.status, c.status);
    // Sizes are compared first, so a mismatch prints two numbers; the plain == after it keeps a
    // megabyte of body out of the failure message.
    EXPECT_EQ(r.body.size(), c.body.size());
    EXPECT_TRUE(r.body == c.body);
    EXPECT_EQ(r.bodyFailed, c.bodyFailed);
  }
}

// A request can be sent again (the download resends once after a 401), and calls on the
// wrong handle or in the wrong order fail with their numbers.
TEST_F(HttpTest, ResendAndHandleRules) {
  HINTERNET session = WinHttpOpen("Vedra/3.0", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  HINTERNET connect = WinHttpConnect(session, "127.0.0.1", static_cast<WORD>(port_), 0);
  // A null verb means GET.
  HINTERNET request = WinHttpOpenRequest(connect, nullptr, "/auth", nullptr, nullptr, nullptr, 0);
  ASSERT_TRUE(session && connect && request);
  DWORD status = 0, size = sizeof status;
  // Receiving before anything was sent is a matter of handle state; the proxy option further down
  // fails on handle type, as Get sets it on the session.
  EXPECT_FALSE(WinHttpReceiveResponse(request, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  EXPECT_FALSE(WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   nullptr, &status, &size, nullptr));
  EXPECT_FALSE(WinHttpSetOption(request, WINHTTP_OPTION_PROXY, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  EXPECT_EQ(WinHttpConnect(session, "host/with/path", 80, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_URL);

  ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr));
  ASSERT_TRUE(WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                  nullptr, &status, &size, nullptr));
  EXPECT_EQ(status, 401u);
  // Set on the same request handle after the 401, whose body was not read; the second send must
  // still work and bring a new status.
  ASSERT_TRUE(WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC,
                                    "user", "secret", nullptr));
  ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr));
  ASSERT_TRUE(WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                  nullptr, &status, &size, nullptr));
  EXPECT_EQ(status, 200u);
  char buf[16] = {};
  DWORD got = 0;
  // One read is enough here: "welcome" is 7 bytes and the buffer holds 16.
  EXPECT_TRUE(WinHttpReadData(request, buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "welcome");
  EXPECT_TRUE(WinHttpCloseHandle(request));
  EXPECT_TRUE(WinHttpCloseHandle(connect));
  EXPECT_TRUE(WinHttpCloseHandle(session));
}

// HTTPS: the certificate is verified, against the trusted certificates and the asked name, and
// a request that fails that gets 12175, never the body.
TEST_F(HttpTest, HttpsCertificateVerified) {
  // A writable array, since mkdtemp puts the real name over the X characters.
  char dir[] = "/tmp/vendrel-https-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const TestTls tls = MakeTestTls(dir);
  ASSERT_FALSE(tls.ca.empty()) << "openssl could not make the test CA";
  // The two extra arguments are the certificate and its key. This peer's port and pid stay local,
  // apart from the fixture's.
  FILE* f = popen(("exec python3 " VENDREL_SOURCE_DIR "/platform/http/http_test_server.py '" +
                   tls.cert + "' '" + tls.key + "'").c_str(), "r");
  ASSERT_NE(f, nullptr);
  int port = 0, pid = 0;
  ASSERT_EQ(fscanf(f, "%d %d", &port, &pid), 2);
  struct Case {
    const char* trust;  // null: the system store only
    const char* server;
    DWORD flags;
    bool received;
    DWORD error;
    const char* why;
  };
  const Case cases[] = {
      {tls.ca.c_str(), "127.0.0.1", WINHTTP_FLAG_SECURE, true, 0, "a certificate of a trusted CA"},
      {nullptr, "127.0.0.1", WINHTTP_FLAG_SECURE, false, ERROR_WINHTTP_SECURE_FAILURE,
       "the test CA is in no system store"},
      {tls.ca.c_str(), "localhost", WINHTTP_FLAG_SECURE, false, ERROR_WINHTTP_SECURE_FAILURE,
       "a name the certificate does not hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The setting belongs to no session handle and would carry over to the next case, so each case
    // sets it and the line after the loop clears it.
    WinHttpTestTrustFile(c.trust);
    Result r = Get("/ok", false, 0, port, nullptr, 30000, c.flags, c.server);
    EXPECT_EQ(r.received, c.received);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.body, c.received ? "hello" : "");
  }
  WinHttpTestTrustFile(nullptr);
  HINTERNET session = WinHttpOpen("Vedra/3.0", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  HINTERNET connect = WinHttpConnect(session, "127.0.0.1", static_cast<WORD>(port), 0);
  // The expected null leaves no request handle to close, just connect and session.
  EXPECT_EQ(WinHttpOpenRequest(connect, "GET", "/ok", nullptr, nullptr, nullptr, 0x100), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "an unknown flag";
  WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);
  kill(pid, SIGTERM);
  pclose(f);
  // Removed last, once pclose has waited for the peer that was given files from this folder.
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}
