// Response header collection, status codes, the type check and its postpone sizes, on objects
// whose buffer holds what the server sent so far.
#include "filter/pipeline/response_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "filter/pipeline/content_action.h"
#include "filter/pipeline/handlers.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "tests/support/filter_test_host.h"

namespace {

// Each test gets one object, one record table and one connection. Chunk plays the server: it grows
// the object's buffer and drives the two response steps, whose results stay in obj_, raw_ and
// record 0.
class ResponseHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = std::make_unique<RtDataTable>();
    AttachRtDataTable(table_.get());
    ResetSettings(&g_plugin.settings);
    // Reset does not touch the settings, so a test that changes one keeps that value through its
    // later Reset calls and must set it again itself.
    g_plugin.settings.scanExcludedURLs[0] = '\0';
    g_plugin.settings.trafficScanOn = 1;
    Reset();
  }
  void TearDown() override {
    // The table dies with the fixture, while the attached pointer outlives it, so the pointer is
    // cleared first. The global settings are put back for the same reason.
    AttachRtDataTable(nullptr);
    ResetSettings(&g_plugin.settings);
  }
  // Starts a new response inside the same test: zeroing makes responseHeaderLength and typeChecked
  // 0, so the next Chunk begins with header collection. The record's status text is left as it
  // was.
  void Reset() {
    memset(&obj_, 0, sizeof obj_);
    // More than kPostponeCap (327,675), so that the cap can be reached with real bytes. Chunk does
    // not check the size: the chunks between two Resets must stay within 400,000 bytes together.
    buffer_.assign(400000, '\0');
    obj_.data = reinterpret_cast<BYTE*>(buffer_.data());
    obj_.capacity = static_cast<DWORD>(buffer_.size());
    obj_.slot = 0;
    obj_.tempFile = -1;
    CopyText(obj_.url, "http://files.example.test/f");
    CopyText(obj_.decodedUrl, obj_.url);
    table_->records[0].busy = 1;
  }
  // Appends a server chunk the way the buffering does, then runs header collection and, once
  // the header is known, the type check.
  DWORD Chunk(const std::string& bytes) {
    memcpy(obj_.data + obj_.held, bytes.data(), bytes.size());
    obj_.held += static_cast<DWORD>(bytes.size());
    // The data pointer is the start of the whole buffer, not of this chunk; only the length is the
    // chunk's. Tests read that length afterwards, as a refusal sets it to 0.
    raw_ = {obj_.data, static_cast<DWORD>(bytes.size()), obj_.capacity, 0};
    if (obj_.responseHeaderLength == 0) {
      HandlerResult result = CollectResponseHeader(conn_.Context(), &raw_, &obj_, 0xDAFAD000);
      // Any answer but kGoOn ends here, since a refusal has already released the object and the
      // type check must not run on it.
      if (result != HandlerResult::kGoOn) return static_cast<DWORD>(result);
    }
    // The chunk that completes the header goes straight on to the type check, so one call can
    // cover both steps. With typeChecked set, later chunks are only appended.
    if (obj_.responseHeaderLength != 0 && !obj_.typeChecked)
      return static_cast<DWORD>(CheckResponseType(conn_.Context(), &raw_, &obj_, 0xDAFAD000));
    return 0;
  }
  const char* StatusText() const { return table_->records[0].statusText; }

  std::unique_ptr<RtDataTable> table_;
  FilterTestConnection conn_{HttpFilterProc, kFilterFlags};
  std::string buffer_;
  RequestObject obj_;
  HTTP_FILTER_RAW_DATA raw_{};
};

// Digits are read from index 9, just after "HTTP/1.1 ". Reading stops once the value reaches 1000:
// 99999999 ends at 9999, which is out of range, and no known code stands in the line. The fallback
// follows the order of the code list, not of the line, so " 200 " wins over an earlier " 503 ".
TEST(ParseStatusCode, NumberAtTheTenthByteOrAKnownCodeInTheLine) {
  const struct {
    const char* header;
    WORD status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200},
      {"HTTP/1.1 206 Partial Content\r\n\r\n", 206},
      {"HTTP/1.0 404 Not Found\r\n\r\n", 404},
      {"HTTP/1.1 599 Odd\r\n\r\n", 599},
      {"HTTP/1.1 000 Bad 302 Found\r\n\r\n", 302},       // fallback on 0
      {"HTTP/1.1 700 x 304 y\r\n\r\n", 304},             // fallback on 600 and over
      {"HTTP/1.1 999 503 x 200 y\r\n\r\n", 200},         // 200 is looked for first
      {"HTTP/1.1 xyz\r\nX: 200 \r\n\r\n", 0},            // only the status line counts
      {"HTTP/1.1 655\r\n\r\n", 0},                       // nothing known: status unknown
      {"HTTP/1.1 99999999 Big\r\n\r\n", 0},              // no overflow into a valid code
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseStatusCode(reinterpret_cast<const BYTE*>(c.header),
                              static_cast<DWORD>(strlen(c.header))),
              c.status)
        << c.header;
}

