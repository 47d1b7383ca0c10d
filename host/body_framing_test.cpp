#include "host/body_framing.h"
#include "host/client_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One response body arriving in the given reads, then (when eof) the server's end of stream.
struct Case {
  const char* why;
  BodyKind kind;
  uint64_t length;
  bool decode;
  std::vector<std::string> reads;
  bool eof;
  std::string client;  // what goes on to the client
  bool complete, broken, server_keep;
};

TEST(BodyFraming, TakesWhatBelongsToTheBody) {
  const std::string chunked = "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  const Case cases[] = {
      {"length across reads", BODY_LENGTH, 5, false, {"ab", "cde"}, false, "abcde", true, false, true},
      {"bytes behind a length body are dropped", BODY_LENGTH, 3, false, {"abcXY"}, false, "abc", true, false, false},
      {"a length body cut short", BODY_LENGTH, 9, false, {"abc"}, true, "abc", false, true, false},
      {"decoded chunks", BODY_CHUNKED, 0, true, {chunked.substr(0, 7), chunked.substr(7)}, false, "abcde", true, false, true},
      {"chunks passed as they came", BODY_CHUNKED, 0, false, {chunked.substr(0, 4), chunked.substr(4)}, false, chunked, true, false, true},
      {"bytes behind the last chunk", BODY_CHUNKED, 0, false, {chunked + "XY"}, false, chunked, true, false, false},
      {"broken chunk framing", BODY_CHUNKED, 0, true, {"3\r\nabcZZ"}, false, "abc", false, true, true},
      // A bare LF reads as a line end here but maybe not behind the client: chunks that go on
      // as they came stop before it; decoded ones are framed anew and take it.
      {"bare LF after a size, passed", BODY_CHUNKED, 0, false, {"3\r\nabc\r\n2\nde\r\n0\r\n\r\n"}, false,
       "3\r\nabc\r\n2", false, true, true},
      {"bare LF after data, passed", BODY_CHUNKED, 0, false, {"3\r\nabc\n0\r\n\r\n"}, false, "3\r\nabc", false, true, true},
      {"bare LF in the trailers, passed", BODY_CHUNKED, 0, false, {"0\r\nX: 1\n\r\n"}, false, "0\r\nX: 1", false, true, true},
      {"bare LFs, decoded", BODY_CHUNKED, 0, true, {"3\nabc\n2;x\nde\n0\n\n"}, false, "abcde", true, false, true},
      {"close-delimited ends with the stream", BODY_CLOSE, 0, false, {"ab", "c"}, true, "abc", true, false, false},
      {"bytes where no body belongs", BODY_NONE, 0, false, {"X"}, false, "", true, false, false},
  };
  for (const Case& c : cases) {
    // The same reads through both ways in: in place, and appended to the head's text.
    for (bool in_place : {true, false}) {
      BodyFraming f;
      StartBodyFraming(&f, c.kind, c.length, c.decode, true);
      std::string client;
      for (const std::string& r : c.reads) {
        if (in_place) {
          std::string buf = r;
          client.append(buf.data(), TakeBody(&f, buf.data(), buf.size()));
        } else {
          TakeBodyInto(&f, r.data(), r.size(), &client);
        }
      }
      if (c.eof) EndOfServerStream(&f, true);
      SCOPED_TRACE(std::string(c.why) + (in_place ? " (in place)" : " (appended)"));
      EXPECT_EQ(client, c.client);
      EXPECT_EQ(f.complete, c.complete);
      EXPECT_EQ(f.broken, c.broken);
      EXPECT_EQ(f.server_keep, c.server_keep);
    }
  }
}

}  // namespace

// What an HTTP/1.1 client gets of a response head, arriving in the given pieces.
TEST(ClientFraming, ChunksOnlyHeadsWithoutTheirOwnFraming) {
  struct HeadCase {
    const char* why;
    std::vector<std::string> pieces;
    ClientFramingPhase phase;  // after the last piece
    std::string head;          // what goes out as the head
  };
  const HeadCase cases[] = {
      {"close-delimited gets chunked", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
       ClientFramingPhase::kChunked, "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"a head in pieces", {"HTTP/1.1 200 OK\r\nA: b", "\r\n\r\n"},
       ClientFramingPhase::kChunked, "HTTP/1.1 200 OK\r\nA: b\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"bare line ends", {"HTTP/1.1 200 OK\nA: b\n\n"},
       ClientFramingPhase::kChunked, "HTTP/1.1 200 OK\nA: b\nTransfer-Encoding: chunked\r\n\n"},
      {"an HTTP/1.0 head goes as HTTP/1.1, whose clients read chunks",
       {"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n"}, ClientFramingPhase::kChunked,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"a length of its own", {"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n"},
       ClientFramingPhase::kPlain, "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n"},
      {"chunked already", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
       ClientFramingPhase::kPlain, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"no body for 304", {"HTTP/1.1 304 Not Modified\r\n\r\n"},
       ClientFramingPhase::kPlain, "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {"not a response head", {"garbage\r\n\r\n"}, ClientFramingPhase::kPlain, "garbage\r\n\r\n"},
      {"still incomplete", {"HTTP/1.1 200 OK\r\n"}, ClientFramingPhase::kHead, "HTTP/1.1 200 OK\r\n"},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.why);
    ClientFraming f;
    StartClientFraming(&f, true);
    std::string rest;
    for (const std::string& piece : c.pieces) {
      size_t taken = TakeClientHead(&f, piece.data(), piece.size());
      rest += piece.substr(taken);
    }
    EXPECT_EQ(f.phase, c.phase);
    EXPECT_EQ(f.head, c.head);
    EXPECT_EQ(rest, "");
  }
  // Body bytes behind the head are not taken.
  ClientFraming f;
  StartClientFraming(&f, true);
  std::string both = "HTTP/1.1 200 OK\r\n\r\nbody";
  EXPECT_EQ(TakeClientHead(&f, both.data(), both.size()), both.size() - 4);
  EXPECT_EQ(ChunkSizeLine(255), "ff\r\n");
}
