// Response buffering, delivery, end of request and blocking, through the in-process filter host,
// with a slot responder process answering the scans on a real channel.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/response_buffer.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/service/event_log.h"
#include "tests/scanclient/responder_process.h"
#include "tests/support/filter_test_host.h"

namespace {

constexpr DWORD kFlags = kFilterFlags;
constexpr DWORD kNext = SF_STATUS_REQ_NEXT_NOTIFICATION;

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// A gzip-looking body (real type 20, held and scanned by the default table) of size bytes; with
// zip set a zip-looking one (real type 8, whose status window action is held the same way).
std::string GzipBody(size_t size, bool infected, bool zip = false) {
  std::string body = zip ? "PK\x03\x04" : "\x1f\x8b\x08";
  body.reserve(size);
  unsigned x = 12345;
  while (body.size() < size) {
    x = x * 1103515245u + 12345u;
    body.push_back(static_cast<char>(x >> 16));
  }
  if (infected) body.replace(size / 2, sizeof kEicar - 1, kEicar);
  return body;
}

std::string Header(const std::string& type, long long length) {
  std::string h = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n";
  if (length >= 0) h += "Content-Length: " + std::to_string(length) + "\r\n";
  return h + "\r\n";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Buffering : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeTestRoot("vbuf", &root_, &ns_));

    ResetSettings(&g_plugin.settings);
    CopyText(g_plugin.settings.scanningDirectory, (root_ + "/Proc").c_str());
    g_plugin.settings.scanExcludedURLs[0] = '\0';
    g_plugin.settings.trafficScanOn = 1;
    g_plugin.settings.avScanOn = 0;
    g_plugin.settings.avkScanOn = 1;
    g_plugin.terminating = FALSE;
    table_ = std::make_unique<RtDataTable>();
    AttachRtDataTable(table_.get());
    OpenMonitoringStores(&g_plugin.stores, "");
    ASSERT_NE(g_plugin.stores.site, nullptr);
    FilterChannelSettings channel{nullptr, false, true};
    ASSERT_TRUE(OpenFilterChannel(&g_plugin.channel, channel, nullptr));
    g_plugin.channel.view->ActiveKavInstance = 1;
    responder_ = StartResponder(VENDREL_BIN_DIR, g_plugin.channel.view, ENGINE_KAV, 1);
    ASSERT_GT(responder_, 0);
  }

  void TearDown() override {
    BlockedLogClose(&g_plugin.blockedLog);
    if (TimeSeamActive()) TimeSeamRelease();
    StopResponder(responder_);
    CloseFilterChannel(&g_plugin.channel);
    CloseMonitoringStores(&g_plugin.stores);
    AttachRtDataTable(nullptr);
    ResetSettings(&g_plugin.settings);
    RemoveTestRoot(root_, ns_);
  }

  // A connection whose client asked for url.
  std::unique_ptr<FilterTestConnection> Connect(const std::string& url) {
    auto c = std::make_unique<FilterTestConnection>(HttpFilterProc, kFlags);
    c->SetVariable("URL", url);
    c->ClientData("GET " + url + " HTTP/1.1\r\nHost: origin.test\r\n\r\n", 4096);
    return c;
  }
  static RequestObject* Obj(FilterTestConnection& c) {
    return static_cast<RequestObject*>(c.ContextWord());
  }

  std::string root_;
  std::string ns_;
  std::unique_ptr<RtDataTable> table_;
  pid_t responder_ = -1;
};

TEST_F(Buffering, PassedResponseGoesOnInOneChunkUnchanged) {
  auto c = Connect("http://origin.test/page.html");
  const std::string body = "<html><body>" + std::string(300, 'p') + "</body></html>";
  const std::string first = Header("text/html", static_cast<long long>(body.size()) + 5) + body;
  EXPECT_EQ(c->ServerChunk(first), kNext);
  EXPECT_EQ(c->ToClient(), first);
  EXPECT_EQ(c->ServerChunk("tail!"), kNext) << "later chunks pass skipped";
  EXPECT_EQ(c->ToClient(), first + "tail!");
  EXPECT_EQ(c->EndOfRequest(), kNext);
  EXPECT_EQ(Obj(*c)->state, kStateIdle);
}

