// The web interface through the in-process filter host: the path tables, the page head, the
// list pages and their chunked sending, the details pages and timelines, the stop command end to
// end, the interface files and the path rules.
// libstdc++ 12's regex and function templates trip -Wmaybe-uninitialized under the sanitizers'
// optimisation (in its own headers, wherever they are included first).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "filter/webui/interface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/interface_access.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/saved_file.h"
#include "filter/state/plugin_state.h"
#include "filter/webui/interface_files.h"
#include "filter/webui/pages.h"
#include "filter/webui/page_writer.h"
#include "platform/base/text.h"
#include "tests/support/filter_test_host.h"
#include "tests/support/page_check.h"
#include "tests/support/test_root.h"

namespace {

// Sends browser requests through HttpFilterProc against a temporary product folder and checks the
// bytes that reach the client, and in places the records a page or command changed. The fixture
// opens the stores and the connection table inside the global g_plugin; Book() fills the histories
// and BusyRecord() the live connections, and Get() or Page() then asks for a page that is built
// from them. Some pages also write: showing the active connections stores the stop keys, and the
// reset empties the histories, so the order of requests within a test matters. The marker comment
// in this page head tells generated pages from those with a head of their own.
constexpr char kHdr[] = "<html><head><title>Vendrel</title></head><body><!--hdr-->";
// The end shared by the generated pages; a page cut off while being sent would lack it.
constexpr char kPageEnd[] = "</body><HEAD><META HTTP-EQUIV=\"PRAGMA\" CONTENT=\"NO-CACHE\">";
const std::string kAddress = "http://vendrel.invalid";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Gives each test its own folder, stores and table. What lives in g_plugin outlasts the fixture
// object, so both ends of a test reset it.
class WebUi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeTestRoot("vweb", &root_, &ns_));
    ResetSettings(&g_plugin.settings);
    product_ = root_ + "/opt/vendrel";
    // The static files lie in a folder with the same name as the page prefix; a slash after the
    // prefix is what selects a file instead of a page.
    std::filesystem::create_directories(product_ + "/Interface/56058monitor.isa");
    CopyText(g_plugin.settings.path, product_.c_str());
    Put("Interface/Hdr.htm", kHdr);
    Put("Interface/Index.htm", "<html>START PAGE</html>");
    Put("Interface/56058monitor.isa/style.css", "body{color:red}");
    ResetDownloadPage(&g_plugin.downloadPage);
    SetInterfaceEntries(ServeInterface, ServeSavedFile);
    table_ = std::make_unique<RtDataTable>();
    // The global state now points into an object the fixture owns, so it must be detached before
    // the fixture is destroyed.
    AttachRtDataTable(table_.get());
    OpenMonitoringStores(&g_plugin.stores, "");
    ASSERT_NE(g_plugin.stores.site, nullptr);
    FindInterfaceResources(&g_plugin.resources);
  }
  // The table is detached here because table_ is freed only afterwards, with the fixture;
  // otherwise the global pointer would outlive it. The stores are closed before their folder is
  // removed.
  void TearDown() override {
    CloseMonitoringStores(&g_plugin.stores);
    AttachRtDataTable(nullptr);
    SetInterfaceEntries(nullptr, nullptr);
    ResetSettings(&g_plugin.settings);
    RemoveTestRoot(root_, ns_);
  }
  // Binary mode keeps the bytes as given, so lengths can be checked: the style sheet of SetUp has
  // 15 characters and is expected with Content-Length 15.
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(product_ + "/" + name, std::ios::binary) << text;
  }

  // GET url from address; the connection, to look at what reached the client.
  // The Referer of the interface's own pages unless another is given ("" for none).
  std::unique_ptr<FilterTestConnection> Get(const std::string& url,
                                            const std::string& address = "127.0.0.1",
                                            const std::string& referer = kAddress + "/56058monitor.isaNOW") {
    // Handed out as a pointer so that the caller can go on asking the connection what it sent.
    auto c = std::make_unique<FilterTestConnection>(HttpFilterProc, kFilterFlags);
    c->SetVariable("REMOTE_ADDR", address);
    c->SetVariable("URL", url);
    std::string request = "GET " + url + " HTTP/1.1\r\nHost: vendrel.invalid\r\n";
    // An empty referer leaves the header out altogether, which is a different case from a header
    // with an empty value.
    if (!referer.empty()) request += "Referer: " + referer + "\r\n";
    c->ClientData(request + "\r\n", 4096);
    return c;
  }
  std::string Page(const std::string& path, const std::string& address = "127.0.0.1",
                   const std::string& referer = kAddress + "/56058monitor.isaNOW") {
    return Get(kAddress + path, address, referer)->ToClient();
  }
  // Books a finished request of user from url into the stores.
  void Book(const std::string& url, const std::string& user, int times = 1) {
    for (int i = 0; i < times; ++i) {
      // The record only borrows the strings of the arguments, which live until the loop has ended.
      FinishedRequest f{};
      f.url = url.c_str();
      f.httpStatus = 200;
      // Type 9 is the one the histories list as "executable:", and the counter test sets the same
      // index of byType.
      f.realType = 9;
      f.contentType = "application/x-msdownload";
      f.userName = user.c_str();
      f.clientAddress = "10.0.0.9";
      f.received = 1200;
      f.responseHeaderLength = 200;
      GetLocalTime(&f.endTime);
      RecordRequest(&g_plugin.stores, f, 0);
    }
  }
  // Puts a running download into a slot of the table. The bytes must not be 0, because the active
  // connections page offers no stop button without them. Fields not set here keep their value, and
  // the returned reference lets a test change the record afterwards.
  RtDataRecord& BusyRecord(DWORD slot, DWORD sequence, const char* url) {
    RtDataRecord& r = RtData()->records[slot];
    r.busy = 1;
    r.sequence = sequence;
    CopyText(r.url, sizeof r.url, url);
    CopyText(r.clientAddress, sizeof r.clientAddress, "10.0.0.9");
    CopyText(r.statusText, sizeof r.statusText, "Downloading...");
    r.serverBytes = 5000;
    return r;
  }

  std::string root_, ns_, product_;
  std::unique_ptr<RtDataTable> table_;
};

