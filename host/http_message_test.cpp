/*
 * Pins down how HTTP/1.x heads, body framing, request targets, base64 and chunked bodies are read.
 * Many of the tests walk a local table and stream the row's text or reason into the expectation,
 * so a failure names its row. The tests share no state with each other. The chunked ones drive a
 * decoder that is set up by ChunkedStart and then keeps its place between calls.
 */
#include "host/http_message.h"

#include <gtest/gtest.h>

#include <tuple>

#include "host/chunked.h"

namespace {

TEST(HeadEnd, FindsEitherLineEnd) {
  // The end counts the empty line but not the body: 16 bytes of request line, 9 of Host and 2 for
  // the empty line give 27 with CR LF, and 15 + 8 + 1 give 24 with bare LF.
  struct Case { const char* text; size_t end; } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", 27},
      {"GET / HTTP/1.1\nHost: a\n\nBODY", 24},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0},  // incomplete
  };
  for (const Case& c : cases) EXPECT_EQ(FindHeadEnd(c.text, strlen(c.text)), c.end) << c.text;
}

TEST(RequestHead, AcceptsWellFormedAndRefusesAmbiguous) {
  struct Case { const char* text; bool ok; const char* why; } cases[] = {
      {"GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n", true, "plain"},
      {"GET http://a.test/x HTTP/1.0\r\n\r\n", true, "1.0 without headers"},
      {"GET http://a.test/x HTTP/2.0\r\n\r\n", false, "unknown version"},
      {"GET  http://a.test/ HTTP/1.1\r\n\r\n", false, "double blank"},
      {"GET http://a.test/\r\n\r\n", false, "no version"},
      {"GET http://a.test/ HTTP/1.1\r\nHost : a\r\n\r\n", false, "blank before colon"},
      {"GET http://a.test/ HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false, "folded line"},
      {"GET http://a.test/ HTTP/1.1\r\nX: a\rb\r\n\r\n", false, "bare CR in a value"},
      {"G(T http://a.test/ HTTP/1.1\r\n\r\n", false, "method not a token"},
  };
  for (const Case& c : cases) {
    RequestHead head;
    EXPECT_EQ(ParseRequestHead(c.text, strlen(c.text), &head), c.ok) << c.why;
  }
}

// A connection parses one response head after another into the same record, and the client
// framing only scans the head: both must read every head as a fresh parse would.
TEST(ResponseHead, ReusedRecordAndFramingScanAgreeWithAFreshParse) {
  // The framed column counts only where ok is true. Content-Lengths and X-Content-Length would
  // catch a scan that matches just the start or the end of a name, and the lower-case
  // transfer-encoding row one that heeds case.
  struct Case { const char* text; bool ok; bool framed; } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nDate: Sat, 19 Dec 2026 00:00:00 GMT\r\n\r\n", true, true},
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n", true, false},
      {"HTTP/1.0 200 OK\ntransfer-encoding: chunked\n\n", true, true},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, false},
      {"HTTP/1.1 200 OK\r\nContent-Lengths: 3\r\n\r\n", true, false},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 3\r\n\r\n", true, false},
      {"HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nA: b\r\n Content-Length: 3\r\n\r\n", false, false},
      {"HTTP/1.1 2000 OK\r\n\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", false, false},
  };
  ResponseHead reused;
  // The second round hands the first row a record last used for a refused head. Within a round the
  // header count drops from two to one after the first row, so leftovers of an earlier parse would
  // show up.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      size_t len = strlen(c.text);
      ResponseHead fresh;
      bool fresh_ok = ParseResponseHead(c.text, len, &fresh);
      EXPECT_EQ(fresh_ok, c.ok) << c.text;
      EXPECT_EQ(ParseResponseHead(c.text, len, &reused), fresh_ok) << c.text;
      // What a refused parse leaves in the record is not compared, so no caller may count on it.
      if (fresh_ok) {
        EXPECT_EQ(reused.status, fresh.status) << c.text;
        EXPECT_EQ(reused.reason, fresh.reason) << c.text;
        // Has to stop the test on a mismatch, since the loop indexes reused.headers up to the size
        // of the other list.
        ASSERT_EQ(reused.headers.size(), fresh.headers.size()) << c.text;
        for (size_t i = 0; i < fresh.headers.size(); ++i) {
          EXPECT_EQ(reused.headers[i].name, fresh.headers[i].name) << c.text;
          EXPECT_EQ(reused.headers[i].value, fresh.headers[i].value) << c.text;
        }
      }
      int status = 0;
      bool framed = false;
      EXPECT_EQ(ScanResponseFraming(c.text, len, &status, &framed), c.ok) << c.text;
      if (c.ok) {
        EXPECT_EQ(status, fresh.status) << c.text;
        EXPECT_EQ(framed, c.framed) << c.text;
      }
    }
  }
}