// A held type that ends without body bytes (the answer to a HEAD request, an empty file) goes to
// the client as the server sent it: nothing is scanned and nothing refused, also for a client
// that would get a status window.
TEST_F(Buffering, HeldTypesWithoutABodyPassAsSent) {
  const char* types[] = {"application/x-zip-compressed", "application/x-msdownload",
                         "application/x-rar-compressed", "application/msword",
                         "application/vnd.ms-excel", "application/vnd.ms-powerpoint",
                         "audio/mpeg", "application/vnd.ms-pps", "application/pdf",
                         "application/java-archive", "application/x-gzip"};
  const struct {
    const char* why;
    const char* method;
    const char* length;  // the Content-Length field
    const char* accept;
  } ways[] = {
      {"HEAD", "HEAD", "10310", ""},
      {"empty file", "GET", "0", ""},
      {"empty file, no length", "GET", nullptr, ""},
      {"empty file to a browser", "GET", "0", "Accept: text/html\r\n"},
  };
  for (const char* type : types) {
    for (const auto& w : ways) {
      SCOPED_TRACE(std::string(type) + ", " + w.why);
      const std::string url = "http://origin.test/file";
      auto c = std::make_unique<FilterTestConnection>(HttpFilterProc, kFlags);
      c->SetVariable("URL", url);
      c->ClientData(std::string(w.method) + " " + url + " HTTP/1.1\r\nHost: origin.test\r\n" +
                        w.accept + "\r\n",
                    4096);
      std::string header = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\n";
      if (w.length != nullptr) header += "Content-Length: " + std::string(w.length) + "\r\n";
      header += "\r\n";
      EXPECT_EQ(c->ServerChunk(header), kNext);
      EXPECT_EQ(c->EndOfRequest(), kNext);
      EXPECT_EQ(c->ToClient(), header);
      EXPECT_EQ(Obj(*c)->state, kStateIdle);
    }
  }
  EXPECT_STREQ(ScanSlotOf(g_plugin.channel.view, ENGINE_KAV, 1, 0).Command, "") << "no scan";
}