TEST_F(ResponseHeader, OpenHeaderRaisesThePostponeSizeUntilTheCap) {
  const std::string part = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(100, 'p');
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(Chunk(i == 1 ? part : std::string(100, 'q')), 0u);
    // The size follows from the bytes held, not from the previous size: the first chunk has 124
    // bytes and gives 8220, the second makes 224 and gives 8320.
    EXPECT_EQ(obj_.postponeSize, obj_.held + kHeaderPostponeStep) << "chunk " << i;
    EXPECT_EQ(obj_.skip, 0);
  }
  // The cap: the origin chooses how long its header is, so with traffic scanning it refuses the
  // response; without scanning the response passes uninspected.
  for (DWORD scanning : {1u, 0u}) {
    Reset();
    g_plugin.settings.trafficScanOn = scanning;
    Chunk(std::string(319578, 'h'));
    EXPECT_EQ(obj_.skip, 0) << "319,578 held: 327,674 still below the cap";
    const DWORD status = Chunk("h");
    EXPECT_EQ(status, scanning ? static_cast<DWORD>(SF_STATUS_REQ_ERROR) : 0u) << "319,579 held reaches the cap";
    // The refused object has been released, so its fields say nothing more about the response.
    if (scanning) continue;
    EXPECT_EQ(obj_.postponeSize, kPostponeCap);
    EXPECT_EQ(obj_.skip, 1);
    // Set by reaching the cap and not by a type check: the header never ended, so
    // CheckResponseType has not run.
    EXPECT_EQ(obj_.typeChecked, 1);
  }
}

TEST_F(ResponseHeader, FieldsOfTheHeader) {
  EXPECT_EQ(Chunk("HTTP/1.1 200 OK\r\nContent-Type: Text/HTML; charset=utf-8\r\n"
                  "Content-Length: 5000\r\nContent-Disposition: attachment; filename=\" setup.exe\"\r\n"
                  "Cache-Control: private, no-transform\r\n\r\n"),
            0u);
  EXPECT_EQ(obj_.httpStatus, 200);
  EXPECT_STREQ(obj_.contentType, "text/html");
  EXPECT_STREQ(obj_.contentLengthText, "5000");
  EXPECT_EQ(obj_.contentLength, 5000u);
  EXPECT_EQ(obj_.contentLengthKnown, 1);
  // The quotes and the blank inside them are trimmed as one set of characters, so their order at
  // the ends does not matter.
  EXPECT_STREQ(obj_.suggestedFileName, "setup.exe");
  EXPECT_EQ(obj_.noTransform, 1);
  // No body byte has come, so the type check only postponed and returned before writing its own
  // text. The dots after "Receiving" mark the text of header collection.
  EXPECT_STREQ(StatusText(), "Receiving ...Content-Type:text/html");

  Reset();
  CopyText(obj_.contentType, "multipart/form-data");  // the request's CONTENT_TYPE stays
  Chunk("HTTP/1.1 404 Not Found\r\nContent-Type: <a%b>\r\n\r\n");
  // Header collection reads Content-Type only into an empty field, so "<a%b>" is not even looked
  // at.
  EXPECT_STREQ(obj_.contentType, "multipart/form-data");
  EXPECT_STREQ(StatusText(), "Receiving ... Http status:404 Content-Type:multipart/form-data");
  Reset();
  Chunk("HTTP/1.1 200 OK\nContent-Type: <a%b>\n\n");
  EXPECT_EQ(obj_.responseHeaderLength, 37u) << "a header ending in two line feeds";
  // Blanks are trimmed before '<' and '%' are replaced, so the blank made from '<' stays in front.
  EXPECT_STREQ(obj_.contentType, " a b>") << "'<' and '%' become blanks";
}

TEST_F(ResponseHeader, TypeCheckWaitsForABodyOfOneHundredBytes) {
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n";
  Chunk(header + std::string(99, 'x'));
  EXPECT_EQ(obj_.typeChecked, 0) << "99 body bytes wait for more";
  // The header has 40 bytes, so 140 are asked for: the size counts from the start of the buffer,
  // header included.
  EXPECT_EQ(obj_.postponeSize, header.size() + 100);
  // These three bytes bring the body to 102. They lie at its offsets 99 to 101, and a type is
  // sought from the body's start, so they do not make it a picture.
  Chunk("GIF");
  EXPECT_EQ(obj_.typeChecked, 1);
  EXPECT_EQ(obj_.realType, 0) << "plain text";
  EXPECT_EQ(obj_.postponeSize, 0u);
  EXPECT_EQ(obj_.skip, 1);
}