// Which page a path reaches: prefixes, any case, in table order.
TEST_F(WebUi, PathTablesChooseThePage) {
  // Each entry names a text that only the intended page is expected to show. USERSmore reaches the
  // users page because words are matched as prefixes, while NOPE gets a page head and end with
  // nothing between them. User positions start at 1, so 0 is unknown.
  const struct {
    std::string url;
    const char* shows;
    const char* why;
  } cases[] = {
      {kAddress + "/56058monitor.isaUSERS", "Users History", "a page word"},
      {kAddress + "/56058monitor.isausers", "Users History", "lower case"},
      {kAddress + "/56058monitor.isaUSERSmore", "Users History", "a prefix"},
      {kAddress + "/56058monitor.isaNOW", "Active Connections", "active connections"},
      {kAddress + "/56058monitor.isa_LAST", "Last Web Access", "last accesses"},
      {kAddress + "/56058monitor.isaURLS", "URL History", "the URL history"},
      {kAddress + "/56058monitor.isaBLOCKED", "<XML id=BLOCKED><ISAUP></ISAUP></XML>", "blocked requests"},
      {kAddress + "/56058monitor.isaNOPE", "<!--hdr--></table></body><HEAD>", "unknown word"},
      {kAddress + "/", "START PAGE", "the start page"},
      {"http://192.0.2.1/", "START PAGE", "the start page under the link-back address"},
      {kAddress + "/56058monitor.isa/style.css", "Content-Type: text/html\r\nContent-Length: 15",
       "a static file, always text/html"},
      {kAddress + "/56058timeline.png", "Content-Type: image/png\r\n", "the timeline picture"},
      {kAddress + "/8r8f898USER0", "User(or IP): UNKNOWN", "user position 0"},
      {kAddress + "/8r8f898USER512", "User(or IP): UNKNOWN", "user position 512"},
      {kAddress + "/8r8f898URLRnowhere.test", "URL DNS DOMAIN: UNKNOWN", "an unknown site"},
      {kAddress + "/8r8f898STOP1-2", "Connection marked to be stopped.", "the stop command"},
  };
  // A new connection for each path keeps one answer from mixing with the next.
  for (const auto& c : cases) {
    auto conn = Get(c.url);
    EXPECT_TRUE(Contains(conn->ToClient(), c.shows)) << c.why << "\n" << conn->ToClient().substr(0, 400);
  }
  EXPECT_TRUE(Contains(Page("/56058monitor.isaUSERS"), kPageEnd)) << "the page end";
}