// A held download of several megabytes, with and without a finding, in the chunk sizes of the
// test host and of vendrel-proxy: nothing before the verdict while it comes within
// HeadAfterSeconds, then the whole response or the refusal (error, nothing sent, so the proxy
// answers 403); with the header's time passed at once (0), the header first and one keep-alive
// byte per 100,001 bytes received, the rest only after the verdict. Bounded memory either way;
// the temp file holds the body.
TEST_F(Buffering, HeldDownloadIsReleasedOnlyAfterTheVerdict) {
  struct Case {
    const char* why;
    size_t chunk;
    bool infected;
    bool zip = false;
  } cases[] = {
      {"clean zip, 64 KiB chunks", 65536, false, true},
      {"clean, 16 KiB chunks", 16384, false},
      {"clean, 1 MiB chunks (taken in pieces)", 1u << 20, false},
      {"infected, 16 KiB chunks", 16384, true},
  };
  for (bool headFirst : {false, true}) {
    g_plugin.settings.headAfterSeconds = headFirst ? 0 : kDefaultHeadAfterSeconds;
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.why) + (headFirst ? ", header at once" : ""));
      const std::string body = GzipBody(3u << 20, k.infected, k.zip);
      const std::string header = Header(k.zip ? "application/zip" : "application/octet-stream",
                                        body.size());
      const std::string response = header + body;
      auto c = Connect(k.zip ? "http://origin.test/clean.zip" : "http://origin.test/f.gz");
      size_t at = 0;
      size_t keepAlives = 0;
      size_t lastKeepAlive = 0;
      bool first = true;
      DWORD status = kNext;
      while (at < response.size()) {
        const size_t n = std::min(k.chunk, response.size() - at);
        status = c->ServerChunk(std::string_view(response).substr(at, n));
        at += n;
        RequestObject* obj = Obj(*c);
        if (at == response.size()) break;
        ASSERT_EQ(status, kNext);
        ASSERT_LT(obj->capacity, kGrowthLimit);
        if (!headFirst) {
          ASSERT_EQ(c->ToClient(), "") << "nothing before the verdict, at " << at;
          continue;
        }
        // The first chunk is typed and releases the header; from then on every chunk that
        // brings the count since the header or the last keep-alive byte to 100,001 brings one
        // more byte.
        if (first) lastKeepAlive = std::min<size_t>(at, 65536);
        if (!first && at - lastKeepAlive >= kKeepAliveVolume && k.chunk <= 65536) {
          ++keepAlives;
          lastKeepAlive = at;
        }
        first = false;
        if (k.chunk > 65536) {
          // Pieces of a large chunk each count for the keep-alive rule.
          keepAlives = c->ToClient().size() - header.size();
          ASSERT_LE(keepAlives, at / kKeepAliveVolume);
        }
        ASSERT_EQ(c->ToClient(), response.substr(0, header.size() + keepAlives)) << "at " << at;
      }
      if (headFirst) {
        EXPECT_GE(keepAlives, 2u);
      }
      const std::string early = headFirst ? response.substr(0, header.size() + keepAlives) : "";
      const std::string tempFile = Obj(*c)->tempFilePath;
      if (k.infected) {
        EXPECT_EQ(status, static_cast<DWORD>(SF_STATUS_REQ_ERROR));
        EXPECT_EQ(c->LastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(c->ToClient(), early) << "nothing more of the body";
        EXPECT_EQ(Obj(*c)->state, kStateIdle);
      } else {
        EXPECT_EQ(status, kNext);
        EXPECT_EQ(ReadFile(tempFile), body) << "the temp file holds the body, only the body";
        EXPECT_TRUE(c->ToClient() == response) << "whole response after the verdict";
        EXPECT_EQ(c->EndOfRequest(), kNext);
        EXPECT_EQ(Obj(*c)->state, kStateIdle);
      }
    }
  }
}

