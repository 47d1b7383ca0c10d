// Interface URLs: recognising the addresses, the early access check (while the request is
// collected) and the late one (when the network's answer comes back), through the test host.
#include "filter/pipeline/interface_access.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/response_header.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "tests/support/filter_test_host.h"

namespace {

constexpr DWORD kFlags = kFilterFlags;
constexpr DWORD kFinished = SF_STATUS_REQ_FINISHED;
const std::string kAddress = DEFAULT_INTERFACE_ADDRESS;

// What the interface entry was called with.
struct Served {
  int calls = 0;
  std::string url;
  DWORD addressLength = 0;
} g_served;

void RecordingInterface(HTTP_FILTER_CONTEXT* pfc, const char* url, RequestObject*,
                        DWORD addressLength, DWORD) {
  ++g_served.calls;
  g_served.url = url;
  g_served.addressLength = addressLength;
  char page[] = "HTTP/1.1 200 OK\r\n\r\ninterface page";
  DWORD n = sizeof page - 1;
  pfc->WriteClient(pfc, page, &n, 0);
}

HandlerResult RecordingSavedFile(HTTP_FILTER_CONTEXT*, RequestObject* obj, DWORD addressLength,
                                 DWORD) {
  ++g_served.calls;
  g_served.url = std::string("saved:") + obj->url;
  g_served.addressLength = addressLength;
  return HandlerResult::kFinishedKeepConnection;
}

class InterfaceAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = std::make_unique<RtDataTable>();
    AttachRtDataTable(table_.get());
    ResetSettings(&g_plugin.settings);
    ResetDownloadPage(&g_plugin.downloadPage);
    g_served = {};
    SetInterfaceEntries(RecordingInterface, RecordingSavedFile);
  }
  void TearDown() override {
    SetInterfaceEntries(nullptr, nullptr);
    AttachRtDataTable(nullptr);
    ResetSettings(&g_plugin.settings);
    ResetDownloadPage(&g_plugin.downloadPage);
  }
  static void Allow(const char* list) { CopyText(g_plugin.settings.allowedIPs, list); }

  std::unique_ptr<RtDataTable> table_;
};