// Without the table the pages answer that memory is not initialized; the picture and the
// commands still answer.
TEST_F(WebUi, WithoutTheTableOnlyPictureAndCommandsAnswer) {
  AttachRtDataTable(nullptr);
  const std::string page = Page("/56058monitor.isaUSERS");
  // The nonce differs from answer to answer, so it is replaced by a fixed word; the rest of the
  // answer is then compared byte for byte.
  EXPECT_EQ(std::regex_replace(page, std::regex("nonce-[0-9a-f]{32}"), "nonce-N"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\nConnection: "
            "close\r\nContent-Security-Policy: script-src 'self' 'nonce-N'; object-src 'none'; "
            "base-uri 'none'; frame-ancestors 'self' http://vendrel.invalid http://192.0.2.1\r\n\r\n"
            "<html><body>OrlenzVedra's memory is not initialized.</body></html>");
  const std::string picture = Page("/56058timeline.png");
  EXPECT_TRUE(Contains(picture, "Content-Type: image/png"));
  // The four bytes after the blank line are the start of the PNG signature, which shows that a
  // picture was sent and not a page with a picture's content type.
  EXPECT_EQ(picture.substr(picture.find("\r\n\r\n") + 4, 4), "\x89PNG");
  EXPECT_TRUE(Contains(Page("/8r8f898STOP5-6"), "Connection marked to be stopped."));
  EXPECT_TRUE(Contains(Page("/8r8f898FLASH"), "Flash data OK."));
}

TEST(WebUiRules, PathsWithDotDotInAnyEncodingAreRefused) {
  // Two dots are refused as a whole path segment, not inside a name such as a..b.css. %252e
  // becomes %2e after one decoding and a dot after the second. The bytes C0 AE and E0 80 AE are
  // overlong UTF-8 forms of the dot 2E, and C0 AF of the slash 2F. The last two entries differ in
  // their query: two dots there are refused, while an encoded backslash in a settings form is
  // allowed.
  const struct {
    const char* path;
    bool refused;
  } cases[] = {
      {"/56058monitor.isa/style.css", false},
      {"/56058monitor.isaURLS", false},
      {"/8r8f898URLRwww.example.com", false},
      {"/56058monitor.isa/a..b.css", false},
      {"/56058monitor.isa/../56058monitor.isaCONFIG", true},
      {"/56058monitor.isa/%2e%2e/Hdr.htm", true},
      {"/56058monitor.isa/%2E./Hdr.htm", true},
      {"/56058monitor.isa/..%2fHdr.htm", true},
      {"/56058monitor.isa/%252e%252e/Hdr.htm", true},
      {"/56058monitor.isa/%c0%ae%c0%ae/Hdr.htm", true},
      {"/56058monitor.isa/..%c0%afHdr.htm", true},
      {"/56058monitor.isa/%e0%80%ae%e0%80%ae/x", true},
      {"/56058monitor.isa/a%00.css", true},
      {"/56058monitor.isa/a\\b.css", true},
      {"/56058monitor.isa/a%5cb.css", true},
      {"/56058monitor.isa?x=..", true},
      {"/56058monitor.isaCONFIG?addip=&allOptions=D%5Cu&apply=Apply", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InterfacePathRefused(c.path), c.refused) << c.path;
}

// Refused paths reach no page and no file; interface file names follow their own rules.
TEST_F(WebUi, InterfaceFileNames) {
  EXPECT_TRUE(Contains(Page("/56058monitor.isa/%2e%2e/Hdr.htm"), "400 Bad Request"));
  // 48 letters and the four of ".css" make 52 characters, the longest name that is answered; the
  // next one has 53.
  const std::string name52 = std::string(48, 'n') + ".css";
  const std::string name53 = std::string(49, 'n') + ".css";
  Put("Interface/56058monitor.isa/" + name52, "fifty-two");
  Put("Interface/56058monitor.isa/" + name53, "fifty-three");
  Put("Interface/56058monitor.isa/a b.css", "blank");
  Put("Interface/secret.htm", "not static");
  // The link has a valid name and stands in the static folder, but its target is outside it. Only
  // a check when the file is opened can tell.
  std::filesystem::create_symlink(product_ + "/Interface/secret.htm",
                                  product_ + "/Interface/56058monitor.isa/link.css");
  EXPECT_TRUE(Contains(Page("/56058monitor.isa/" + name52), "fifty-two"));
  EXPECT_EQ(Page("/56058monitor.isa/" + name53), "") << "53 characters: no answer";
  // %20 is decoded to a blank before the name is checked. The file exists under that name, so the
  // empty answer comes from the rule and not from a missing file.
  EXPECT_EQ(Page("/56058monitor.isa/a%20b.css"), "") << "restricted characters: no answer";
  EXPECT_TRUE(Contains(Page("/56058monitor.isa/link.css"), "Wrong or expired request."))
      << "never through a link";
  EXPECT_TRUE(Contains(Page("/56058monitor.isa/missing.css"), "Wrong or expired request. Error:2"));

  // The rules of the file call itself, for names that never come through a URL.
  FilterTestConnection c(HttpFilterProc, kFilterFlags);
  // A request object made by hand. -1 is no file descriptor, whereas the 0 left by the
  // initialization would be a valid one, and kRtSlotCount is one past the last slot, so the object
  // claims no record of the table.
  RequestObject obj{};
  obj.tempFile = -1;
  obj.slot = kRtSlotCount;
  for (const char* name : {"a b.css", "../Hdr.htm", "x$y", "a;b"}) {
    // The four names share one connection, so earlier output has to go before the next is judged.
    c.ClearOutput();
    // A rejected name still counts as finished: the caller has nothing left to do, although the
    // client got no bytes.
    EXPECT_EQ(ServeInterfaceFile(c.Context(), &obj, kStaticFolder, name), HandlerResult::kFinished);
    EXPECT_EQ(c.ToClient(), "") << name;
  }
}

// List pages longer than one write go out in several, the HTTP header only in the first.
TEST_F(WebUi, LongListPagesAreSentInChunks) {
  // Each host has at least 101 characters, so the hosts in the links alone come to more than
  // 150,000, beyond what one write may carry.
  for (int i = 0; i < 1500; ++i)
    Book("http://site" + std::to_string(i) + "-" + std::string(90, 'h') + ".test/f", "alice");
  auto c = std::make_unique<FilterTestConnection>(HttpFilterProc, kFilterFlags);
  std::vector<size_t> writes;
  // Notes the size of each write, since the text collected by ToClient no longer shows where one
  // write ended and the next began.
  c->OnWrite([&](std::string_view bytes) { writes.push_back(bytes.size()); });
  const std::string url = kAddress + "/56058monitor.isaURLS";
  c->SetVariable("URL", url);
  c->ClientData("GET " + url + " HTTP/1.1\r\n\r\n", 4096);
  const std::string page = c->ToClient();
  ASSERT_GE(writes.size(), 2u);
  // No write may exceed 130,247 bytes, and at least two are required above, so a page sent in one
  // piece fails as well.
  for (size_t n : writes) EXPECT_LE(n, 130047u + 200);
  size_t headers = 0;
  // Searching on from at + 1 finds each further status line; a header repeated in a later write
  // would raise the count to 2.
  for (size_t at = page.find("HTTP/1.1 200"); at != std::string::npos; at = page.find("HTTP/1.1 200", at + 1))
    ++headers;
  EXPECT_EQ(headers, 1u);
  EXPECT_TRUE(Contains(page, "site1499-"));
  EXPECT_TRUE(Contains(page, "site0-"));
  EXPECT_TRUE(Contains(page, "</table>" + std::string(kPageEnd)));
}

// Counts the writes a connection's filter tries, failed ones too, over the host's own WriteClient.
struct WriteCounter {
  // WriteClient is a plain function pointer with no room for data of its own, so the count and the
  // replaced function are static. One connection can be counted at a time.
  static inline int attempts = 0;
  static inline BOOL (*real)(HTTP_FILTER_CONTEXT*, void*, DWORD*, DWORD) = nullptr;
  static BOOL Count(HTTP_FILTER_CONTEXT* pfc, void* buffer, DWORD* bytes, DWORD reserved) {
    // Counted before the real call, so that a write that fails is included.
    ++attempts;
    return real(pfc, buffer, bytes, reserved);
  }
  // Starts the count at 0 and puts Count in front of the connection's own function. To be called
  // once for a connection: the second time real would become Count itself, and a write would call
  // itself without end.
  static void Install(FilterTestConnection* c) {
    attempts = 0;
    real = c->Context()->WriteClient;
    c->Context()->WriteClient = Count;
  }
};

// Pages several times larger than the writer's buffer arrive whole: every site, every active
// connection (a row each, none dropped), a body that nests as HTML with its page end.
TEST_F(WebUi, PagesLargerThanTheBufferArriveWholeAndWellFormed) {
  for (int i = 0; i < 1500; ++i)
    Book("http://site" + std::to_string(i) + "-" + std::string(90, 'h') + ".test/f", "alice");
  // 225 groups of four characters make 900. Escaped, each group grows from 4 to 11 characters, so
  // the text that enters the writer is much longer than the one stored.
  std::string ampersands;
  while (ampersands.size() < 900) ampersands += "a&b<";
  // Fills the whole table, from slot 0 to the last, so that a row lost between two writes shows up
  // in the count below.
  for (DWORD slot = 0; slot < kRtSlotCount; ++slot)
    BusyRecord(slot, slot + 1, ("http://o.test/" + std::to_string(slot) + "?" + ampersands).c_str());
  const struct {
    const char* path;
    const char* first;
    const char* last;
  } cases[] = {
      {"/56058monitor.isaURLS", "site0-", "site1499-"},
      {"/56058monitor.isaUSERS", ">alice</a>", ">1500</a>"},
      {"/56058monitor.isaNOW", "http://o.test/0?", "http://o.test/199?"},
      {"/8r8f898USER1", " site0-", " site1499-"},
  };
  for (const auto& c : cases) {
    const std::string page = Page(c.path);
    std::string report;
    // Finding the first and last entry does not rule out a tag broken where two writes meet; the
    // page check looks at the nesting as well.
    EXPECT_TRUE(CheckPage(page, &report)) << c.path << "\n" << report;
    EXPECT_TRUE(Contains(page, c.first) && Contains(page, c.last)) << c.path;
    EXPECT_TRUE(Contains(page, "</html>")) << c.path << ": the end of the page";
  }
  const std::string now = Page("/56058monitor.isaNOW");
  // More than three times the chunk limit, so the buffer has to be emptied several times within
  // the rows.
  EXPECT_GT(now.size(), 3 * kChunkLimit);
  size_t rows = 0;
  for (size_t at = now.find("<td class=\"url\""); at != std::string::npos;
       at = now.find("<td class=\"url\"", at + 1))
    ++rows;
  EXPECT_EQ(rows, kRtSlotCount) << "every active connection has its row";
}

// A client that goes away mid-page: the write that fails is the last one tried, the writer says
// so, and what it is given afterwards goes nowhere.
TEST_F(WebUi, ClientGoneMidPageStopsTheWriter) {
  for (int i = 0; i < 1500; ++i)
    Book("http://site" + std::to_string(i) + "-" + std::string(90, 'h') + ".test/f", "alice");
  auto c = std::make_unique<FilterTestConnection>(HttpFilterProc, kFilterFlags);
  WriteCounter::Install(c.get());
  size_t first = 0;
  // The client goes away once the first write has gone out, so the second is the first to fail.
  // The size is kept only once, to compare with what arrived.
  c->OnWrite([&](std::string_view bytes) {
    if (first == 0) first = bytes.size();
    c->SetClientGone(true);
  });
  const std::string url = kAddress + "/56058monitor.isaURLS";
  c->SetVariable("URL", url);
  c->ClientData("GET " + url + " HTTP/1.1\r\n\r\n", 4096);
  EXPECT_EQ(WriteCounter::attempts, 2) << "one write that went out, one that failed, no more";
  // The client has the first write and nothing more, not even part of the second.
  EXPECT_EQ(c->ToClient().size(), first);

  FilterTestConnection d(HttpFilterProc, kFilterFlags);
  WriteCounter::Install(&d);
  d.OnWrite([&](std::string_view) { d.SetClientGone(true); });
  char buffer[65];
  // A writer with a limit of 64 bytes on a buffer one byte longer, small enough to follow each
  // write by hand.
  PageWriter out{d.Context(), buffer, 64, 0, 0, false};
  const std::string text(100, 'x');
  // Of 100 characters 64 fill the buffer and are sent; 36 stay behind.
  out.Append(text.c_str());
  EXPECT_FALSE(out.failed) << "the first 64 bytes went out";
  // The 36 waiting and the first 28 of these fill the buffer again. That write meets the absent
  // client and sets failed.
  out.AppendEscaped(Markup::kHtmlText, text);
  EXPECT_TRUE(out.failed);
  out.AppendF("%s", text.c_str());
  out.Append(text.c_str());
  // After the failure neither appending nor flushing may try the client again, which the unchanged
  // count of 2 confirms.
  EXPECT_FALSE(out.Flush());
  EXPECT_EQ(WriteCounter::attempts, 2);
  // The total counts what was delivered, so the 64 bytes of the failed write are not in it.
  EXPECT_EQ(out.written, 64u);
  EXPECT_EQ(d.ToClient(), std::string(64, 'x'));
}

// Histories: the busiest first, hosts of 33 characters or more by their last 32, user links.
TEST_F(WebUi, HistoriesListSitesAndUsers) {
  // The two hosts lie on both sides of the limit: 27 + 5 = 32 characters are shown whole, 28 + 5 =
  // 33 are shortened.
  const std::string host32 = std::string(27, 'a') + ".test";  // 32 characters
  const std::string host33 = std::string(28, 'b') + ".test";  // 33 characters
  Book("http://" + host32 + "/x", "alice", 3);
  // The host booked later gets more hits, so its place at the top comes from the sorting and not
  // from the order of booking.
  Book("http://" + host33 + "/x", "bob", 5);
  const std::string urls = Page("/56058monitor.isaURLS");
  EXPECT_TRUE(Contains(urls, "href=\"8r8f898URLR" + host32 + "\">" + host32 + "</a>"));
  // The link keeps the full host, because the details page looks it up by that name; only the
  // visible text drops the first character for three dots.
  EXPECT_TRUE(Contains(urls, "href=\"8r8f898URLR" + host33 + "\">..." + host33.substr(1) + "</a>"));
  EXPECT_LT(urls.find(host33), urls.find(host32)) << "most hits first";
  EXPECT_TRUE(Contains(urls, "executable:5 "));
  EXPECT_TRUE(Contains(urls, ">bob(5)</a>"));
  const std::string users = Page("/56058monitor.isaUSERS");
  EXPECT_TRUE(Contains(users, ">bob</a></td><td>5</td>"));
  EXPECT_TRUE(Contains(users, " " + host32 + "(3)"));
  EXPECT_TRUE(Contains(users, "Data collected from: "));

  const std::string site = Page("/8r8f898URLR" + host33);
  EXPECT_TRUE(Contains(site, "URL Domain part: </b>" + host33));
  EXPECT_TRUE(Contains(site, "class=\"TiLBg\""));
  // TimelineBarHeight gives 1 for counts from 1 to 49, so five requests still draw a bar.
  EXPECT_TRUE(Contains(site, ";height:1px\"")) << "5 requests: a bar of height 1";
  EXPECT_TRUE(Contains(site, "8r8f898URLS." + host33));
  // Alice was booked first and has position 1, although bob leads the list by hits.
  EXPECT_TRUE(Contains(Page("/8r8f898USER1"), "User(or IP): </b>alice"));

  // Asking for this page empties the histories, so it has to come after the checks that need them.
  EXPECT_TRUE(Contains(Page("/8r8f898FLASH"), "Flash data OK. Redirecting to main page..."));
  EXPECT_FALSE(Contains(Page("/56058monitor.isaURLS"), host32)) << "reset empties the lists";
}

// A counter that stopped at its limit reads "more than" on every page that shows it; a large
// one below its limit is shown as it is, never as a negative or wrapped number.
TEST_F(WebUi, CountersAtTheirLimitShowAsMoreThan) {
  const std::string host = "busy.test";
  // One booking creates the first site and the first user; both stand at index 1, as position 0 is
  // not used for a record.
  Book("http://" + host + "/x", "bob");
  SiteRecord& site = g_plugin.stores.site->records[1];
  UserRecord& user = g_plugin.stores.user->records[1];
  // Three bookings take the counter from 65533 to 65534 and 65535, and the third must leave it
  // there. A counter that wrapped would be 0.
  site.perUser[1] = PER_USER_LIMIT - 2;
  Book("http://" + host + "/x", "bob", 3);  // driven past its 16 bits
  ASSERT_EQ(site.perUser[1], PER_USER_LIMIT);
  // The totals are set after the bookings, so these cannot change them any more.
  site.hits = COUNTER_LIMIT;
  site.bytesReceived = COUNTER_LIMIT;
  // Fits in 32 bits without a sign but not with one, where it would be printed as -1294967296.
  site.bytesSent = 3000000000u;
  site.byType[9] = COUNTER_LIMIT;
  user.requests = 3000000000u;
  user.bytesReceived = COUNTER_LIMIT;
  RtDataRecord& busy = BusyRecord(0, 7, "http://busy.test/big.iso");
  // 5 * 2^32 has only zeros in its low 32 bits, so cutting it down would show 0; the saturating
  // conversion gives the limit instead.
  busy.serverBytes = SaturatedDword(5ull << 32);

  // The text names the limit less one: a counter standing at 4294967295 has counted at least that
  // much, and how much more is not known.
  const std::string more = "more than 4294967294";
  const std::string urls = Page("/56058monitor.isaURLS");
  EXPECT_TRUE(Contains(urls, "<td>" + more + "</td><td>" + more + "/3000000000</td>")) << "hits, bytes";
  EXPECT_TRUE(Contains(urls, "executable:" + more + " "));
  EXPECT_TRUE(Contains(urls, ">bob(more than 65534)</a>"));
  const std::string users = Page("/56058monitor.isaUSERS");
  EXPECT_TRUE(Contains(users, ">bob</a></td><td>3000000000</td><td>" + more + "</td>"));
  EXPECT_TRUE(Contains(users, " " + host + "(more than 65534)"));
  EXPECT_TRUE(Contains(Page("/8r8f898USER1"), " " + host + "(more than 65534)"));
  EXPECT_TRUE(Contains(Page("/8r8f898URLR" + host), ">bob(more than 65534)</a>"));
  EXPECT_TRUE(Contains(Page("/56058monitor.isaNOW"), "<td>" + more + "</td>"));
  // A number printed with a sign would put a minus directly after the opening of its cell.
  for (const std::string& page : {urls, users}) EXPECT_FALSE(Contains(page, "<td>-")) << page;
}

// The height is the count divided by 25 and rounded down, but at least 1 for a count above 0: 24 /
// 25 is 0 and becomes 1, 50 gives 2, 249 gives 9 and 255 gives 10.
TEST(WebUiRules, TimelineBarHeights) {
  const struct {
    int count, height;
  } cases[] = {{0, 0}, {1, 1}, {24, 1}, {25, 1}, {49, 1}, {50, 2}, {249, 9}, {255, 10}};
  for (const auto& c : cases) EXPECT_EQ(TimelineBarHeight(c.count), c.height) << c.count;
}

// The decimal number that follows `prefix` in `text`, or "" when none does.
std::string NumberAfter(const std::string& text, const std::string& prefix, size_t* end = nullptr) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  // Runs over the digits only, so a prefix followed by something else gives the same empty text as
  // an absent prefix.
  size_t stop = at + prefix.size();
  while (stop < text.size() && text[stop] >= '0' && text[stop] <= '9') ++stop;
  // Set only when the prefix was found; otherwise the caller's value stays as it was. It is the
  // place just behind the last digit.
  if (end) *end = stop;
  return text.substr(at + prefix.size(), stop - at - prefix.size());
}

// The stop button: the key and requester the page stores, the command only from that viewer.
TEST_F(WebUi, StopOnlyFromTheViewerThatWasOfferedTheButton) {
  // The reference stays valid through the test, so the record can be checked after each request
  // for what the page or command did to it.
  RtDataRecord& r = BusyRecord(3, 4242, "http://origin.test/big.exe");
  BusyRecord(4, 4243, "http://origin.test/empty").serverBytes = 0;
  // Showing the page is what creates the key: it stores the key and the viewer's address in the
  // record. The stop commands below depend on this request having come first.
  const std::string now = Page("/56058monitor.isaNOW", "10.0.0.5");
  const std::string key = NumberAfter(now, "8r8f898STOP4242-");
  ASSERT_FALSE(key.empty()) << now;
  EXPECT_EQ(now.find("8r8f898STOP4243-"), std::string::npos) << "no button without bytes";
  EXPECT_EQ(std::to_string(r.stopKey), key);
  EXPECT_STREQ(r.stopRequester, "10.0.0.5");

  // A missing referer, another host, and a host that merely begins with the interface's name. The
  // last one would pass a comparison that stopped at the end of the expected host.
  for (const char* referer : {"", "http://evil.test/page", "http://vendrel.invalid.evil.test/x"}) {
    EXPECT_TRUE(Contains(Page("/8r8f898STOP4242-" + key, "10.0.0.5", referer), "403 Forbidden"))
        << "Referer " << referer;
    EXPECT_EQ(r.command, 0) << "not from the interface's pages: " << referer;
  }
  // The answer is the same as for a stop that worked, so only the record tells that nothing
  // happened.
  EXPECT_TRUE(Contains(Page("/8r8f898STOP4242-" + key, "10.0.0.6"), "Connection marked"));
  EXPECT_EQ(r.command, 0) << "another client changes nothing";
  EXPECT_TRUE(Contains(Page("/8r8f898STOP4242-" + key, "10.0.0.55"), "Connection marked"));
  EXPECT_EQ(r.command, 0) << "an address that only begins like the viewer's";
  // Back to the page at the address the administrator used (whichever interface address).
  EXPECT_TRUE(Contains(Page("/8r8f898STOP4242-" + key, "10.0.0.5"),
                       "window.location.href=\"/56058monitor.isaNOW\";"));
  // The accepted stop comes last, because the checks before it need a command that is still 0.
  EXPECT_EQ(r.command, kRtCommandStop);
  EXPECT_STREQ(r.statusText, "Canceled by admin request!");
  // With the command set the row shows its status text where the button was.
  const std::string after = Page("/56058monitor.isaNOW", "10.0.0.5");
  EXPECT_TRUE(Contains(after, "<td nowrap>Canceled by admin request!</td>")) << "no button now";
}

// The stop ends a running download at its next chunk.
TEST_F(WebUi, StopEndsTheDownload) {
  FilterTestConnection d(HttpFilterProc, kFilterFlags);
  d.SetVariable("URL", "http://origin.test/big.bin");
  d.ClientData("GET http://origin.test/big.bin HTTP/1.1\r\nHost: origin.test\r\n\r\n", 4096);
  const std::string body(3000, 'x');
  // 3000 of the announced 100,000 bytes have arrived, so the download is still running when the
  // page is asked for.
  EXPECT_EQ(d.ServerChunk("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n" +
                          body),
            static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  const std::string now = Page("/56058monitor.isaNOW");
  size_t end = 0;
  // The number of the connection is not known beforehand and is read from the button's address,
  // which has the form number, hyphen, key.
  const std::string id = NumberAfter(now, "8r8f898STOP", &end);
  const std::string key = NumberAfter(now.substr(end), "-");
  // The second search takes the first hyphen it meets, so the character right behind the number is
  // checked as well; otherwise digits from elsewhere on the page could pass for the key.
  ASSERT_FALSE(id.empty() || key.empty() || now[end] != '-') << now;
  // Sent from the same default address that was shown the button, as the command requires.
  Page("/8r8f898STOP" + id + "-" + key);
  // The command is only a mark in the record. The transfer notices it when the next data comes
  // from the server and then answers with an error, which ends the connection.
  EXPECT_EQ(d.ServerChunk(body), static_cast<DWORD>(SF_STATUS_REQ_ERROR));
  EXPECT_TRUE(d.Ended());
}

// Hostile texts in every store a page shows: URLs, hosts, user names, client addresses, status
// and rating texts, the day's blocked requests. No page holds any of their markup unescaped.
TEST_F(WebUi, HostileTextsStayTextOnEveryPage) {
  // Each text tries to leave a different place: a quoted attribute, a CDATA section, a script, an
  // attribute in single or double quotes, a line. The one with a zero byte needs its length of 9,
  // or the string would end at that byte. C0 could swallow the character after it in a lenient
  // UTF-8 reader, and the last text, 2000 characters long, is cut by fixed fields.
  const std::string kHostile[] = {
      "\"><vx onload=alert(1)>",
      "']]><vx>",
      "</script><vx>",
      "' vx='1",
      "\" vx=\"1",
      std::string("a\r\n<vx>\0b", 9),
      "\xC0<vx\xFF\xFE",
      "javascript:alert(1)",
      [] { std::string t; while (t.size() < 2000) t += "<vx>"; return t; }(),
  };
  std::filesystem::create_directories(product_ + "/debuglogs");
  BlockedLogStart(&g_plugin.blockedLog, (product_ + "/debuglogs/").c_str(), 0);
  CopyText(g_plugin.log.folder, (product_ + "/debuglogs/").c_str());
  DWORD slot = 0;
  // Each text takes two slots, one busy for the active connections and one finished for the last
  // accesses, so the nine texts fill slots 0 to 17.
  for (const std::string& text : kHostile) {
    const std::string url = "http://o.test/x?" + text;
    RtDataRecord& busy = BusyRecord(slot, slot + 1, url.c_str());
    CopyText(busy.userName, sizeof busy.userName, text.c_str());
    CopyText(busy.statusText, sizeof busy.statusText, text.c_str());
    RtDataRecord& done = BusyRecord(slot + 1, slot + 2, url.c_str());
    done.busy = 0;
    CopyText(done.clientAddress, sizeof done.clientAddress, text.c_str());
    slot += 2;
    // Here the text is the host itself, shortened to 120 characters; the next booking has it in
    // the query of an ordinary host.
    Book("http://" + text.substr(0, 120) + "/x", text);
    Book(url, text);
    AppendBlockedRequest(&g_plugin.blockedLog, {url.c_str(), text.c_str(), text.c_str(), text.c_str()});
  }
  SiteHistory* sites = g_plugin.stores.site;
  // Records are counted from 1. The rating codes alternate and the rating texts go round the list,
  // so a site's rating text need not be the one in its name.
  for (DWORD k = 1; k <= sites->recordCount; ++k) {
    sites->records[k].RatingCode = static_cast<BYTE>(k % 2 ? 7 : 5);
    CopyText(sites->records[k].RatingText, sizeof sites->records[k].RatingText,
             kHostile[k % std::size(kHostile)].c_str());
  }
  std::vector<std::string> paths = {"/56058monitor.isaNOW", "/56058monitor.isa_LAST",
                                    "/56058monitor.isaUSERS", "/56058monitor.isaURLS",
                                    "/56058monitor.isaBLOCKED", "/56058monitor.isaSiteBlocked",
                                    "/56058monitor.isaALLOWED", "/"};
  for (DWORD k = 1; k <= sites->recordCount; ++k)
    paths.push_back("/8r8f898URLR" + std::string(sites->records[k].host));
  for (DWORD u = 1; u <= g_plugin.stores.user->userCount; ++u)
    paths.push_back("/8r8f898USER" + std::to_string(u));
  // The client's own address comes first, so the pages open to allowed clients still show their
  // records; the hostile entries are there for the page that lists the addresses.
  CopyText(g_plugin.settings.allowedIPs,
           (";127.0.0.1;;" + kHostile[0] + ";;" + kHostile[3] + ";").c_str());
  // Looks for the three ways a text could take effect: as a tag, as an attribute behind a closed
  // quote, and as a script address in an attribute.
  const std::regex markup("<vx|[\"']\\s*vx=|=[\"']?javascript:", std::regex::icase);
  for (const std::string& path : paths) {
    const std::string page = Page(path, "127.0.0.1");
    EXPECT_FALSE(std::regex_search(page, markup)) << path << "\n" << page.substr(0, 2000);
    // Details of a host that no request line could ask for (blanks, capitals) are not found.
    if (path != "/56058monitor.isaSiteBlocked" && !Contains(page, "UNKNOWN")) {
      // A page that dropped the texts would pass the check above without proving anything, so they
      // must be visible in escaped form. The block notice shows none of them and is left out.
      EXPECT_TRUE(Contains(page, "vx") || Contains(page, "alert(1)"))
          << path << ": the texts are shown, as text";
    }
    EXPECT_EQ(page.find('\0'), std::string::npos) << path;
  }
  const std::string blocked = Page("/56058monitor.isaBLOCKED");
  // The same text that would close an attribute stands here with its quote and brackets as
  // entities.
  EXPECT_TRUE(Contains(blocked, "<URL>http://o.test/x?&quot;&gt;&lt;vx onload=alert(1)&gt;</URL>"))
      << "the island holds the records as escaped elements";
  EXPECT_FALSE(Contains(blocked, "CDATA"));
  BlockedLogClose(&g_plugin.blockedLog);
}

// Every generated page carries the policy with a nonce of its own answer, and runs only scripts
// from the interface's files or with that nonce: no inline handler, no other inline script.
TEST_F(WebUi, PagesCarryThePolicyAndNoInlineHandlers) {
  // A running download and one booked request give the pages their buttons and links, which is
  // where a handler would stand.
  BusyRecord(0, 1, "http://o.test/big.iso");
  Book("http://o.test/x", "alice");
  // The blank line at the end of the pattern makes the policy the last header; the group captures
  // the nonce.
  const std::regex policy(
      "\r\nContent-Security-Policy: script-src 'self' 'nonce-([0-9a-f]{32})'; object-src 'none'; "
      "base-uri 'none'; frame-ancestors 'self' http://vendrel.invalid http://192.0.2.1\r\n\r\n");
  // Any attribute beginning with "on" inside a tag, in either case.
  const std::regex handler("<[^>]*\\son[a-z]+\\s*=", std::regex::icase);
  const std::regex script("<script([^>]*)>", std::regex::icase);
  std::string lastNonce;
  for (const char* path : {"/56058monitor.isaNOW", "/56058monitor.isa_LAST", "/56058monitor.isaUSERS",
                           "/56058monitor.isaURLS", "/56058monitor.isaBLOCKED",
                           "/56058monitor.isaSiteBlocked", "/56058monitor.isaALLOWED",
                           "/56058monitor.isaMALWAREDS", "/56058monitor.isaNOPE", "/8r8f898USER1",
                           "/8r8f898URLRo.test", "/8r8f898FLASH", "/8r8f898STOP1-2",
                           "/8r8f898URLS"}) {
    const std::string page = Page(path);
    std::smatch m;
    // Has to stop the test on failure, because the nonce is taken from the match. The match points
    // into page, which lives as long.
    ASSERT_TRUE(std::regex_search(page, m, policy)) << path << "\n" << page.substr(0, 400);
    const std::string nonce = m[1];
    EXPECT_NE(nonce, lastNonce) << path << ": a nonce per answer";
    lastNonce = nonce;
    EXPECT_FALSE(std::regex_search(page, handler)) << path;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), script); it != std::sregex_iterator();
         ++it) {
      const std::string attributes = (*it)[1];
      // Two forms are accepted: a script loaded from the interface's folder, or one whose only
      // attribute is exactly this answer's nonce. A nonce left over from another page would not
      // match.
      EXPECT_TRUE(Contains(attributes, "src=\"56058monitor.isa/") ||
                  attributes == " nonce=\"" + nonce + "\"")
          << path << ": <script" << attributes << ">";
    }
  }
  EXPECT_TRUE(Contains(Page("/56058monitor.isaNOW"), "data-confirm=\"Do you really want to stop this download?\" data-go=\"8r8f898STOP1-"))
      << "the stop button's confirmation and address are data";
  EXPECT_TRUE(Contains(Page("/8r8f898URLRo.test"), "data-frame=\"addtodsform\" data-src=\"http://192.0.2.1/8r8f898URLS.o.test\""));
  // These answers come from files and not from generated markup, so their policy names no nonce.
  for (const char* file : {"/", "/56058monitor.isa/style.css"})
    EXPECT_TRUE(Contains(Page(file), "\r\nContent-Security-Policy: script-src 'self'; object-src 'none'"))
        << file << ": the interface's files, without inline script";
}