// Without a length the download ends at END_OF_REQUEST, where it is scanned and only then
// delivered (or refused). A header that waited for the verdict goes out with the length of the
// whole body; one that went first (HeadAfterSeconds 0, a client that would see the cut) goes as
// it came. An HTTP/1.0 client, which reads such a body to the close, never gets the header
// before the verdict.
TEST_F(Buffering, DownloadOfUnknownLengthIsScannedAtTheEnd) {
  for (const char* protocol : {"HTTP/1.1", "HTTP/1.0"}) {
    for (bool headFirst : {false, true}) {
      for (bool infected : {false, true}) {
        SCOPED_TRACE(std::string(protocol) + (headFirst ? ", header at once" : "") +
                     (infected ? ", infected" : ", clean"));
        g_plugin.settings.headAfterSeconds = headFirst ? 0 : kDefaultHeadAfterSeconds;
        const std::string body = GzipBody(400000, infected);
        const std::string header = Header("application/octet-stream", -1);
        const std::string response = header + body;
        auto c = std::make_unique<FilterTestConnection>(HttpFilterProc, kFlags);
        c->SetVariable("URL", "http://origin.test/stream.gz");
        c->SetVariable("SERVER_PROTOCOL", protocol);
        c->ClientData(std::string("GET http://origin.test/stream.gz ") + protocol + "\r\n\r\n", 4096);
        EXPECT_EQ(c->ServerData(response, 16384), kNext);
        const bool early = headFirst && std::string(protocol) == "HTTP/1.1";
        const std::string held = c->ToClient();
        EXPECT_EQ(held, early ? response.substr(0, held.size()) : "");
        if (early) {
          EXPECT_LE(held.size(), header.size() + 4) << "header and keep-alive bytes only";
        }
        const DWORD status = c->EndOfRequest();
        if (infected) {
          EXPECT_EQ(status, static_cast<DWORD>(SF_STATUS_REQ_ERROR));
          EXPECT_EQ(c->LastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
          EXPECT_EQ(c->ToClient(), held);
        } else {
          EXPECT_EQ(status, kNext);
          const std::string withLength = header.substr(0, header.size() - 2) +
                                         "Content-Length: 400000\r\n\r\n" + body;
          EXPECT_TRUE(c->ToClient() == (early ? response : withLength))
              << c->ToClient().substr(0, 200);
        }
        EXPECT_EQ(Obj(*c)->state, kStateIdle);
      }
    }
  }
}

// An outage refuses every download alike: the refusals that the gateway's own state causes are
// counted per cause and minute, by request threads at once, and written as one record with the
// count when the minute is over (or the log closes), into the blocked-request log and the event
// log; an infected download keeps its own record; every client still gets its refusal.
TEST_F(Buffering, OutageRefusalsAreCountedPerCauseAndMinute) {
  const std::string folder = root_ + "/debuglogs/";
  ASSERT_TRUE(FsCreateFolders(folder.c_str()));
  SYSTEMTIME start{2027, 1, 0, 5, 10, 5, 10, 0};
  FILETIME local, utc;
  ASSERT_TRUE(SystemTimeToFileTime(&start, &local));
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
  TimeSeamFreeze(FileTimeToU64(utc));
  BlockedLogStart(&g_plugin.blockedLog, folder.c_str(), 5);
  const std::string events = root_ + "/events.txt";
  const int echo = open(events.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
  ASSERT_GE(echo, 0);
  SetEventEcho(echo);
  char dayFile[1024];
  ASSERT_TRUE(BlockedLogFileName(folder.c_str(), start, dayFile, sizeof dayFile));
  auto records = [&] {
    std::vector<BlockedRecordText> read;
    ReadBlockedLog(dayFile, [&](const BlockedRecordText& rq) {
      read.push_back(rq);
      return true;
    });
    return read;
  };
  // One held download; true when it was refused as the proxy refuses (error, access denied).
  auto download = [&](const std::string& url, bool infected, const std::string& reference) {
    auto c = Connect(url);
    c->SetVariable("VENDREL_REFERENCE", reference);
    const std::string body = GzipBody(2000, infected);
    const DWORD status = c->ServerData(Header("application/octet-stream", body.size()) + body, 4096);
    return status == static_cast<DWORD>(SF_STATUS_REQ_ERROR) &&
           c->LastError() == static_cast<DWORD>(ERROR_ACCESS_DENIED);
  };

  g_plugin.channel.view->ActiveKavInstance = 0;  // the worker is gone: nothing serves
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (download("http://origin.test/f" + std::to_string(t) + "-" + std::to_string(i) + ".gz",
                     false, "R-" + std::to_string(t * kEach + i)))
          ++refused;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refused.load(), kThreads * kEach) << "every client gets its refusal";

  g_plugin.channel.view->ActiveKavInstance = 1;
  ASSERT_TRUE(download("http://origin.test/eicar.gz", true, "R-infected"));
  std::vector<BlockedRecordText> read = records();
  ASSERT_EQ(read.size(), 1u) << "the minute is not over: only the finding is written";
  EXPECT_NE(read[0].categories.find("Infected"), std::string::npos) << read[0].categories;
  EXPECT_NE(read[0].categories.find("(reference R-infected)"), std::string::npos);

  TimeSeamAdvance(60 * 1000);  // 10:06: the next refusal writes the minute that is over
  g_plugin.channel.view->ActiveKavInstance = 0;
  ASSERT_TRUE(download("http://origin.test/late.gz", false, "R-late"));
  g_plugin.settings.avkScanOn = 0;  // another cause in the same minute: no engine on at all
  ASSERT_TRUE(download("http://origin.test/none.gz", false, "R-none"));
  read = records();
  ASSERT_EQ(read.size(), 2u);
  const BlockedRecordText& outage = read[1];
  EXPECT_EQ(outage.time, "5.1.2027 10:5");
  EXPECT_EQ(outage.url.rfind("http://origin.test/f", 0), 0u) << "the first refusal is shown";
  EXPECT_EQ(outage.clientAddress, "127.0.0.1");
  EXPECT_EQ(outage.categories.rfind("Antivirus Scanner failure.  Kaspersky antivirus is not "
                                    "running. Please try again later. (200 refusals in this "
                                    "minute, the first shown; references R-",
                                    0),
            0u)
      << outage.categories;

  BlockedLogClose(&g_plugin.blockedLog);  // unload: the current minute is written too
  read = records();
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[2].time, "5.1.2027 10:6");
  EXPECT_EQ(read[2].url, "http://origin.test/late.gz");
  EXPECT_NE(read[2].categories.find("not running. Please try again later. (reference R-late)"),
            std::string::npos)
      << "one refusal in its minute reads as any refusal does: " << read[2].categories;
  EXPECT_NE(read[3].categories.find("no antivirus engine is enabled. (reference R-none)"),
            std::string::npos)
      << read[3].categories;

  SetEventEcho(-1);
  close(echo);
  std::vector<std::string> lines;
  std::istringstream text(ReadFile(events));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << "one event per cause and minute, none for the finding";
  EXPECT_NE(lines[0].find("(an engine is not running): 200 in the minute 5.1.2027 10:05."),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[2].find("(no antivirus engine is on): 1 in the minute 5.1.2027 10:06."),
            std::string::npos)
      << lines[2];
}