// A binary start of no type (or a picture) is held until 32,774 body bytes are in hand, where an
// ISO 9660 image shows; a text start, a start of a type that is scanned anyway, or traffic
// scanning off decide at once.
TEST_F(ResponseHeader, BinaryStartOfNoTypeIsHeldForTheTypeWindow) {
  const std::string header = "HTTP/1.1 200 OK\r\n\r\n";
  std::string iso(0x9000, '\0');
  // The literal is split because a hex escape takes every hex digit that follows: in one piece,
  // "\x01CD001" would be read as a single, far too large character.
  iso.replace(0x8000, 6, "\x01" "CD001");
  Chunk(header + iso.substr(0, 2000));
  EXPECT_EQ(obj_.typeChecked, 0);
  EXPECT_EQ(obj_.skip, 0);
  // The mark's 6 bytes begin at 0x8000, so the window ends at 0x8006 (32,774). With the 19 header
  // bytes, 32,793 are held.
  EXPECT_EQ(obj_.postponeSize, header.size() + 0x8006);
  Chunk(iso.substr(2000, 0x8000 - 2000));
  EXPECT_EQ(obj_.typeChecked, 0) << "0x8000 body bytes are not yet the window";
  Chunk(iso.substr(0x8000));
  EXPECT_EQ(obj_.typeChecked, 1);
  EXPECT_EQ(obj_.realType, 29);
  EXPECT_EQ(obj_.skip, 0) << "held and scanned";
  // CheckResponseType itself sets skip to 1 and the size to 0 before typing, so these two values
  // show that the choice of action came after and overrode them.
  EXPECT_EQ(obj_.postponeSize, kPostponeEverything);

  const struct {
    const char* why;
    std::string body;
    DWORD trafficScanOn;
  } atOnce[] = {
      {"text", std::string(2000, 't'), 1},
      {"a type that is scanned", "MZ" + std::string(2000, '\0'), 1},
      {"traffic scanning off", std::string(2000, '\0'), 0},
  };
  for (const auto& c : atOnce) {
    Reset();
    g_plugin.settings.trafficScanOn = c.trafficScanOn;
    Chunk(header + c.body);
    // 2,000 bytes are enough for the type check but far below the window, so a finished check
    // means that nothing was held for it.
    EXPECT_EQ(obj_.typeChecked, 1) << c.why;
  }
}

TEST_F(ResponseHeader, WhichResponsesAreTyped) {
  // 202 bytes, above the 100 the type check waits for, so one chunk decides each case.
  const std::string exe = "MZ" + std::string(200, '\x01');
  const struct {
    const char* why;
    std::string header;
    LONG realType;
    LONG skip;
  } cases[] = {
      {"partial content is typed", "HTTP/1.1 206 Partial Content\r\nContent-Length: 202\r\n\r\n", 9, 0},
      {"a 404 is typed like a 200", "HTTP/1.1 404 Not Found\r\n\r\n", 9, 0},
      {"a redirect's body is typed too", "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", 9, 0},
      {"so is a 503's", "HTTP/1.1 503 Busy\r\n\r\n", 9, 0},
      {"and a proxy authentication request's", "HTTP/1.1 407 Auth\r\n\r\n", 9, 0},
      {"a 304 has no body by HTTP's rules: not typed", "HTTP/1.1 304 Not Modified\r\n\r\n", 0, 1},
      {"no-transform without a length is typed like any other",
       "HTTP/1.1 200 OK\r\nCache-Control: no-transform\r\n\r\n", 9, 0},
      {"no-transform with a length is",
       "HTTP/1.1 200 OK\r\nCache-Control: no-transform\r\nContent-Length: 202\r\n\r\n", 9, 0},
  };
  for (const auto& c : cases) {
    Reset();
    EXPECT_EQ(Chunk(c.header + exe), 0u) << c.why;
    EXPECT_EQ(obj_.typeChecked, 1) << c.why;
    EXPECT_EQ(obj_.realType, c.realType) << c.why;
    EXPECT_EQ(obj_.skip, c.skip) << c.why;
  }
  // Text left by the last case, a 200. The type check writes it without dots; a status other than
  // 200 would put its number in front.
  EXPECT_STREQ(StatusText(), "Receiving real filetype:executable");
}