TEST_F(InterfaceAccess, AddressesRecognisedByPrefixAndSlash) {
  const DWORD n = static_cast<DWORD>(kAddress.size());
  const DWORD n2 = static_cast<DWORD>(strlen(DEFAULT_LINK_BACK_ADDRESS));
  const struct {
    std::string url;
    DWORD length;
  } cases[] = {
      {kAddress + "/", n},
      {"HTTP://VENDREL.INVALID/56058monitor.isaNOW", n},
      {std::string(DEFAULT_LINK_BACK_ADDRESS) + "/x", n2},
      {kAddress, 0},                   // no "/" after it
      {kAddress + ":80/", 0},          // a port is another address
      {kAddress + ".example/", 0},     // a longer host
      {"http://other.test/" + kAddress + "/", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(InterfaceAddressLength(c.url.c_str()), c.length) << c.url;
  CopyText(g_plugin.downloadPage.linkBackAddress, "http://monitor.example.test:8080");
  EXPECT_EQ(InterfaceAddressLength("http://Monitor.Example.Test:8080/56058monitor.isaNOW"), 32u)
      << "an address set by the template";
  EXPECT_EQ(InterfaceAddressLength((std::string(DEFAULT_LINK_BACK_ADDRESS) + "/x").c_str()), 0u);
}

TEST_F(InterfaceAccess, EarlyGetIsAnsweredWhenAllowed) {
  const struct {
    const char* why;
    const char* list;
    std::string path;
    const char* user;
    bool answered;
  } cases[] = {
      {"start page needs no check", ";10.9.9.9;", "/", "", true},
      {"static files need no check", ";10.9.9.9;", "/56058monitor.isa/Hdr.htm", "", true},
      {"configuration page, client not in the list", ";10.9.9.9;", "/56058monitor.isaCONFIG", "", false},
      {"static-file text appended to a configuration page",
       ";10.9.9.9;", "/56058monitor.isaCONFIG/56058monitor.isa/x", "", false},
      {"client address in the list", ";10.9.9.9;;127.0.0.1;", "/56058monitor.isaCONFIG", "", true},
      {"user in the list, any case", ";10.9.9.9;;Alice;", "/56058monitor.isaCONFIG", "alice", true},
      {"empty list lets everybody in", "", "/56058monitor.isaCONFIG", "", true},
  };
  for (const auto& c : cases) {
    Allow(c.list);
    g_served = {};
    FilterTestConnection conn(HttpFilterProc, kFlags);
    conn.SetVariable("REMOTE_USER", c.user);
    const std::string request =
        "GET " + kAddress + c.path + " HTTP/1.1\r\nHost: vendrel.invalid\r\n\r\n";
    const DWORD status = conn.ClientData(request, request.size());
    if (c.answered) {
      EXPECT_EQ(status, kFinished) << c.why;
      EXPECT_EQ(g_served.calls, 1) << c.why;
      EXPECT_EQ(g_served.url, kAddress + c.path) << c.why;
      EXPECT_EQ(g_served.addressLength, kAddress.size()) << c.why;
      EXPECT_EQ(conn.ToServer(), "") << c.why << ": nothing reaches the network";
      EXPECT_EQ(conn.ToClient(), "HTTP/1.1 200 OK\r\n\r\ninterface page") << c.why;
      auto* obj = static_cast<RequestObject*>(conn.ContextWord());
      EXPECT_EQ(obj->state, kStateIdle) << c.why;
      EXPECT_EQ(obj->slot, kRtSlotCount) << c.why;
    } else {
      EXPECT_EQ(status, static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION)) << c.why;
      EXPECT_EQ(g_served.calls, 0) << c.why;
      EXPECT_EQ(conn.ToServer(), request) << c.why << ": goes on to the network";
    }
  }
}

TEST_F(InterfaceAccess, SavedFilesAreHandedOverBeforeAnyCheck) {
  Allow(";10.9.9.9;");
  FilterTestConnection conn(HttpFilterProc, kFlags);
  const std::string url = kAddress + "/123T240101120000.txt.binXMysMsetup.exe";
  const std::string request = "GET " + url + " HTTP/1.1\r\n\r\n";
  EXPECT_EQ(conn.ClientData(request, request.size()),
            static_cast<DWORD>(SF_STATUS_REQ_FINISHED_KEEP_CONN));
  EXPECT_EQ(g_served.url, "saved:" + url);
}

TEST_F(InterfaceAccess, WithProxyAuthenticationNothingIsAnsweredBeforeIt) {
  // An allowed address, an empty list, the start page, a saved file: the proxy authenticates
  // the request first, and the answer comes on the late path with the user it found.
  for (const char* list : {";127.0.0.1;", ""}) {
    for (const std::string path : {"/56058monitor.isaCONFIG", "/", "/1T2.txt.binXMysMa.exe"}) {
      Allow(list);
      g_served = {};
      FilterTestConnection conn(HttpFilterProc, kFlags);
      conn.SetVariable(VENDREL_PROXY_AUTH_VARIABLE, "basic");
      conn.SetVariable("REMOTE_USER", "alice");  // authenticated earlier on the connection
      const std::string request = "GET " + kAddress + path + " HTTP/1.1\r\n\r\n";
      EXPECT_EQ(conn.ClientData(request, request.size()),
                static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION)) << path;
      EXPECT_EQ(g_served.calls, 0) << path;
      EXPECT_EQ(conn.ToServer(), request) << path << ": goes on to the proxy";
    }
  }
}

