// The dispatcher and the three handler frames, through the in-process test host.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/rt_data_table.h"
#include "platform/isapi/httpfilt.h"
#include "tests/support/filter_test_host.h"

namespace {

constexpr DWORD kFlags = kFilterFlags;
// The answer for a notification that was handled without error; the host then goes on to the next
// filter.
constexpr DWORD kNext = SF_STATUS_REQ_NEXT_NOTIFICATION;

// Carries a Referer on purpose: the tests read hasReferer as -1 after this request and as 0 after
// one without that header.
const std::string kGet =
    "GET http://origin.test/a HTTP/1.1\r\nHost: origin.test\r\nReferer: http://r.test/\r\n\r\n";
// The body is exactly the 11 bytes announced, and the whole response is 76 bytes long.
const std::string kResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello world";

// Gives each test a new, empty record table. Connections are locals of the test body, so they are
// gone before TearDown detaches the table, and the table is freed only after that.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = std::make_unique<RtDataTable>();
    AttachRtDataTable(table_.get());
  }
  void TearDown() override { AttachRtDataTable(nullptr); }

  // Null until a client chunk has made the object. Not to be used where a test puts a marker in
  // the context word in place of a pointer.
  static RequestObject* Obj(FilterTestConnection& c) {
    return static_cast<RequestObject*>(c.ContextWord());
  }
  // The slot must be below kRtSlotCount, the value that stands for "no record"; tests assert that
  // before they index.
  RtDataRecord& Record(DWORD slot) { return table_->records[slot]; }
  // busy is 0 or 1, so the sum is the number of records in use.
  int BusyRecords() const {
    int n = 0;
    for (const RtDataRecord& r : table_->records) n += r.busy;
    return n;
  }

  std::unique_ptr<RtDataTable> table_;
};

TEST_F(Pipeline, DispatchTable) {
  FilterTestConnection c(HttpFilterProc, kFlags);
  EXPECT_EQ(c.Notify(SF_NOTIFY_PREPROC_HEADERS, nullptr), kNext);
  EXPECT_EQ(c.Notify(SF_NOTIFY_AUTH_COMPLETE, nullptr), kNext);
  EXPECT_EQ(c.Notify(SF_NOTIFY_END_OF_NET_SESSION, nullptr), kNext);
  EXPECT_EQ(c.ContextWord(), nullptr) << "none creates a request object";
  EXPECT_EQ(c.MemoryInUse(), 0u);
  EXPECT_EQ(BusyRecords(), 0);
  // Values that are no single notification the filter handles: zero, lone bits and a mix of bits.
  // Each must fail and also set the last error.
  for (DWORD unknown : {0u, 0x40u, 0x200u, 0x2000u, 0x12345u}) {
    EXPECT_EQ(c.Notify(unknown, nullptr), static_cast<DWORD>(SF_STATUS_REQ_ERROR)) << unknown;
    EXPECT_EQ(c.LastError(), ERROR_INVALID_PARAMETER) << unknown;
  }
  // This notification is answered without a look at the context, so a null one is accepted.
  EXPECT_EQ(HttpFilterProc(nullptr, SF_NOTIFY_AUTH_COMPLETE, nullptr), kNext);
}

