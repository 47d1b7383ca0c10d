// The download status window and saved-file delivery through the in-process filter host, with a
// slot responder process answering the scans on a real channel.
#include "filter/pipeline/status_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/markup_escape.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/interface_access.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/saved_file.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "tests/scanclient/responder_process.h"
#include "tests/support/filter_test_host.h"

namespace {

constexpr DWORD kFlags = 0x88483;
constexpr DWORD kNext = SF_STATUS_REQ_NEXT_NOTIFICATION;
constexpr DWORD kFinished = SF_STATUS_REQ_FINISHED;
// text/html carries no weight here, so it counts in full and a connection opened with this default
// gets the status page.
constexpr char kBrowserAccept[] =
    "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
// The template leaves body and html open, because the window appends scripts while the download
// runs and writes the closing tags itself at the end.
constexpr char kTemplate[] = "<html><body><!-- status page template -->";
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// A FILETIME value in units of 100 ns: the offset of the Unix epoch from 1601 plus 1,700,000,000
// seconds, so the frozen clock starts on a whole second.
constexpr ULONGLONG kFrozenAt = 116444736000000000ULL + 17000000000000000ULL;
// Milliseconds, the unit TimeSeamAdvance takes; one such step moves the frozen clock into the next
// second.
constexpr ULONGLONG kSecond = 1000;

// An executable body (real type 9: the status window by the default table).
std::string Executable(size_t size, bool infected = false) {
  // These two leading bytes mark the body as an executable, whatever Content-Type the test
  // declares. They also mean a body has at least 2 bytes, even for a smaller size.
  std::string body = "MZ";
  unsigned x = 777;
  while (body.size() < size) {
    // A generator with a fixed seed and wrapping unsigned arithmetic: the same size gives the same
    // bytes on each run, so files and answers can be compared with the body byte for byte.
    x = x * 1103515245u + 12345u;
    body.push_back(static_cast<char>(x >> 16));
  }
  // Overwrites as many bytes as it inserts, so the length stays equal to the declared
  // Content-Length. That holds while the second half has room for the string; with 5000 bytes it
  // starts at offset 2500.
  if (infected) body.replace(size / 2, sizeof kEicar - 1, kEicar);
  return body;
}

// Builds the response header with its closing blank line. A negative length leaves Content-Length
// out, which makes the end of the request the only sign that the download is complete. Extra
// fields must bring their own CRLF.
std::string Header(const std::string& type, long long length, const std::string& extra = "") {
  std::string h = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" + extra;
  if (length >= 0) h += "Content-Length: " + std::to_string(length) + "\r\n";
  return h + "\r\n";
}

// A file that cannot be opened reads as an empty string, so comparing the result with a body that
// is not empty also fails when the file is missing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The link of a DownloadFinished(...,1,"...","<link>") call, "" when none.
// A string literal's inside as the page's script reads it (the \xHH escapes undone).
std::string JsValue(const std::string& literal) {
  std::string out;
  for (size_t i = 0; i < literal.size(); ++i) {
    if (literal.compare(i, 2, "\\x") == 0 && i + 4 <= literal.size()) {
      out += static_cast<char>(std::stoi(literal.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += literal[i];
    }
  }
  return out;
}

// Takes the last string argument of the first DownloadFinished call: it finds the end of the call,
// then searches backwards for the comma and quote that open the argument. A refusal passes an
// empty last argument, so the result is empty there too, just as when the page has no such call.
std::string LinkOf(const std::string& page) {
  const size_t at = page.find("DownloadFinished(");
  if (at == std::string::npos) return "";
  const size_t end = page.find("\");", at);
  const size_t open = page.rfind(",\"", end);
  // Without the comparison with the start of the call, a comma and quote from an earlier script
  // call could be taken for the opening of the link.
  if (end == std::string::npos || open == std::string::npos || open < at) return "";
  return JsValue(page.substr(open + 2, end - open - 2));
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Sets up the global plugin state that the filter reads: settings, page template, monitoring
// table, stores and scan channel. Since g_plugin is shared by the whole process, TearDown has to
// undo what SetUp and the test bodies changed, or the next test would start from it.
class StatusWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeTestRoot("vsw", &root_, &ns_));
    ResetSettings(&g_plugin.settings);
    proc_ = root_ + "/Proc";
    ASSERT_EQ(mkdir(proc_.c_str(), 0755), 0);
    // Temp files are spooled below this folder, and the links name files relative to it. It has to
    // be set after ResetSettings, which would otherwise act on it.
    CopyText(g_plugin.settings.scanningDirectory, proc_.c_str());
    g_plugin.settings.scanExcludedURLs[0] = '\0';
    g_plugin.settings.trafficScanOn = 1;
    g_plugin.settings.avScanOn = 0;
    g_plugin.settings.avkScanOn = 1;
    g_plugin.terminating = FALSE;
    ResetDownloadPage(&g_plugin.downloadPage);
    // A heap copy and not the literal, because TearDown hands the page to FreeDownloadPage. The
    // size excludes the terminating null.
    g_plugin.downloadPage.text = strdup(kTemplate);
    g_plugin.downloadPage.size = sizeof kTemplate - 1;
    // Registers the handler behind the interface address; the requests made by Fetch depend on it.
    SetInterfaceEntries(nullptr, ServeSavedFile);
    table_ = std::make_unique<RtDataTable>();
    AttachRtDataTable(table_.get());
    OpenMonitoringStores(&g_plugin.stores, "");
    FilterChannelSettings channel{nullptr, false, true};
    ASSERT_TRUE(OpenFilterChannel(&g_plugin.channel, channel, nullptr));
    ControlChannel* view = g_plugin.channel.view;
    view->ActiveKavInstance = 1;
    // The fields are year, month, day of week, day, hour and minute, so this date appears on the
    // page as 2026-11-30 22:05, the text the verdict checks look for.
    SYSTEMTIME date{2026, 11, 0, 30, 22, 5, 0, 0};
    SystemTimeToFileTime(&date, &view->KavInstance[0].SignatureDate);
    // The responder works on the channel view, so it is started after the channel is open and the
    // engine instance is filled in, and TearDown stops it before closing the channel.
    responder_ = StartResponder(VENDREL_BIN_DIR, view, ENGINE_KAV, 1);
    ASSERT_GT(responder_, 0);
  }

  void TearDown() override {
    // A test that fails while the clock is frozen may leave without releasing it; this keeps the
    // frozen time from reaching the following tests.
    if (TimeSeamActive()) TimeSeamRelease();
    StopResponder(responder_);
    CloseFilterChannel(&g_plugin.channel);
    CloseMonitoringStores(&g_plugin.stores);
    // The table belongs to the fixture and is destroyed after TearDown, so the filter has to drop
    // its pointer first.
    AttachRtDataTable(nullptr);
    FreeDownloadPage(&g_plugin.downloadPage);
    SetInterfaceEntries(nullptr, nullptr);
    ResetSettings(&g_plugin.settings);
    RemoveTestRoot(root_, ns_);
  }

  // Opens a connection and sends the complete request header, leaving it ready for response
  // chunks. The Accept value decides between page and plain file; null sends no Accept field at
  // all.
  std::unique_ptr<FilterTestConnection> Connect(const std::string& url,
                                                const char* accept = kBrowserAccept) {
    auto c = std::make_unique<FilterTestConnection>(HttpFilterProc, kFlags);
    c->SetVariable("URL", url);
    c->SetVariable("REMOTE_USER", "alice");
    std::string request = "GET " + url + " HTTP/1.1\r\nHost: origin.test\r\n";
    if (accept != nullptr) request += std::string("Accept: ") + accept + "\r\n";
    c->ClientData(request + "\r\n", 4096);
    return c;
  }
  // The filter keeps its request object in the connection's context word. The pointer is null
  // until the filter has set it, so call this after the request has been handled.
  static RequestObject* Obj(FilterTestConnection& c) {
    return static_cast<RequestObject*>(c.ContextWord());
  }
  // The saved file behind a link, asked for through the interface address.
  std::unique_ptr<FilterTestConnection> Fetch(const std::string& link) {
    return Connect(std::string(DEFAULT_INTERFACE_ADDRESS) + "/" + link);
  }

  std::string root_;
  std::string ns_;
  std::string proc_;
  std::unique_ptr<RtDataTable> table_;
  // Stays -1 when SetUp fails before the responder is started, and TearDown passes on that value.
  pid_t responder_ = -1;
};

// A download complete in the chunk that asks for the window: page, scanning notice and verdict
// in one notification; a clean file is offered through a link that serves it, byte for byte.
TEST_F(StatusWindow, CompleteDownloadGetsPageNoticeAndVerdictInOneCall) {
  struct Case {
    const char* why;
    std::string contentType;
    std::string disposition;
    bool infected;
    const char* linkPart;     // in the link
    const char* servedHead;   // in the saved file's answer
  } cases[] = {
      {"clean executable", "application/x-msdownload", "", false,
       "XMysM0dapplication/x-msdownloadXsysM0dhttp://origin.test/setup.exe",
       "HTTP/1.1 200 OK\r\nContent-Type: application/x-msdownload\r\nContent-Length: 5000\r\n"},
      {"file name with blanks", "application/octet-stream",
       "Content-Disposition: attachment; filename=\"my setup.exe\"\r\n", false,
       "XsysM0dhttp://origin.test/setup.exe///////my_setup.exe",
       "Content-Disposition: \"attachment\";\tfilename=my_setup.exe\r\nContent-Length: 5000\r\n"},
      {"multipart form data", "multipart/form-data; boundary=xyz", "", false,
       "XMysM0dApplication/Octet-StreaMXsysM0d",
       "Content-Type: Application/Octet-StreaM\r\n"},
      {"infected", "application/x-msdownload", "", true, nullptr, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    const std::string body = Executable(5000, k.infected);
    auto c = Connect("http://origin.test/setup.exe");
    // The header declares as many bytes as follow it, so the download is complete inside this one
    // chunk and the request finishes without an END_OF_REQUEST call.
    EXPECT_EQ(c->ServerChunk(Header(k.contentType, body.size(), k.disposition) + body), kFinished);
    const std::string page = c->ToClient();
    // The declared type is shown without its parameters, so multipart/form-data; boundary=xyz is
    // cut at the semicolon. The last type is the same in all cases because it comes from the
    // leading bytes of the body, not from the header.
    const std::string start =
        std::string("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n"
                    "Pragma: no-cache\r\nConnection: close\r\nContent-Security-Policy: script-src "
                    "'self' 'unsafe-inline'; script-src-attr 'none'; object-src 'none'; base-uri "
                    "'none'\r\n\r\n") +
        kTemplate + "<script language=\"JavaScript\"><!--\r\n UpdatePage(5000,\"To be downloaded 5000 "
        "Bytes\",\"http:\\x2F\\x2Forigin.test\\x2Fsetup.exe\");\r\nUpdateDownloadDetails(\"127.0.0.1\","
        "\"alice\",5000,\"" + Escaped(Markup::kJsString, k.contentType.substr(0, k.contentType.find(';'))) +
        "\",\"application\\x2Fx-msdownload\");\r\n\r\nScanUpdate(\"\",\"2026-"
        "11-30 22:05\",0,1);\r\n";
    EXPECT_EQ(page.substr(0, start.size()), start);
    // 5000 bytes divided by 1024 are 4.88, which rounds to 5 KB without decimals. The last
    // ScanUpdate argument tells the page its phase: 1 at the start, 4 for this notice, then 2 for
    // clean or 3 for infected.
    EXPECT_TRUE(Contains(page, "\r\n<script LANGUAGE=\"javascript\"><!--\r\nUpdatePage(5000,\"Size: "
                               "5 KB.\",\"\");\r\nScanUpdate(\"\",\"\",0,4);\r\n--></script>"));
    EXPECT_TRUE(Contains(page, "UpdatePage(5000,\"Size: 5 KB.\",\"\");\r\n--></script>\r\n<script "
                               "language=\"JavaScript\"> <!--\r\nScanUpdate(\"\",\"2026-11-30 "
                               "22:05\",0,"));
    const std::string last = "\");\r\n//--></script></body></html>";
    EXPECT_EQ(page.substr(page.size() - last.size()), last);
    EXPECT_EQ(Obj(*c)->state, kStateIdle);
    // A copy of the path, used below to find the renamed file.
    const std::string temp = Obj(*c)->tempFilePath;
    EXPECT_EQ(c->RefusedOnPage(), k.infected) << "the proxy logs the page's refusal as one";
    if (k.infected) {
      EXPECT_TRUE(Contains(page, "ScanUpdate(\"\",\"2026-11-30 22:05\",0,3);\r\nDownloadFinished(5000,0,\""));
      EXPECT_TRUE(Contains(page, "EICAR-Test-File"));
      EXPECT_EQ(LinkOf(page), "");
      EXPECT_FALSE(std::filesystem::exists(temp + ".bin"));
      continue;
    }
    EXPECT_TRUE(Contains(page, "ScanUpdate(\"\",\"2026-11-30 22:05\",0,2);\r\nDownloadFinished(5000,1,\""));
    const std::string link = LinkOf(page);
    EXPECT_TRUE(Contains(link, k.linkPart)) << link;
    // The link begins with the temp file's path below the scanning folder plus .bin. The 1 skips
    // the slash after the folder and the 8 is the length of .txt.bin, which ends the file part of
    // the link.
    EXPECT_EQ(link.substr(0, link.find(".txt.bin") + 8), temp.substr(proc_.size() + 1) + ".bin");
    EXPECT_EQ(ReadFile(temp + ".bin"), body) << "renamed, whole";

    auto f = Fetch(link);
    EXPECT_TRUE(f->Ended());
    const std::string served = f->ToClient();
    EXPECT_TRUE(Contains(served, k.servedHead)) << served.substr(0, 300);
    // The body starts 4 characters after the first blank line's CRLF pair begins; comparing the
    // whole rest also catches bytes added at the end.
    EXPECT_EQ(served.substr(served.find("\r\n\r\n") + 4), body);
  }
}

// Updates once a wall-clock second; with a length also size, rate and time left.
TEST_F(StatusWindow, UpdatesOncePerSecondWithAndWithoutLength) {
  for (bool withLength : {false, true}) {
    SCOPED_TRACE(withLength ? "with Content-Length" : "without Content-Length");
    // With the clock frozen, all chunks fall into the same second until the test advances it, so
    // the number of updates does not depend on the speed of the machine.
    TimeSeamFreeze(kFrozenAt);
    const std::string body = Executable(10240);
    const std::string header = Header("application/x-msdownload", withLength ? 10240 : -1);
    auto c = Connect("http://origin.test/tool.exe");
    EXPECT_EQ(c->ServerChunk(header + body.substr(0, 1024)), kNext);
    EXPECT_TRUE(Contains(c->ToClient(), withLength ? "To be downloaded 10240 Bytes"
                                                   : "To be downloaded  Bytes"));
    size_t before = c->ToClient().size();
    // The first chunk brought the page itself, so this one still gets the first update. No time
    // has passed, so there is no rate, and the text ends after the downloaded size.
    EXPECT_EQ(c->ServerChunk(body.substr(1024, 1024)), kNext);
    std::string update = c->ToClient().substr(before);
    EXPECT_EQ(update, withLength ? "\r\n<script LANGUAGE=\"javascript\"><!--\r\n UpdatePage(2048,"
                                   "\"Size: 10.0 KB Downloaded 2 KB\",\"\");\r\n--></script>\r\n"
                                 : "\r\n<script LANGUAGE=\"javascript\"><!--\r\n UpdatePage(2048,"
                                   "\"Downloaded 2 KB\",\"\");\r\n--></script>\r\n");
    before = c->ToClient().size();
    EXPECT_EQ(c->ServerChunk(body.substr(2048, 1024)), kNext);
    EXPECT_EQ(c->ToClient().size(), before) << "the same second: no update";
    TimeSeamAdvance(kSecond);
    EXPECT_EQ(c->ServerChunk(body.substr(3072, 1024)), kNext);
    update = c->ToClient().substr(before);
    // The update counts the chunk that was passed over silently: 4096 bytes after 1 second give
    // 4.00 KB a second, and the remaining 6144 bytes need 1.5 seconds, shown as 1.
    EXPECT_TRUE(Contains(update, withLength ? "UpdatePage(4096,\"Size: 10.0 KB Downloaded 4 KB "
                                              "\\x3CBR\\x3ETransfer Rate: 4.00 KB\\x2FSec.\\x3CBR\\x3E"
                                              "Estimated time left: 1 Sec.\",\"\");"
                                            : "UpdatePage(4096,\"Downloaded 4 KB\",\"\");"))
        << update;
    TimeSeamRelease();
    // With a length, the last chunk reaches the declared 10240 bytes and finishes the request.
    // Without one, the comma operator drops the chunk's result and the end of the request supplies
    // the status.
    const DWORD end = withLength ? c->ServerChunk(body.substr(4096)) : (c->ServerChunk(body.substr(4096)), c->EndOfRequest());
    EXPECT_EQ(end, kFinished);
    EXPECT_TRUE(Contains(c->ToClient(), "DownloadFinished(10240,1,\""));
    EXPECT_EQ(ReadFile(std::string(Obj(*c)->tempFilePath) + ".bin"), body);
  }
}

// The stop command of the monitoring page: the page ends as a failed download with the stop's
// text (the user's window stops waiting), the request ends cleanly and is logged as stopped,
// and nothing of the file stays.
TEST_F(StatusWindow, StopEndsThePageWithTheStopText) {
  const std::string body = Executable(200000);
  auto c = Connect("http://origin.test/tool.exe");
  EXPECT_EQ(c->ServerChunk(Header("application/x-msdownload", body.size()) + body.substr(0, 1024)), kNext);
  EXPECT_EQ(c->ServerData(body.substr(1024, 65536), 16384), kNext);
  const DWORD slot = Obj(*c)->slot;
  // Checked before the slot is used as an index into the table's records.
  ASSERT_LT(slot, kRtSlotCount);
  const std::string temp = Obj(*c)->tempFilePath;
  ASSERT_TRUE(std::filesystem::exists(temp)) << "part of the file was spooled";
  // The command is only written into the slot's record here; the filter acts on it when the next
  // chunk arrives.
  table_->records[slot].command = kRtCommandStop;
  const size_t before = c->ToClient().size();
  EXPECT_EQ(c->ServerChunk(body.substr(66560, 1024)), kFinished);
  // The chunk that meets the stop is still counted: 66560 bytes before it plus 1024 make 67584,
  // exactly 66 KB. The closing update leaves out the total size although the length is known.
  EXPECT_EQ(c->ToClient().substr(before),
            "\r\n<script LANGUAGE=\"javascript\"><!--\r\n UpdatePage(67584,\"Downloaded 66 KB\",\"\");\r\n"
            "--></script>\r\n<script language=\"JavaScript\"> <!--\r\nDownloadFinished(67584,0,"
            "\"Canceled by admin request!\",\"\");\r\n//--></script></body></html>");
  // A stop and a refusal are reported separately, so a stopped download must not also count as
  // refused.
  EXPECT_TRUE(c->Stopped());
  EXPECT_FALSE(c->RefusedOnPage());
  EXPECT_TRUE(c->Ended());
  EXPECT_EQ(c->Mask(), 0u) << "the rest of the download is not the filter's any more";
  EXPECT_EQ(Obj(*c)->state, kStateIdle);
  // The slot must be free again, or a stopped download would go on occupying its place in the
  // table.
  EXPECT_EQ(table_->records[slot].busy, 0);
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_FALSE(std::filesystem::exists(temp + ".bin"));
}

TEST(StatusWindowTexts, ProgressTextShowsTimeLeftOnlyWhenItMeansSomething) {
  // Time left is the remaining bytes divided by the rate, in whole seconds. For 512 of 10240 bytes
  // after 1 second that is 9728 / 512 = 19; for 2048 bytes of 4 MB it is 2047 seconds, or 34
  // minutes 7 seconds. The limit is tested on both sides: 604799 seconds are shown, 604800 are
  // not.
  const struct {
    DWORD downloaded, length;
    long long elapsed;
    const char* text;
    const char* why;
  } cases[] = {
      {1000, 0, 5, "Downloaded 1000 Bytes", "no length: bytes only"},
      {2048, 0, 1, "Downloaded 2 KB", "kilobytes without decimals"},
      {3u << 20, 0, 1, "Downloaded 3.000 MB", "megabytes"},
      {512, 10240, 0, "Size: 10.0 KB Downloaded 512 Bytes", "rate 0: no time left"},
      {512, 10240, 1,
       "Size: 10.0 KB Downloaded 512 Bytes <BR>Transfer Rate: 512 Bytes/Sec.<BR>Estimated time "
       "left: 19 Sec.",
       "seconds only"},
      {2048, 4u << 20, 1,
       "Size: 4.000 MB Downloaded 2 KB <BR>Transfer Rate: 2.00 KB/Sec.<BR>Estimated time left: 34 "
       "Min. 7 Sec.",
       "minutes and seconds"},
      {1, 604800, 1,
       "Size: 590.6 KB Downloaded 1 Bytes <BR>Transfer Rate: 1 Bytes/Sec.<BR>Estimated time left: "
       "10079 Min. 59 Sec.",
       "just under 7 days"},
      {1, 604801, 1, "Size: 590.6 KB Downloaded 1 Bytes", "7 days: no time left"},
      {10240, 10240, 3, "Size: 10.0 KB Downloaded 10 KB", "complete: no time left"},
  };
  for (const auto& c : cases) {
    char text[512];
    ProgressText(c.downloaded, c.length, c.elapsed, text);
    EXPECT_STREQ(text, c.text) << c.why;
  }
}

// The file vanished before the rename, or the rename never succeeds: the page says so and
// offers no link.
TEST_F(StatusWindow, VanishedFileAndFailedRenameOfferNoLink) {
  for (bool vanish : {true, false}) {
    SCOPED_TRACE(vanish ? "vanished" : "rename fails");
    const std::string body = Executable(3000);
    auto c = Connect("http://origin.test/a.exe");
    // The hook runs inside the filter's own write. The scanning notice is the ScanUpdate call with
    // an empty date, sent once the file is complete and before the verdict, so this is the moment
    // to disturb the file ahead of the rename.
    c->OnWrite([&](std::string_view text) {
      if (text.find("ScanUpdate(\"\",\"\",") == std::string_view::npos) return;
      const std::string temp = Obj(*c)->tempFilePath;
      g_plugin.settings.trafficScanOn = 0;  // counts as clean without a scan
      if (vanish) {
        unlink(temp.c_str());
      } else {
        // A folder that is not empty cannot be replaced by the file; the retries run on the
        // frozen clock.
        std::filesystem::create_directories(temp + ".bin/keep");
        TimeSeamFreeze(kFrozenAt);
      }
    });
    EXPECT_EQ(c->ServerChunk(Header("application/x-msdownload", body.size()) + body), kFinished);
    const std::string page = c->ToClient();
    EXPECT_EQ(LinkOf(page), "");
    if (vanish) {
      EXPECT_TRUE(Contains(page, "<script language=\"JavaScript\"> <!--\r\nDownloadFinished(3000,0,"
                                 "\"Downloaded file was removed. Probably server  antivirus system "
                                 "removed this file due to security concerns.\",\"\");\r\n//--></"
                                 "script></body></html>"));
    } else {
      EXPECT_TRUE(Contains(page, "DownloadFinished(3000,0,\"Failed to move file. Error:"));
      FILETIME now;
      GetSystemTimeAsFileTime(&now);
      // The clock moved by nothing but the waits between the retries: 120 times 100 ms are 12
      // seconds, and 10000 units of 100 ns make a millisecond.
      EXPECT_EQ(FileTimeToU64(now), kFrozenAt + 120 * 100 * 10000ULL) << "120 retries, 100 ms apart";
      TimeSeamRelease();
    }
    // The hook switched scanning off in the global settings; the next pass has to start with it
    // on, as SetUp left it.
    g_plugin.settings.trafficScanOn = 1;
  }
}

// Values from the request and the server's header cannot end a string or the script.
TEST_F(StatusWindow, OutsideTextsStayInsideTheirStrings) {
  const std::string body = Executable(600);
  auto c = Connect("http://origin.test/x.exe?a=\");alert(1);//<b>");
  // Replaces the name set by Connect. A closing script tag ends the script element even inside a
  // string, so escaping the quote alone would not be enough.
  c->SetVariable("REMOTE_USER", "eve\"</script>");
  // Declares 400 bytes more than are sent, so the download stays open and the page holds its
  // opening part, where these outside values are written.
  c->ServerChunk(Header("application/x-msdownload", body.size() + 400,
                        "Content-Disposition: attachment; filename=it's<x>.exe\r\n") +
                 body);
  const std::string page = c->ToClient();
  const std::string script = page.substr(page.find("<script"));
  EXPECT_FALSE(Contains(script, "alert(1);//<b>"));
  // Quotes, slashes and angle brackets are escaped, while the bracket and semicolon stay as they
  // are: harmless once the string cannot be closed.
  EXPECT_TRUE(Contains(script, "\\x22);alert(1);\\x2F\\x2F\\x3Cb\\x3E"));
  EXPECT_TRUE(Contains(script, "\"eve\\x22\\x3C\\x2Fscript\\x3E\""));
  // This call puts its argument in single quotes, so the apostrophe must be escaped as well.
  EXPECT_TRUE(Contains(script, "SetRealFilename('it\\x27s\\x3Cx\\x3E.exe');"));
}

// Accept decides whether the client gets a page.
TEST(StatusWindowTexts, AcceptNamesTextHtml) {
  const struct {
    const char* header;
    bool html;
    const char* why;
  } cases[] = {
      {"GET / HTTP/1.1\r\nAccept: text/html,*/*;q=0.8\r\n\r\n", true, "browser navigation"},
      {"GET / HTTP/1.1\r\naccept :TEXT/HTML\r\n\r\n", true, "any case, blank before the colon"},
      {"GET / HTTP/1.1\r\nAccept: image/png\r\nAccept: text/html;level=1\r\n\r\n", true,
       "a second field"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", false, "curl"},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, "no Accept at all"},
      {"GET / HTTP/1.1\r\nAccept: text/html;q=0\r\n\r\n", false, "refused by weight"},
      {"GET / HTTP/1.1\r\nAccept: text/html-x, application/xhtml\r\n\r\n", false, "not the type"},
      {"GET / HTTP/1.1\r\nX-Accept: text/html\r\n\r\n", false, "a longer field name"},
      {"GET /?Accept: text/html HTTP/1.1\r\nAccept: */*\r\n\r\n", false, "in the request line"},
      {"GET / HTTP/1.1\r\nUser-Agent: x\r\n\tAccept: text/html\r\n\r\n", false,
       "a continuation line"},
  };
  // The header is passed as bytes with a length that excludes the terminating null, the way
  // AcceptsHtml expects it.
  for (const auto& c : cases)
    EXPECT_EQ(AcceptsHtml(reinterpret_cast<const BYTE*>(c.header),
                          static_cast<DWORD>(strlen(c.header))),
              c.html)
        << c.why;
}

// A tool's download (no text/html in Accept) is held and scanned, never a page.
TEST_F(StatusWindow, ToolsGetTheFileItself) {
  const std::string body = Executable(5000);
  const std::string response = Header("application/x-msdownload", body.size()) + body;
  auto c = Connect("http://origin.test/setup.exe", "*/*");
  // The body is complete in this chunk, yet the request goes on: the client receives the server's
  // own header and body unchanged.
  EXPECT_EQ(c->ServerChunk(response), kNext);
  EXPECT_EQ(c->ToClient(), response);
}

// Saved-file links: only files below the scanning folder can be had.
TEST_F(StatusWindow, SavedFileNamesCannotLeaveTheScanningFolder) {
  // The accepted form is a folder, a number, T with 12 digits, and .txt.bin. The last case below
  // has 10 digits and is refused for that alone.
  const std::string file = "123/456T261218194100.txt.bin";
  std::filesystem::create_directories(proc_ + "/123");
  // The temporary stream closes at the end of the statement, so the 6 bytes are in the file before
  // it is requested.
  std::ofstream(proc_ + "/" + file) << "inside";
  std::ofstream(root_ + "/secret.txt.bin") << "secret";
  std::filesystem::create_directories(root_ + "/77");
  // The file outside has a name of the accepted form, so the request through the linked folder has
  // to be refused for where it leads, not for how it is spelled.
  std::ofstream(root_ + "/77/1T261218194100.txt.bin") << "secret";
  ASSERT_EQ(symlink((root_ + "/secret.txt.bin").c_str(),
                    (proc_ + "/123/789T261218194100.txt.bin").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/77").c_str(), (proc_ + "/77").c_str()), 0);
  // A well-formed rest of the link, added to the refused names so that the file part is what gets
  // them refused.
  const std::string tail = "XMysM0dtext/plainXsysM0dhttp://origin.test/f";
  const struct {
    std::string name;
    const char* served;  // null: refused
    const char* why;
  } cases[] = {
      {file + tail, "Content-Type: text/plain\r\nContent-Length: 6\r\n", "the file"},
      {file + "XMysM0dtext/htmlXsysM0dx",
       "Content-Type: application/octet-stream\r\nContent-Length: 6\r\n",
       "markup is served as plain data"},
      {file + "XMysM0d", "Content-Type: application/octet-stream\r\n", "no type in the link"},
      {"../secret.txt.bin" + tail, nullptr, "climbs out"},
      {"123/../../secret.txt.bin" + tail, nullptr, "climbs out below"},
      {"%2e%2e/secret.txt.bin" + tail, nullptr, "escaped dots"},
      {"123\\..\\..\\secret.txt.bin" + tail, nullptr, "backslashes"},
      {"123/789T261218194100.txt.bin" + tail, nullptr, "a link to a file outside"},
      {"77/1T261218194100.txt.bin" + tail, nullptr, "a link to a folder outside"},
      {"/" + root_ + "/secret.txt.bin" + tail, nullptr, "an absolute path"},
      {"123/999T261218194100.txt.bin" + tail, nullptr, "missing"},
      {"123/456T2612181941.txt.bin" + tail, nullptr, "not the link's form"},
  };
  for (const auto& k : cases) {
    auto f = Fetch(k.name);
    const std::string answer = f->ToClient();
    EXPECT_TRUE(f->Ended()) << k.why;
    if (k.served != nullptr) {
      EXPECT_TRUE(Contains(answer, k.served)) << k.why << "\n" << answer;
      EXPECT_TRUE(Contains(answer, "X-Content-Type-Options: nosniff\r\n")) << k.why;
      EXPECT_EQ(answer.substr(answer.size() - 6), "inside") << k.why;
    } else {
      EXPECT_TRUE(Contains(answer, "\r\n\r\nWrong or expired request. Error:")) << k.why;
      // Several refused names contain this word themselves, so the check covers both the content
      // of the outside files and an answer that repeats the requested name.
      EXPECT_FALSE(Contains(answer, "secret")) << k.why;
    }
  }
}

}  // namespace