// Every field is read by HTTP's grammar: whole names at a line start, any case, optional blanks.
// A length that others could read differently refuses the response.
TEST_F(ResponseHeader, FieldsAreReadByTheGrammar) {
  const struct {
    const char* why;
    std::string fields;
    DWORD length;  // 0: unknown
    bool refused;
    const char* contentType;
  } cases[] = {
      {"a name that only ends like it is another field",
       "X-Orig-Content-Length: 10\r\nContent-Length: 10310\r\n", 10310, false, ""},
      {"any case, no blank", "content-LENGTH:10310\r\n", 10310, false, ""},
      {"blanks and tabs around the value", "Content-Length: \t 10310 \t\r\n", 10310, false, ""},
      {"repeated with the same value", "Content-Length: 7\r\nContent-Length: 7\r\n", 7, false, ""},
      {"a list of the same value", "Content-Length: 7, 7\r\n", 7, false, ""},
      {"repeated with another value", "Content-Length: 10\r\nContent-Length: 10310\r\n", 0, true,
       ""},
      {"a list of two values", "Content-Length: 10, 10310\r\n", 0, true, ""},
      {"a sign", "Content-Length: +10\r\n", 0, true, ""},
      {"trailing text", "Content-Length: 10abc\r\n", 0, true, ""},
      {"empty", "Content-Length:\r\n", 0, true, ""},
      {"a coding frames the body: the length means nothing",
       "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n", 0, false, ""},
      {"in a value it is no field", "X-Note: a\r\n\tContent-Length: 10\r\n", 0, false, ""},
      {"the type's name must be whole",
       "X-Content-Type: image/gif\r\nContent-Type: application/x-msdownload\r\n", 0, false,
       "application/x-msdownload"},
      {"the type without a blank", "content-type:image/GIF;q=1\r\n", 0, false, "image/gif"},
      {"only in the header", "X: y\r\n", 0, false, ""},
  };
  for (const auto& c : cases) {
    Reset();
    // The blank line after the fields closes the header, so the two lines behind it are body and
    // must not be read as fields. They have 39 bytes, too few for typing, so only header
    // collection decides the result.
    const DWORD result =
        Chunk("HTTP/1.1 200 OK\r\n" + c.fields + "\r\nContent-Length: 99\r\nContent-Type: a/b\r\n");
    EXPECT_EQ(result, c.refused ? static_cast<DWORD>(SF_STATUS_REQ_ERROR) : 0u) << c.why;
    if (c.refused) {
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.why;
      EXPECT_EQ(obj_.state, kStateIdle) << c.why << ": released";
      continue;
    }
    EXPECT_EQ(obj_.contentLength, c.length) << c.why;
    // In this table 0 stands for an unknown length. A row with "Content-Length: 0" would not fit,
    // as that length is known and sets the flag.
    EXPECT_EQ(obj_.contentLengthKnown, c.length != 0 ? 1 : 0) << c.why;
    EXPECT_STREQ(obj_.contentType, c.contentType) << c.why;
  }
}

// A part answered although scanning asked for the whole file never reaches the client.
TEST_F(ResponseHeader, PartialAnswerToARewrittenRequestIsRefused) {
  const std::string answer = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 500-700/9000\r\n"
                             "Content-Length: 201\r\n\r\n" + std::string(201, 'x');
  // The refusal comes from header collection, before any typing, and needs both this flag and
  // status 206.
  obj_.wholeFileAsked = 1;
  EXPECT_EQ(Chunk(answer), static_cast<DWORD>(SF_STATUS_REQ_ERROR));
  EXPECT_EQ(raw_.cbInData, 0u) << "the chunk is dropped";
  EXPECT_EQ(obj_.state, kStateIdle);
  // Also clears wholeFileAsked, the only difference between the two runs.
  Reset();
  EXPECT_EQ(Chunk(answer), 0u) << "a part the client may have (scanning did not rewrite) passes";
}

TEST_F(ResponseHeader, BlockingActionEndsTheRequest) {
  // The action list is indexed by the real type's number, 9 being the type found for a body that
  // starts with "MZ".
  g_plugin.settings.actions.realTypes[9].action = SCANNER_BLOCK;
  EXPECT_EQ(Chunk("HTTP/1.1 200 OK\r\n\r\nMZ" + std::string(200, '\x01')),
            static_cast<DWORD>(SF_STATUS_REQ_ERROR));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(raw_.cbInData, 0u) << "the chunk is dropped";
  EXPECT_EQ(obj_.state, kStateIdle);
  EXPECT_EQ(conn_.Mask(), 0u);

  g_plugin.settings.trafficScanOn = 0;  // no action is chosen without scanning
  // The blocking action is still set, since Reset keeps the settings; the body passes only because
  // the action is not looked up. Typing runs either way, so realType is 9 again.
  Reset();
  EXPECT_EQ(Chunk("HTTP/1.1 200 OK\r\n\r\nMZ" + std::string(200, '\x01')), 0u);
  EXPECT_EQ(obj_.realType, 9);
  EXPECT_EQ(obj_.skip, 1);
}

}  // namespace