TEST_F(Pipeline, RequestAndResponsePassUnchangedInAnySplit) {
  // The numbers are chunk sizes and what is left goes in a last chunk: {} sends everything at
  // once, and kGet.size() - 1 holds back only the final line feed, so the header is completed by a
  // chunk of one byte.
  const std::vector<std::vector<size_t>> splits = {{}, {1}, {5, 1, 1}, {30, 30}, {kGet.size() - 1}};
  for (const auto& cuts : splits) {
    FilterTestConnection c(HttpFilterProc, kFlags);
    EXPECT_EQ(c.ClientData(kGet, cuts), kNext);
    EXPECT_EQ(c.ToServer(), kGet);
    RequestObject* obj = Obj(c);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->state, kStateGet);
    EXPECT_EQ(obj->requestHeaderLength, kGet.size());
    EXPECT_EQ(obj->hasReferer, -1);
    ASSERT_LT(obj->slot, kRtSlotCount);
    // Taken while the request runs: the end of the request resets obj->slot, but this reference
    // still reaches the freed record for the checks below.
    RtDataRecord& r = Record(obj->slot);
    EXPECT_EQ(r.busy, 1);
    EXPECT_STREQ(r.url, "http://origin.test/a");
    EXPECT_STREQ(r.clientAddress, "127.0.0.1");
    EXPECT_STREQ(r.statusText, "DNS resolving and connecting...");

    // Set before the response, during which the name gets into the record. The blank and the line
    // end around it must be trimmed.
    c.SetVariable("REMOTE_USER", " alice\r\n");
    EXPECT_EQ(c.ServerData(kResponse, cuts), kNext);
    EXPECT_EQ(c.ToClient(), kResponse);
    // Header bytes count too, so this is 76 and not the 11 of the body.
    EXPECT_EQ(r.serverBytes, kResponse.size());
    EXPECT_STREQ(r.userName, "alice");
    EXPECT_EQ(c.EndOfRequest(), kNext);
    EXPECT_EQ(r.busy, 0);
    EXPECT_STREQ(r.url, "http://origin.test/a") << "the freed record keeps its URL";
    EXPECT_STREQ(r.statusText, "text/plain") << "a finished response leaves its content type";
    EXPECT_EQ(obj->state, kStateIdle);
  }
}

TEST_F(Pipeline, KeptAliveConnectionReusesObjectAndBuffer) {
  FilterTestConnection c(HttpFilterProc, kFlags);
  c.ClientData(kGet, 10);
  c.ServerChunk(kResponse);
  RequestObject* first = Obj(c);
  const DWORD firstSlot = first->slot;
  ASSERT_LT(firstSlot, kRtSlotCount);
  c.EndOfRequest();
  EXPECT_EQ(first->slot, kRtSlotCount) << "a released request no longer owns its record";
  // Buffer and memory are noted after the first request has ended. The second must find both
  // unchanged, or a long-lived connection would grow with every request.
  BYTE* buffer = first->data;
  const size_t memory = c.MemoryInUse();

  const std::string second = "GET http://origin.test/b HTTP/1.1\r\nHost: origin.test\r\n\r\n";
  c.ClientData(second, 7);
  // The host collects output over the whole connection, so both requests are expected in a row.
  EXPECT_EQ(c.ToServer(), kGet + second);
  EXPECT_EQ(Obj(c), first);
  EXPECT_EQ(first->data, buffer);
  EXPECT_EQ(first->capacity, kRequestBufferSize);
  EXPECT_EQ(c.MemoryInUse(), memory) << "nothing new taken from the connection";
  EXPECT_EQ(first->hasReferer, 0) << "the first request's fields were cleared";
  ASSERT_LT(first->slot, kRtSlotCount);
  // The freed record is not handed out again at once, which is why the first URL can still be read
  // from it below.
  EXPECT_NE(first->slot, firstSlot);
  EXPECT_STREQ(Record(first->slot).url, "http://origin.test/b");
  EXPECT_STREQ(Record(firstSlot).url, "http://origin.test/a");
  c.ServerChunk(kResponse);
  c.EndOfRequest();
  EXPECT_EQ(BusyRecords(), 0);
}

TEST_F(Pipeline, ClientChunkDuringResponsePassesUntouched) {
  FilterTestConnection c(HttpFilterProc, kFlags);
  c.ClientChunk(kGet);
  // 20 bytes are the 17 of the status line and "Con", so the response header is still incomplete
  // when the client chunk arrives.
  c.ServerChunk(kResponse.substr(0, 20));
  RequestObject* obj = Obj(c);
  ASSERT_EQ(obj->state, kStateResponse);
  const DWORD held = obj->clientHeld;
  const std::string extra = "GET http://origin.test/pipelined HTTP/1.1\r\n\r\n";
  // Drops the first request from the output, so the next check sees the extra bytes alone.
  c.ClearOutput();
  EXPECT_EQ(c.ClientChunk(extra), kNext);
  EXPECT_EQ(c.ToServer(), extra);
  EXPECT_EQ(obj->state, kStateResponse);
  EXPECT_EQ(obj->clientHeld, held);
  EXPECT_STREQ(Record(obj->slot).url, "http://origin.test/a");
}