TEST(RequestBody, FramingRules) {
  // A zero Content-Length yields BODY_NONE, not BODY_LENGTH. Two equal lengths are accepted even
  // though their names differ in case, while 5 and 6 would leave the end of the body in doubt.
  struct Case { HttpHeaders headers; BodyKind kind; uint64_t length; const char* why; } cases[] = {
      {{}, BODY_NONE, 0, "no framing headers"},
      {{{"Content-Length", "12"}}, BODY_LENGTH, 12, "length"},
      {{{"Content-Length", "0"}}, BODY_NONE, 0, "zero length"},
      {{{"Content-Length", "5"}, {"content-length", "5"}}, BODY_LENGTH, 5, "repeated equal"},
      {{{"Content-Length", "5"}, {"Content-Length", "6"}}, BODY_INVALID, 0, "differing lengths"},
      {{{"Content-Length", "-1"}}, BODY_INVALID, 0, "negative"},
      {{{"Transfer-Encoding", "chunked"}}, BODY_CHUNKED, 0, "chunked"},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, BODY_INVALID, 0, "both: smuggling"},
      {{{"Transfer-Encoding", "gzip"}}, BODY_INVALID, 0, "chunked not last"},
  };
  for (const Case& c : cases) {
    uint64_t length = 0;
    EXPECT_EQ(RequestBodyKind(c.headers, &length), c.kind) << c.why;
    if (c.kind == BODY_LENGTH) {
      EXPECT_EQ(length, c.length) << c.why;
    }
  }
}

TEST(ResponseBody, FramingRules) {
  // Method and status come before the headers: HEAD and 304 have no body even with a
  // Content-Length of 10. Chunked together with a length is taken as chunked here, whereas
  // RequestBodyKind refuses the same pair.
  struct Case { const char* method; int status; HttpHeaders headers; BodyKind kind; } cases[] = {
      {"HEAD", 200, {{"Content-Length", "10"}}, BODY_NONE},
      {"GET", 204, {}, BODY_NONE},
      {"GET", 304, {{"Content-Length", "10"}}, BODY_NONE},
      {"GET", 200, {{"Content-Length", "10"}}, BODY_LENGTH},
      {"GET", 200, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "10"}}, BODY_CHUNKED},
      {"GET", 200, {}, BODY_CLOSE},
      // Transfer codings but chunked: no client takes them, and the filters would not see them.
      {"GET", 200, {{"Transfer-Encoding", "gzip"}}, BODY_INVALID},
      {"GET", 200, {{"Transfer-Encoding", "gzip, chunked"}}, BODY_INVALID},
      {"GET", 200, {{"Transfer-Encoding", "br"}, {"Transfer-Encoding", "chunked"}}, BODY_INVALID},
      {"GET", 200, {{"Transfer-Encoding", "chunked, chunked"}}, BODY_INVALID},
      {"GET", 200, {{"Transfer-Encoding", " Chunked "}}, BODY_CHUNKED},
  };
  for (const Case& c : cases) {
    uint64_t length;
    EXPECT_EQ(ResponseBodyKind(c.method, c.status, c.headers, &length), c.kind)
        << c.method << " " << c.status;
  }
}