// The header of a held download waits HeadAfterSeconds for the verdict, counted from the
// response's first bytes, and then goes ahead to a client that would see a cut; keep-alive
// bytes follow it by time as well as by volume, and all of it after the verdict. An HTTP/1.0
// client gets nothing before the verdict, however long it takes. (A response held without being
// typed no longer exists, so the rule that a keep-alive needs three unsent bytes cannot be met
// by any response.)
TEST_F(Buffering, HeaderAndKeepAliveComeWithTime) {
  for (const char* protocol : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(protocol);
    const bool cutVisible = std::string(protocol) == "HTTP/1.1";
    auto c = std::make_unique<FilterTestConnection>(HttpFilterProc, kFlags);
    c->SetVariable("URL", "http://origin.test/stream.gz");
    c->SetVariable("SERVER_PROTOCOL", protocol);
    c->ClientData(std::string("GET http://origin.test/stream.gz ") + protocol + "\r\n\r\n", 4096);
    const std::string header = Header("application/octet-stream", -1);
    const std::string body = GzipBody(500, false);
    TimeSeamFreeze(116444736000000000ULL + 17000000000000000ULL);
    c->ServerChunk(header + body.substr(0, 200));
    EXPECT_EQ(c->ToClient(), "") << "the header waits for the verdict";
    TimeSeamAdvance(kDefaultHeadAfterSeconds * 1000 - 1);
    c->ServerChunk(body.substr(200, 100));
    EXPECT_EQ(c->ToClient(), "") << "not before its time";
    TimeSeamAdvance(1);
    c->ServerChunk(body.substr(300, 50));
    EXPECT_EQ(c->ToClient(), cutVisible ? header : "") << "the header once its time passed";
    c->ServerChunk(body.substr(350, 50));
    EXPECT_EQ(c->ToClient(), cutVisible ? header : "") << "no keep-alive before its time";
    TimeSeamAdvance(kKeepAliveTime);
    c->ServerChunk(body.substr(400));
    EXPECT_EQ(c->ToClient(), cutVisible ? header + body.substr(0, 1) : "") << "one keep-alive byte";
    TimeSeamRelease();
    EXPECT_EQ(c->EndOfRequest(), kNext);
    const std::string withLength = header.substr(0, header.size() - 2) + "Content-Length: 500\r\n\r\n";
    EXPECT_EQ(c->ToClient(), (cutVisible ? header : withLength) + body) << "the rest after the verdict";
  }
}