TEST_F(Pipeline, RequestTargets) {
  struct Case {
    const char* name;
    std::string request;
    LONG state;
    const char* url;
    const char* status;
  } cases[] = {
      {"relative target with Host", "get /x?y HTTP/1.1\r\nHost: \"h.test:81\" \r\n\r\n", kStateGet,
       "http://h.test:81/x?y", "DNS resolving and connecting..."},
      {"POST", "POST http://h.test/form HTTP/1.1\r\nContent-Length: 0\r\n\r\n", kStatePost,
       "http://h.test/form", "DNS resolving and connecting..."},
      {"CONNECT is never rebuilt", "CONNECT h.test:443 HTTP/1.1\r\nHost: h.test:443\r\n\r\n",
       kStateConnect, "h.test:443", "Connecting and uploading ..."},
      {"line feeds only", "GET http://h.test/lf HTTP/1.0\n\n", kStateGet, "http://h.test/lf",
       "DNS resolving and connecting..."},
  };
  for (const Case& c : cases) {
    FilterTestConnection conn(HttpFilterProc, kFlags);
    conn.ClientChunk(c.request);
    RequestObject* obj = Obj(conn);
    EXPECT_EQ(obj->state, c.state) << c.name;
    ASSERT_LT(obj->slot, kRtSlotCount) << c.name;
    EXPECT_STREQ(Record(obj->slot).url, c.url) << c.name;
    EXPECT_STREQ(Record(obj->slot).statusText, c.status) << c.name;
    conn.EndOfRequest();
  }
  FilterTestConnection other(HttpFilterProc, kFlags);
  other.ClientChunk("OPTIONS * HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Obj(other)->state, kStateOtherMethod);
  EXPECT_EQ(Obj(other)->slot, kRtSlotCount) << "other methods are not tracked";
}

TEST_F(Pipeline, ResponseWithoutRequestHeaderTakesItsOwnRecord) {
  // The proxy answers a request before its header was complete: the response claims a record
  // of its own and reads the URL from the proxy.
  FilterTestConnection c(HttpFilterProc, kFlags);
  // The blank line is missing, so the header is not complete and no record has been claimed yet.
  c.ClientChunk("GET http://h.test/slow HTTP/1.1\r\n");
  ASSERT_EQ(Obj(c)->state, kStateCollecting);
  ASSERT_EQ(Obj(c)->slot, kRtSlotCount);
  // Must be set before the response chunk, since the URL is read while that chunk is handled.
  c.SetVariable("URL", "http://h.test/slow");
  c.ServerChunk("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  ASSERT_LT(Obj(c)->slot, kRtSlotCount);
  EXPECT_STREQ(Record(Obj(c)->slot).url, "http://h.test/slow");
  EXPECT_EQ(BusyRecords(), 1);
  c.EndOfRequest();
  EXPECT_EQ(BusyRecords(), 0);
}

TEST_F(Pipeline, TwoHundredAndFirstRequestRunsWithoutRecord) {
  std::vector<std::unique_ptr<FilterTestConnection>> conns;
  // The <= makes one connection more than there are records. They are kept in the vector because
  // each must stay open to hold its record.
  for (DWORD i = 0; i <= kRtSlotCount; ++i) {
    conns.push_back(std::make_unique<FilterTestConnection>(HttpFilterProc, kFlags));
    conns.back()->ClientChunk(kGet);
  }
  FilterTestConnection& last = *conns.back();
  EXPECT_EQ(Obj(last)->slot, kRtSlotCount);
  EXPECT_EQ(last.ServerData(kResponse, 9), kNext);
  EXPECT_EQ(last.ToClient(), kResponse);
  EXPECT_EQ(last.EndOfRequest(), kNext);
  EXPECT_NE(table_->dummy.endTime.wYear, 0) << "its end goes to the dummy record";
  // Ending the request that had no record must not free one that belongs to another connection.
  EXPECT_EQ(BusyRecords(), static_cast<int>(kRtSlotCount));
}

TEST_F(Pipeline, StopFromMonitoringPageEndsTheRequest) {
  FilterTestConnection c(HttpFilterProc, kFlags);
  c.ClientChunk(kGet);
  c.ServerChunk(kResponse.substr(0, 30));
  // Noted before the stop, because releasing the request resets the object's slot.
  const DWORD slot = Obj(c)->slot;
  // The command only marks the record; it takes effect when the next chunk passes through the
  // filter.
  Record(slot).command = kRtCommandStop;
  EXPECT_EQ(c.ServerChunk(kResponse.substr(30)), static_cast<DWORD>(SF_STATUS_REQ_ERROR));
  EXPECT_EQ(Record(slot).busy, 0);
  EXPECT_EQ(Obj(c)->state, kStateIdle);
}

TEST_F(Pipeline, DroppedConnectionDiscardsServerData) {
  FilterTestConnection c(HttpFilterProc, kFlags);
  // The value 1 marks a dropped connection and is no address, so this test never calls Obj. The
  // request still goes out, while the response is swallowed yet answered as handled, and no record
  // is taken.
  c.Context()->pFilterContext = reinterpret_cast<void*>(1);
  EXPECT_EQ(c.ClientChunk(kGet), kNext);
  EXPECT_EQ(c.ServerChunk(kResponse), kNext);
  EXPECT_EQ(c.EndOfRequest(), kNext);
  EXPECT_EQ(c.ToServer(), kGet);
  EXPECT_EQ(c.ToClient(), "");
  EXPECT_EQ(BusyRecords(), 0);
}

TEST_F(Pipeline, NoMemoryForTheObject) {
  FilterTestConnection c(HttpFilterProc, kFlags);
  // One byte too few for the object, so the very first allocation fails.
  c.SetMemoryLimit(sizeof(RequestObject) - 1);
  EXPECT_EQ(c.ClientChunk(kGet), static_cast<DWORD>(SF_STATUS_REQ_ERROR));
  EXPECT_EQ(c.LastError(), ERROR_NOT_ENOUGH_MEMORY);
  // 0x480 is SF_NOTIFY_SEND_RAW_DATA (0x400) and SF_NOTIFY_END_OF_REQUEST (0x80). With both off,
  // the filter is not called for a request it has no object for.
  EXPECT_EQ(c.Mask() & 0x480u, 0u) << "server data and end of request are turned off";
}

TEST_F(Pipeline, NoMemoryForTheRequestBuffer) {
  FilterTestConnection c(HttpFilterProc, kFlags);
  // Enough for the object but not for its buffer. The two directions differ: the client's data is
  // passed on without a record, while the first server chunk ends in an error.
  c.SetMemoryLimit(sizeof(RequestObject) + 100);
  EXPECT_EQ(c.ClientData(kGet, 10), kNext);
  EXPECT_EQ(c.ToServer(), kGet) << "the request goes on untracked";
  EXPECT_EQ(Obj(c)->slot, kRtSlotCount);
  EXPECT_EQ(c.ServerChunk(kResponse), static_cast<DWORD>(SF_STATUS_REQ_ERROR));
  EXPECT_EQ(c.LastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(c.Mask() & 0x480u, 0u);
}

TEST_F(Pipeline, RequestCountsClientBytesIntoItsRecord) {
  FilterTestConnection c(HttpFilterProc, kFlags);
  const std::string post =
      "POST http://h.test/up HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b');
  // The header is 56 bytes long, so the first chunk of 60 completes it and brings 4 body bytes
  // along. Those 4 are not counted: of 5056 bytes the record shows 4996.
  c.ClientData(post, {60, 1000, 1000});
  EXPECT_EQ(c.ToServer(), post);
  RequestObject* obj = Obj(c);
  ASSERT_LT(obj->slot, kRtSlotCount);
  EXPECT_EQ(obj->state, kStatePost);
  // Bytes after the chunk that completed the header are counted.
  EXPECT_EQ(Record(obj->slot).clientBytes, post.size() - 60);
}

}  // namespace