// What a person sees of the records on the list pages: long texts shortened with the whole text
// on hover, padded times, refusals marked, dates year first, a question before the reset.
TEST_F(WebUi, ListPagesKeepTheirColumnsAndSayWhatHappened) {
  // 14 characters of address, 280 letters and four that need escaping, so both the shortening and
  // the escaping in the title can be seen.
  const std::string longUrl = "http://o.test/" + std::string(280, 'a') + "\"<x>";
  RtDataRecord& done = BusyRecord(0, 1, longUrl.c_str());
  // A record that is no longer busy moves from the active connections to the last accesses.
  done.busy = 0;
  done.refused = 1;
  // One-digit values in all three places, so a missing zero shows.
  done.endTime.wHour = 1;
  done.endTime.wMinute = 7;
  done.endTime.wSecond = 3;
  CopyText(done.userName, sizeof done.userName, std::string(90, 'u').c_str());
  RtDataRecord& passed = BusyRecord(1, 2, "http://o.test/short");
  passed.busy = 0;
  // The title holds the whole address in escaped form. The visible text holds kUrlShownChars
  // characters before the dots, of which the address in front of the letters takes 14.
  const std::string shortened = "<td class=\"url\" title=\"http://o.test/" + std::string(280, 'a') +
                                "&quot;&lt;x&gt;\">http://o.test/" + std::string(kUrlShownChars - 14, 'a') +
                                "...</td>";
  const std::string last = Page("/56058monitor.isa_LAST");
  EXPECT_TRUE(Contains(last, shortened)) << last;
  EXPECT_TRUE(Contains(last, "<td class=\"who\" title=\"" + std::string(90, 'u') + "\">" +
                                 std::string(kWhoShownChars, 'u') + "...</td>"));
  EXPECT_TRUE(Contains(last, "<td nowrap>01:07:03</td>")) << "minutes and seconds padded";
  EXPECT_TRUE(Contains(last, "<tr class=\"rs3\"><td width=\"7\">&nbsp</td>")) << "the refused row";
  EXPECT_EQ(last.find("Refused</span>"), last.rfind("Refused</span>")) << "only the refusal is marked";
  // A text that fits is shown without a title, since there is nothing to add on hover.
  EXPECT_TRUE(Contains(last, "<td class=\"url\">http://o.test/short</td>"));
  EXPECT_TRUE(Contains(last, "accessed through the proxy."));

  RtDataRecord& busy = BusyRecord(2, 3, longUrl.c_str());
  (void)busy;
  EXPECT_TRUE(Contains(Page("/56058monitor.isaNOW"), shortened)) << "Active Connections too";

  // The day file keeps its own time form; the blocked list shows the pages' form.
  std::filesystem::create_directories(product_ + "/debuglogs");
  BlockedLogStart(&g_plugin.blockedLog, (product_ + "/debuglogs/").c_str(), 0);
  CopyText(g_plugin.log.folder, (product_ + "/debuglogs/").c_str());
  AppendBlockedRequest(&g_plugin.blockedLog, {"http://o.test/x", "u", "10.0.0.1", "[Malware]"});
  const std::string blocked = Page("/56058monitor.isaBLOCKED");
  EXPECT_TRUE(std::regex_search(blocked,
                                std::regex("<TM>20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]</TM>")))
      << blocked.substr(blocked.find("<ISAUP>"), 300);

  // The third member of a SYSTEMTIME is the day of the week, so this is the 5th of January, a
  // Tuesday, at 09:07.
  g_plugin.stores.periodStart = {2027, 1, 2, 5, 9, 7, 0, 0};
  const std::string users = Page("/56058monitor.isaUSERS");
  EXPECT_TRUE(Contains(users, "Data collected from: 2027-01-05 09:07 <br>"));
  EXPECT_TRUE(Contains(users, "data-confirm=\"Reset the data of the monitoring period?"));
}