// A scan that takes longer than HeadAfterSeconds lets the header go while it waits; when it then
// refuses, the header is all the client got, and the request ends in error (the proxy cuts the
// response: no last chunk, or short of its length).
TEST_F(Buffering, HeaderGoesDuringALongScan) {
  StopResponder(responder_);
  responder_ = StartResponder(VENDREL_BIN_DIR, g_plugin.channel.view, ENGINE_KAV, 1, "hang");
  ASSERT_GT(responder_, 0);
  auto c = Connect("http://origin.test/f.gz");
  const std::string body = GzipBody(100000, false);
  const std::string response = Header("application/octet-stream", body.size()) + body;
  TimeSeamFreeze(116444736000000000ULL + 17000000000000000ULL);
  auto feed = std::async(std::launch::async, [&] { return c->ServerData(response, 16384); });
  while (feed.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    TimeSeamAdvance(1000);
  TimeSeamRelease();
  EXPECT_EQ(feed.get(), static_cast<DWORD>(SF_STATUS_REQ_ERROR)) << "the scan timed out: refused";
  EXPECT_EQ(c->LastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(c->ToClient(), response.substr(0, response.size() - body.size())) << "the header only";
}

// Once WriteClient failed, nothing of the connection reaches the filter any more.
TEST_F(Buffering, NoNotificationAfterAFailedWrite) {
  g_plugin.settings.headAfterSeconds = 0;
  auto c = Connect("http://origin.test/f.gz");
  const std::string body = GzipBody(200000, false);
  const std::string response = Header("application/octet-stream", body.size()) + body;
  c->SetClientGone(true);
  c->ServerChunk(response.substr(0, 16384));  // the header release fails
  EXPECT_EQ(Obj(*c)->state, kStateIdle) << "released";
  const size_t delivered = c->Delivered();
  c->ServerData(response.substr(16384), 16384);
  c->EndOfRequest();
  EXPECT_EQ(c->Delivered(), delivered);
}

// 407 answers are not booked, but their record is freed with its final text.
TEST_F(Buffering, ProxyAuthenticationAnswerBooksNothing) {
  struct Case {
    const char* status;
    const char* text;
    DWORD sites;
  } cases[] = {
      {"407 Proxy Authentication Required", "Proxy Auth. Request", 0},
      {"404 Not Found", "Not found", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    memset(g_plugin.stores.site, 0, sizeof *g_plugin.stores.site);
    auto c = Connect("http://auth.test/x");
    const DWORD slot = Obj(*c)->slot;
    ASSERT_LT(slot, kRtSlotCount);
    const std::string body(150, 'b');
    c->ServerChunk(std::string("HTTP/1.1 ") + k.status + "\r\nContent-Length: 150\r\n\r\n" + body);
    EXPECT_EQ(c->EndOfRequest(), kNext);
    EXPECT_EQ(table_->records[slot].busy, 0);
    EXPECT_STREQ(table_->records[slot].statusText, k.text);
    EXPECT_EQ(g_plugin.stores.site->recordCount, k.sites);
  }
}

// The stop command of the monitoring page ends the request at its next chunk.
TEST_F(Buffering, StopCommandEndsTheRequestAtTheNextChunk) {
  for (const char* url : {"http://origin.test/f.gz", "http://origin.test/page.html"}) {
    SCOPED_TRACE(url);
    auto c = Connect(url);
    const std::string body = GzipBody(200000, false);
    const std::string response = Header("application/octet-stream", body.size()) + body;
    EXPECT_EQ(c->ServerChunk(response.substr(0, 16384)), kNext);
    const DWORD slot = Obj(*c)->slot;
    ASSERT_LT(slot, kRtSlotCount);
    EXPECT_FALSE(c->Stopped());
    table_->records[slot].command = kRtCommandStop;
    const size_t before = c->ToClient().size();
    EXPECT_EQ(c->ServerChunk(response.substr(16384, 16384)),
              static_cast<DWORD>(SF_STATUS_REQ_ERROR));
    EXPECT_EQ(table_->records[slot].busy, 0);
    EXPECT_TRUE(c->Ended());
    // A cut, which the proxy logs as the administrator's stop, not as a refusal or a failure.
    EXPECT_TRUE(c->Stopped());
    EXPECT_EQ(c->LastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(c->ToClient().size(), before) << "nothing of the chunk goes on";
  }
}

// A header that never ends within the postpone cap: the request turns skipped, and what was
// held back goes first, in order, before the later chunks pass.
// A header longer than can be held for inspection: with traffic scanning the response is
// refused (the origin must not choose to go unscanned); without it the held bytes go out in order.
TEST_F(Buffering, HeaderOutgrowingThePostponeCap) {
  std::string response = "HTTP/1.1 200 OK\r\n";
  while (response.size() < 400000) response += "X-Filler: " + std::string(80, 'f') + "\r\n";
  response += "\r\nbody";
  auto c = Connect("http://origin.test/endless-header");
  EXPECT_EQ(c->ServerData(response, 16384), static_cast<DWORD>(SF_STATUS_REQ_ERROR));
  EXPECT_EQ(c->ToClient(), "");
  g_plugin.settings.trafficScanOn = 0;
  c = Connect("http://origin.test/endless-header");
  EXPECT_EQ(c->ServerData(response, 16384), kNext);
  EXPECT_TRUE(c->ToClient() == response);
  EXPECT_LT(Obj(*c)->capacity, kGrowthLimit);
  EXPECT_EQ(c->EndOfRequest(), kNext);
}

// A held download over the hold limit never reaches the client before a verdict, whatever its
// length says: refused at once when its length is over, as soon as the bytes are over when it
// has none (or claims less), or, with PassTooLarge, passed whole and marked unscanned.
TEST_F(Buffering, HeldDownloadOverTheHoldLimit) {
  g_plugin.settings.holdLimitBytes = 1u << 20;
  const std::string body = GzipBody(3u << 20, true);
  const struct {
    const char* why;
    long long length;  // the Content-Length field, -1 none
    bool pass;
    size_t refusedBy;  // body bytes in when the refusal comes (0: at the header)
  } cases[] = {
      {"a length over the limit", static_cast<long long>(body.size()), false, 0},
      {"a length past 32 bits", (1ll << 32) + 5, false, 0},
      {"a length past 64 bits reads as the largest", -2, false, 0},
      {"no length: refused once the bytes are over", -1, false, 1u << 20},
      {"passed by the setting", static_cast<long long>(body.size()), true, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    g_plugin.settings.passTooLarge = k.pass;
    std::string header = Header("application/octet-stream", k.length);
    if (k.length == -2) header = "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n";
    auto c = Connect("http://origin.test/big.gz");
    const std::string response = header + body;
    DWORD status = kNext;
    size_t at = 0;
    do {
      const size_t n = std::min<size_t>(65536, response.size() - at);
      status = c->ServerChunk(std::string_view(response).substr(at, n));
      at += n;
    } while (at < response.size() && status == kNext && Obj(*c)->state == kStateResponse);
    if (k.pass) {
      EXPECT_EQ(status, kNext);
      EXPECT_EQ(c->EndOfRequest(), kNext);
      EXPECT_EQ(c->ToClient(), response) << "passed whole, in order";
      EXPECT_TRUE(c->PassedUnscanned());
      continue;
    }
    EXPECT_EQ(status, static_cast<DWORD>(SF_STATUS_REQ_ERROR));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(c->PassedUnscanned());
    EXPECT_LE(at - header.size(), k.refusedBy + 65536) << "refused as soon as it was over";
    EXPECT_EQ(c->ToClient().find(kEicar), std::string::npos) << "no byte of the payload";
    EXPECT_LE(c->ToClient().size(), header.size() + 16) << "the header and keep-alive bytes at most";
  }
}

// Each connection's saved bodies go into a folder named by a random odd key drawn for it: the
// memory the proxy gives a new object holds anything, which must not become the key.
TEST_F(Buffering, EveryConnectionDrawsItsOwnFolderKey) {
  std::set<uint64_t> keys;
  for (int i = 0; i < 1000; ++i) {
    auto c = Connect("http://origin.test/f.gz");
    c->ServerChunk(Header("application/octet-stream", 10) + "\x1f\x8b\x08" + std::string(7, 'z'));
    const uint64_t key = Obj(*c)->connectionKey;
    EXPECT_EQ(key & 1, 1u) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 1000u);
}

}  // namespace
