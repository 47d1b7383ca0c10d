/*
 * Checks the ICAP message readers and the settings parser against good and bad input. The
 * Encapsulated and chunk tests run tables and print the input of a failing row. The settings test
 * feeds one IcapSettings a series of values, so its later steps build on the earlier ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "host/icap_message.h"
#include "host/icap_settings.h"

namespace {

TEST(IcapMessage, EncapsulatedListsByMethod) {
  struct Case {
    const char* value;
    IcapMethod method;
    bool ok;
  };
  // The row with twenty nines exceeds the 18 digits ParseDecimal takes, and the blank between two
  // commas gives an item without "=".
  const Case cases[] = {
      {"req-hdr=0, res-hdr=137, res-body=296", IcapMethod::kRespmod, true},
      {"res-hdr=0, null-body=90", IcapMethod::kRespmod, true},
      {"req-hdr=0, req-body=120", IcapMethod::kReqmod, true},
      {"null-body=0", IcapMethod::kOptions, true},
      {"req-hdr=0, res-hdr=137", IcapMethod::kRespmod, false},            // no body mark
      {"req-hdr=5, res-body=296", IcapMethod::kRespmod, false},           // does not begin at 0
      {"req-hdr=0, res-hdr=0, res-body=9", IcapMethod::kRespmod, false},  // no rise
      {"res-hdr=0, req-hdr=50, res-body=90", IcapMethod::kRespmod, false},  // out of order
      {"res-body=0, res-hdr=10", IcapMethod::kRespmod, false},            // body not last
      {"req-hdr=0, res-hdr=40, req-body=90", IcapMethod::kReqmod, false}, // response in REQMOD
      {"req-hdr=0, req-body=90", IcapMethod::kRespmod, false},            // no response head
      {"req-hdr=0, res-body=-1", IcapMethod::kRespmod, false},
      {"req-hdr=0, res-body=99999999999999999999", IcapMethod::kRespmod, false},
      {"req-hdr=0, ,res-body=9", IcapMethod::kReqmod, false},
  };
  for (const Case& c : cases) {
    IcapSections s;
    EXPECT_EQ(ParseEncapsulated(c.value, c.method, &s), c.ok) << c.value;
  }
  IcapSections s;
  // The request head takes bytes 0 to 136 and the response head bytes 137 to 295, 159 in all, so
  // the body starts at 296.
  ASSERT_TRUE(ParseEncapsulated("req-hdr=0, res-hdr=137, res-body=296", IcapMethod::kRespmod, &s));
  EXPECT_EQ(s.res_hdr, 137u);
  EXPECT_EQ(s.body_at, 296u);
  EXPECT_EQ(s.body, IcapSections::kResBody);
}

TEST(IcapMessage, HeadNamesMethodAndService) {
  IcapHead h;
  std::string head = "RESPMOD icap://127.0.0.1:1344/respmod?x=1 ICAP/1.0\r\nHost: a\r\nPreview: 10\r\n\r\n";
  ASSERT_TRUE(ParseIcapHead(head.data(), head.size(), &h));
  EXPECT_EQ(h.method, IcapMethod::kRespmod);
  EXPECT_EQ(h.service, "respmod");
  ASSERT_NE(FindHeader(h.headers, "preview"), nullptr);
  // In order: another version, another scheme, an empty authority and a header line without a
  // colon.
  for (const char* bad : {"RESPMOD icap://x/respmod HTTP/1.1\r\n\r\n", "RESPMOD http://x/respmod ICAP/1.0\r\n\r\n",
                          "RESPMOD icap:///respmod ICAP/1.0\r\n\r\n", "RESPMOD icap://x/respmod ICAP/1.0\r\nno colon\r\n\r\n"}) {
    std::string text = bad;
    EXPECT_FALSE(ParseIcapHead(text.data(), text.size(), &h)) << bad;
  }
}

// Fed whole and a byte at a time, a body gives the same data and end.
TEST(IcapMessage, ChunksInAnyPieces) {
  struct Case {
    std::string in;
    IcapChunks::State end;
    std::string data;
    bool ieof;
  };
  // Sizes are hexadecimal: 10 announces 16 bytes, so after "hello" 11 are still due and the state
  // stays kData. In the row with size 3, "hel" has been delivered before "lo" turns up in place of
  // CR LF.
  const Case cases[] = {
      {"5\r\nhello\r\n3;name=v\r\nabc\r\n0\r\n\r\nNEXT", IcapChunks::kDone, "helloabc", false},
      {"5\r\nhello\r\n0; ieof\r\n\r\n", IcapChunks::kDone, "hello", true},
      {"3\r\nhello\r\n", IcapChunks::kBad, "hel", false},  // a size that says less than came
      {"zz\r\nhello\r\n", IcapChunks::kBad, "", false},
      {"5\nhello\r\n", IcapChunks::kBad, "", false},       // bare LF
      {"0\r\nX-Trailer: 1\r\n\r\n", IcapChunks::kBad, "", false},
      {"10\r\nhello", IcapChunks::kData, "hello", false},  // still waiting
  };
  for (const Case& c : cases) {
    for (size_t step : {c.in.size(), size_t{1}}) {
      IcapChunks chunks;
      std::string data;
      size_t used = 0;
      // The loop must end at kDone and kBad itself: FeedIcapChunks uses nothing in those states,
      // so at would stop moving.
      for (size_t at = 0; at < c.in.size() && chunks.state != IcapChunks::kDone && chunks.state != IcapChunks::kBad;) {
        size_t n = std::min(step, c.in.size() - at);
        size_t took = FeedIcapChunks(&chunks, c.in.data() + at, n, &data);
        used += took;
        at += took;
        // Using less than was offered means the body ended or failed inside this piece.
        if (took < n) break;
      }
      EXPECT_EQ(chunks.state, c.end) << c.in;
      EXPECT_EQ(data, c.data) << c.in;
      EXPECT_EQ(chunks.ieof, c.ieof) << c.in;
      if (c.end == IcapChunks::kDone) {
        EXPECT_EQ(c.in.substr(used), c.in.find("NEXT") == std::string::npos ? "" : "NEXT");
      }
    }
  }
}

TEST(IcapSettings, ListenClientsAndLimits) {
  IcapSettings s;
  bool ok;
  ASSERT_TRUE(ParseIcapSetting("icap_listen", "127.0.0.1", &s, &ok));
  EXPECT_TRUE(ok && s.on);
  // The value gave no port, so this is the default.
  EXPECT_EQ(s.port, 1344);
  ParseIcapSetting("icap_listen", "[::1]:1345", &s, &ok);
  EXPECT_TRUE(ok && s.host == "::1" && s.port == 1345);
  // A host name is refused, even one as common as this.
  ParseIcapSetting("icap_listen", "localhost", &s, &ok);
  EXPECT_FALSE(ok);
  ParseIcapSetting("icap_clients", "10.0.0.1, ::1", &s, &ok);
  EXPECT_TRUE(ok);
  // An IPv4 client that arrives on an IPv6 socket has the ::ffff: form and must match the plain
  // IPv4 entry.
  EXPECT_TRUE(IcapClientAllowed(s, "::ffff:10.0.0.1"));
  EXPECT_FALSE(IcapClientAllowed(s, "127.0.0.1"));
  ParseIcapSetting("icap_clients", "10.0.0.0/8", &s, &ok);
  EXPECT_FALSE(ok);
  ParseIcapSetting("icap_max_connections", "0", &s, &ok);
  EXPECT_FALSE(ok);
  // ok tells whether a value was good; the return value tells whether the name was an ICAP setting
  // at all.
  EXPECT_FALSE(ParseIcapSetting("listen", "127.0.0.1:1", &s, &ok));
}

}  // namespace