// Statuses and the pages around the lists: the block notice refuses, the bare interface
// addresses lead to the start page, the details pages are under the menu with a way back.
TEST_F(WebUi, AnswersCarryTheirStatusAndTheMenu) {
  // The hour labels are given in pixels: 00 at 11 and 24 at 299 are 288 apart, which is 12 for an
  // hour.
  const struct {
    std::string path;
    const char* status;
    std::vector<std::string> shows;
    const char* why;
  } cases[] = {
      {"/56058monitor.isaSiteBlocked", "HTTP/1.1 403 Forbidden\r\n", {"<title>Access Blocked</title>"},
       "the block notice is a refusal"},
      {"/56058monitor.isa", "HTTP/1.1 302 Found\r\n", {"Location: http://vendrel.invalid/\r\n"},
       "the interface's address without a page"},
      {"/56058monitor.isa/", "HTTP/1.1 302 Found\r\n", {"Location: http://vendrel.invalid/\r\n"},
       "... and with the slash (no file name)"},
      {"/8r8f898USER1", "HTTP/1.1 200 OK\r\n",
       {"<!--hdr-->", "<a href=\"56058monitor.isaUSERS\">&larr; Users History</a>",
        "<div class=\"TiLH\"><span style=\"left:11px\">00</span>", "<span style=\"left:299px\">24</span>"},
       "user details: menu, way back, hours under the timeline"},
      {"/8r8f898URLRo.test", "HTTP/1.1 200 OK\r\n",
       {"<!--hdr-->", "<a href=\"56058monitor.isaURLS\">&larr; URL History</a>",
        "<span style=\"left:154px\">12</span>", "Add site to a vendrel-proxy destination set..."},
       "site details"},
  };
  // The details pages need a site and a user to describe; this booking makes o.test known and
  // alice the user at position 1.
  Book("http://o.test/x", "alice");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string page = Page(c.path);
    // A search backwards from position 0 can only match at the start, so the status must be the
    // first thing sent.
    EXPECT_EQ(page.rfind(c.status, 0), 0u) << page.substr(0, 200);
    for (const std::string& text : c.shows) EXPECT_TRUE(Contains(page, text)) << text << "\n" << page;
  }
  // The redirect to the start page changes nothing, so it says nothing was saved.
  EXPECT_FALSE(Contains(Page("/56058monitor.isa/"), "vendrelSaved"));
}

TEST_F(WebUi, BlockNoticeShowsTheSettingAndTheRequester) {
  // The setting holds markup of its own, and the notice shows it as it was entered, unlike the
  // record texts on the other pages.
  CopyText(g_plugin.settings.blockedSiteText, "<b>This site is blocked.</b>");
  const std::string page = Page("/56058monitor.isaSiteBlocked", "10.1.1.1");
  EXPECT_EQ(page.find("HTTP/1.1 403 Forbidden\r\nContent-Type: text/html"), 0u) << "a refusal";
  EXPECT_TRUE(Contains(page, "<title>Access Blocked</title>"));
  // The requester is the address of the client that was refused, added by the page behind the
  // configured text.
  EXPECT_TRUE(Contains(page, "<b>This site is blocked.</b><br>Requester:10.1.1.1 "));
  EXPECT_FALSE(Contains(page, "<!--hdr-->")) << "its own page, not under the page head";
}

}  // namespace