TEST(Targets, AbsoluteUrlsAndAuthorities) {
  TargetUrl u;
  ASSERT_TRUE(ParseAbsoluteHttpUrl("http://Example.TEST:8081/a?b=1", &u));
  EXPECT_EQ(u.host, "example.test");
  EXPECT_EQ(u.port, 8081);
  EXPECT_EQ(u.path, "/a?b=1");
  ASSERT_TRUE(ParseAbsoluteHttpUrl("http://a.test?q", &u));
  EXPECT_EQ(u.path, "/?q");
  // The brackets are dropped from host and put back by AuthorityText, which needs them to keep the
  // colons of ::1 apart from the port.
  ASSERT_TRUE(ParseAbsoluteHttpUrl("http://[::1]:99/", &u));
  EXPECT_EQ(u.host, "::1");
  EXPECT_EQ(AuthorityText(u, 80), "[::1]:99");
  EXPECT_FALSE(ParseAbsoluteHttpUrl("http://user@a.test/", &u));  // credentials in the URL
  // With the next line this marks the edges of the port range: 0 is refused, and so is 65536, one
  // more than a uint16_t can hold.
  EXPECT_FALSE(ParseAbsoluteHttpUrl("http://a.test:0/", &u));
  EXPECT_FALSE(ParseAbsoluteHttpUrl("http://a.test:65536/", &u));
  EXPECT_FALSE(ParseAbsoluteHttpUrl("https://a.test/", &u));
  ASSERT_TRUE(ParseAuthority("127.0.0.1:4433", 443, &u));
  EXPECT_EQ(AuthorityText(u, 0), "127.0.0.1:4433");
}

TEST(Base64, RoundTripAndRefusals) {
  std::string out;
  // 13 bytes encode to 20 characters ending in two padding signs, so the round trip covers padding
  // too.
  ASSERT_TRUE(Base64Decode(Base64Encode("alice:s3cr:et"), &out));
  EXPECT_EQ(out, "alice:s3cr:et");
  EXPECT_FALSE(Base64Decode("YWxp", &out) && out != "ali");
  EXPECT_FALSE(Base64Decode("YWx", &out));   // not a multiple of 4
  EXPECT_FALSE(Base64Decode("YW=x", &out));  // padding in the middle
  EXPECT_FALSE(Base64Decode("YW!x", &out));
}

// Feeds the encoded body in pieces of every size: the result must not depend on the cuts. A
// decoder that only counts (no output, as for a chunked body passed through) keeps in step.
TEST(Chunked, DecodesAcrossEveryCut) {
  // The sizes 5 and 1A (1 * 16 + 10 = 26) add up to the 31 bytes of body. The extension, the
  // trailer line and the line ends must be consumed without reaching the output.
  const std::string encoded =
      "5;ext=1\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  const std::string body = "helloabcdefghijklmnopqrstuvwxyz";
  for (size_t piece = 1; piece <= encoded.size(); ++piece) {
    ChunkedDecoder d, counting;
    ChunkedStart(&d);
    ChunkedStart(&counting);
    std::string out, in = encoded;
    size_t pos = 0;
    ChunkedResult r = CHUNKED_MORE;
    while (pos < in.size() && r == CHUNKED_MORE) {
      size_t n = std::min(piece, in.size() - pos);
      std::string chunk = in.substr(pos, n);
      size_t consumed, produced, counted_in, counted_out;
      // The counting decoder has to run first, because the in-place call below writes its output
      // over chunk.
      ChunkedResult c = ChunkedDecode(&counting, chunk.data(), n, nullptr, &counted_in, &counted_out);
      r = ChunkedDecode(&d, chunk.data(), n, chunk.data(), &consumed, &produced);  // in place
      ASSERT_EQ(std::make_tuple(c, counted_in, counted_out), std::make_tuple(r, consumed, produced)) << piece;
      out.append(chunk.data(), produced);
      // Advancing by consumed rather than n is what leaves pos at NEXT when a piece reaches past
      // the end of the body.
      pos += consumed;
    }
    ASSERT_EQ(r, CHUNKED_DONE) << piece;
    EXPECT_EQ(out, body) << piece;
    EXPECT_EQ(in.substr(pos), "NEXT") << piece;  // bytes after the body stay unread
  }
}

TEST(Chunked, RefusesMalformedFraming) {
  // In order: a size that is no hexadecimal number, an empty size line, data not followed by CR
  // LF, and a size with more digits than 64 bits can hold.
  const char* bad[] = {"x\r\n", "\r\n", "5\r\nhelloXX", "FFFFFFFFFFFFFFFFF\r\n"};
  for (const char* text : bad) {
    ChunkedDecoder d;
    ChunkedStart(&d);
    std::string in = text, out(in.size(), '\0');
    size_t consumed, produced;
    EXPECT_EQ(ChunkedDecode(&d, in.data(), in.size(), out.data(), &consumed, &produced), CHUNKED_ERROR)
        << text;
  }
}

}  // namespace