TEST_F(InterfaceAccess, WithoutTheWebInterfaceAnAllowedRequestGetsAShortPage) {
  SetInterfaceEntries(nullptr, nullptr);
  FilterTestConnection conn(HttpFilterProc, kFlags);
  const std::string request = "GET " + kAddress + "/ HTTP/1.1\r\n\r\n";
  EXPECT_EQ(conn.ClientData(request, request.size()), kFinished);
  EXPECT_EQ(conn.ToClient().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(conn.ToClient().find("not available"), std::string::npos);
  EXPECT_EQ(conn.Mask(), 0u);
}

// A request that went to the network comes back with the proxy's answer: the late check.
class LateInterface : public InterfaceAccess {
 protected:
  DWORD Late(const std::string& method, const std::string& path, const std::string& answer,
             const char* user = "") {
    conn_ = std::make_unique<FilterTestConnection>(HttpFilterProc, kFlags);
    conn_->SetVariable("REMOTE_USER", user);
    const std::string request = method + " " + kAddress + path + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    conn_->ClientData(request, request.size());
    conn_->ServerChunk(answer.substr(0, 1));  // sets the object up for the response
    conn_->ClearOutput();
    auto* obj = static_cast<RequestObject*>(conn_->ContextWord());
    memcpy(obj->data, answer.data(), answer.size());
    obj->held = static_cast<DWORD>(answer.size());
    HTTP_FILTER_RAW_DATA raw = {obj->data, obj->held, obj->capacity, 0};
    DWORD status = static_cast<DWORD>(CollectResponseHeader(conn_->Context(), &raw, obj, 0xDAFAD000));
    dropped_ = raw.cbInData == 0;
    return status;
  }
  std::unique_ptr<FilterTestConnection> conn_;
  bool dropped_ = false;
};

const std::string kProxyAnswer =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 9\r\nX-Vendrel-Error: host-not-found\r\n\r\nnot found";

TEST_F(LateInterface, RefusedUnlessAllowed) {
  Allow(";10.9.9.9;");
  EXPECT_EQ(Late("POST", "/56058monitor.isaCONFIG", kProxyAnswer), kFinished);
  const std::string& page = conn_->ToClient();
  EXPECT_EQ(page.rfind("HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n"
                       "Connection: close\r\nContent-Security-Policy: script-src 'none'; object-src "
                       "'none'; base-uri 'none'\r\n\r\n<html><head>",
                       0),
            0u) << "the page runs no script at all";
  EXPECT_NE(page.find("<b>127.0.0.1  Access to the Vendrel web interface of vendrel-proxy was DENIED.<br></b>"),
            std::string::npos);
  EXPECT_NE(page.find("Description"), std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 44), "</td></tr></tbody></table><br></body></html>");
  EXPECT_TRUE(dropped_) << "the proxy's own answer does not follow the page";
  EXPECT_EQ(g_served.calls, 0);
  EXPECT_EQ(conn_->Mask(), 0u);

  Allow("");
  EXPECT_EQ(Late("POST", "/56058monitor.isaCONFIG", kProxyAnswer), kFinished);
  EXPECT_NE(conn_->ToClient().find("DENIED"), std::string::npos) << "an empty list allows nothing here";
}

TEST_F(LateInterface, AllowedServedAndProxyAuthenticationPassesOn) {
  Allow(";10.9.9.9;;Bob;");
  EXPECT_EQ(Late("POST", "/56058monitor.isaCONFIG", kProxyAnswer, "bob"), kFinished);
  EXPECT_EQ(g_served.calls, 1);
  EXPECT_EQ(conn_->ToClient(), "HTTP/1.1 200 OK\r\n\r\ninterface page");

  g_served = {};
  Allow(";10.9.9.9;");
  EXPECT_EQ(Late("POST", "/56058monitor.isaSiteBlocked?u=x", kProxyAnswer), kFinished);
  EXPECT_EQ(g_served.calls, 1) << "the block notice is served to everybody";

  // What the early path serves without a check comes this way when the proxy authenticates.
  for (const std::string path : {"/", "/56058monitor.isa/Hdr.htm"}) {
    g_served = {};
    EXPECT_EQ(Late("GET", path, kProxyAnswer), kFinished) << path;
    EXPECT_EQ(g_served.url, kAddress + path);
  }
  g_served = {};
  const std::string saved = "/123T240101120000.txt.binXMysMsetup.exe";
  EXPECT_EQ(Late("GET", saved, kProxyAnswer), static_cast<DWORD>(SF_STATUS_REQ_FINISHED_KEEP_CONN));
  EXPECT_EQ(g_served.url, "saved:" + kAddress + saved);
  EXPECT_TRUE(dropped_);

  g_served = {};
  EXPECT_EQ(Late("POST", "/56058monitor.isaCONFIG", "HTTP/1.1 407 Proxy Auth\r\n\r\n"), 0u);
  EXPECT_EQ(conn_->ToClient(), "") << "a 407 goes to the client so that it can log on";
  EXPECT_FALSE(dropped_);
}

}  // namespace
