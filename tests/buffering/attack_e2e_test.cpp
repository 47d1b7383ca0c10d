// The hold-and-scan path against exact bytes, end to end: an origin that sends exactly the bytes
// of each case (tests/buffering/raw_origin.py), a client that sends exactly its request bytes,
// the real vendrel-proxy with VedraPlg.so, and a slot responder that finds the EICAR marker. No
// attack may deliver a byte of the infected body beyond the single keep-alive bytes of a held
// download; answers without a body pass as the server sent them.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

#include "filter/pipeline/response_buffer.h"
#include "tests/buffering/gateway_fixture.h"
#include "tests/support/encoders.h"

namespace {

// Executables held back and scanned.
const std::string kConfig = kKasperskyScanning + "[SCANNER_ACTION_FOR_RealTypes]\nRealType9=1\n";

// An executable of 10,310 bytes, the EICAR marker in its middle when infected.
std::string Executable(bool infected) {
  std::string body = "MZ" + std::string(10308, '\x01');
  if (infected) body.replace(5000, sizeof kEicar - 1, kEicar);
  return body;
}

std::string Chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 4000) {
    const std::string part = body.substr(at, 4000);
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// True when a line of the request, blanks before it or not, is a Range field in any case.
bool HasRangeLine(const std::string& request) {
  std::istringstream lines(request);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.size() - at < 5) continue;
    std::string name = line.substr(at, 5);
    for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    at = line.find_first_not_of(" \t", at + 5);
    if (name == "range" && at != std::string::npos && line[at] == ':') return true;
  }
  return false;
}

// The bytes of the file the client got: the proxy's own pages (a refusal, a response it could
// not read) hold none of them.
size_t FileBytesGiven(const std::string& answer) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  if (head.find("\r\nX-Vendrel-Error: ") != std::string::npos) return 0;
  return BodyOf(answer).size();
}

class AttackE2E : public GatewayE2E {
 protected:
  void SetUp() override {
    StartGateway("vatk", kConfig.c_str(), {"python3", std::string(VENDREL_SOURCE_DIR) +
                                                  "/tests/buffering/raw_origin.py",
                                   "ORIGIN_FOLDER"});
  }
  // The origin reads its answers from the root (its argument is replaced once the root exists).
  std::string Folder() const { return root_; }

  // Lets the origin answer name with response, asks for it through the proxy with the request's
  // extra header lines, and returns the proxy's answer.
  std::string Fetch(const std::string& name, const std::string& response,
                    const std::string& extra = "") {
    std::ofstream(Folder() + "/" + name, std::ios::binary) << response;
    const std::string host = "127.0.0.1:" + std::to_string(originPort_);
    return RawExchange("GET http://" + host + "/" + name + " HTTP/1.0\r\nHost: " + host + "\r\n" +
                       extra + "\r\n");
  }
  // The same with the request's method and version given.
  std::string FetchWith(const std::string& method, const std::string& name,
                        const std::string& response) {
    std::ofstream(Folder() + "/" + name, std::ios::binary) << response;
    const std::string host = "127.0.0.1:" + std::to_string(originPort_);
    return RawExchange(method + " http://" + host + "/" + name + " HTTP/1.0\r\nHost: " + host +
                       "\r\n\r\n");
  }
  void FetchEveryHeaderVariant();
  std::string RequestSeen(const std::string& name) {
    return ReadWholeFile(Folder() + "/" + name + ".request");
  }
};

// The origin controls every header: none of them switches scanning off or makes the plug-in
// take a download as complete before it is. Answered by the slot responder, then by the real
// Kaspersky worker with the shipped signatures.
TEST_F(AttackE2E, OriginHeadersNeverLetAnInfectedFileThrough) {
  for (bool realWorker : {false, true}) {
    SCOPED_TRACE(realWorker ? "QvxAvKScan" : "slot responder");
    if (!realWorker) {
      ServeWithResponder();
    } else {
      if (access((std::string(VENDREL_BIN_DIR) + "/QvxAvKScan").c_str(), X_OK) != 0)
        GTEST_SKIP() << "QvxAvKScan is not part of this build";
      StopResponder(responder_);
      responder_ = -1;
      ServeWithWorker();
    }
    FetchEveryHeaderVariant();
  }
  // The last round was the real engine's: its own finding text stands in the slot.
  Fetch("last-x.exe", "HTTP/1.1 200 OK\r\nContent-Length: 10310\r\n\r\n" + Executable(true));
  EXPECT_NE(std::string(ScanSlotOf(view_, ENGINE_KAV, 1, 0).Result).find("Eicar-Test-Signature"),
            std::string::npos)
      << ScanSlotOf(view_, ENGINE_KAV, 1, 0).Result;
}

void AttackE2E::FetchEveryHeaderVariant() {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  const struct {
    const char* name;
    std::string fields;  // header fields after the status line and content type
    bool chunked;
  } cases[] = {
      {"orig-length", "X-Orig-Content-Length: 10\r\nContent-Length: 10310\r\n", false},
      {"lower-case-length", "content-length:10310\r\n", false},
      {"no-transform-close", "Cache-Control: no-transform\r\nConnection: close\r\n", false},
      {"no-transform-chunked", "Cache-Control: no-transform\r\nTransfer-Encoding: chunked\r\n",
       true},
      {"chunked-and-length", "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n", true},
      {"two-lengths", "Content-Length: 10\r\nContent-Length: 10310\r\n", false},
      {"length-list", "Content-Length: 10, 10310\r\n", false},
      {"signed-length", "Content-Length: +10\r\n", false},
  };
  for (const auto& c : cases) {
    for (bool infected : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (infected ? " infected" : " clean"));
      const std::string body = Executable(infected);
      const std::string name = std::string(c.name) + (infected ? "-x.exe" : "-c.exe");
      const std::string answer =
          Fetch(name, ok + c.fields + "\r\n" + (c.chunked ? Chunked(body) : body));
      ASSERT_FALSE(answer.empty());
      if (infected) {
        EXPECT_EQ(answer.find("EICAR-STANDARD"), std::string::npos);
        EXPECT_LE(CommonPrefix(BodyOf(answer), body), 1u) << "at most one keep-alive byte";
      } else if (answer.compare(0, 12, "HTTP/1.1 200") == 0) {
        EXPECT_EQ(BodyOf(answer).substr(0, body.size()), body) << "a clean file arrives whole";
      }
    }
  }
  // A clean file with a plain length is not refused: the cases above are not all refusals.
  const std::string body = Executable(false);
  const std::string answer =
      Fetch("plain.exe", ok + "Content-Length: 10310\r\n\r\n" + body);
  EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << answer.substr(0, 200);
  EXPECT_EQ(BodyOf(answer), body);
}

// Every Range field leaves the request whatever its spacing, and a part answered anyway never
// passes.
TEST_F(AttackE2E, RangeNeverReachesTheOriginAndPartsAreRefused) {
  ServeWithResponder();
  const std::string body = Executable(true);
  const std::string part = body.substr(4000);
  const std::string partial = "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
                              "Content-Range: bytes 4000-10309/10310\r\nContent-Length: " +
                              std::to_string(part.size()) + "\r\n\r\n" + part;
  const struct {
    const char* name;
    std::string fields;
  } cases[] = {
      {"range-no-blank", "Range:bytes=4000-\r\n"},
      {"range-tab", "Range:\tbytes=4000-\r\n"},
      {"range-twice", "Range: bytes=0-1\r\nrange: bytes=4000-\r\n"},
      {"range-upper", "RANGE : bytes=4000-\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".exe";
    const std::string answer = Fetch(name, partial, c.fields);
    EXPECT_FALSE(HasRangeLine(RequestSeen(name))) << RequestSeen(name);
    EXPECT_EQ(answer.find("EICAR-STANDARD"), std::string::npos);
    EXPECT_EQ(CommonPrefix(BodyOf(answer), part), 0u) << "no byte of the part";
  }
}

// Held types that end without a body (a HEAD answer, an empty file) reach the client as the
// server sent them: curl -I, wget --spider and empty files are not refused.
TEST_F(AttackE2E, HeldTypesWithoutABodyPassAsSent) {
  ServeWithResponder();
  const struct {
    const char* ext;
    const char* type;
  } types[] = {{"zip", "application/x-zip-compressed"}, {"exe", "application/x-msdownload"},
               {"rar", "application/x-rar-compressed"}, {"doc", "application/msword"},
               {"xls", "application/vnd.ms-excel"},     {"ppt", "application/vnd.ms-powerpoint"},
               {"msi", "application/x-msdownload"},     {"mp3", "audio/mpeg"},
               {"pps", "application/vnd.ms-pps"},       {"pdf", "application/pdf"}};
  for (const auto& t : types) {
    for (bool head : {true, false}) {
      SCOPED_TRACE(std::string(t.ext) + (head ? " HEAD" : " empty GET"));
      const std::string name = std::string(head ? "head." : "empty.") + t.ext;
      const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(t.type) +
                                 "\r\nContent-Length: " + (head ? "10310" : "0") + "\r\n\r\n";
      const std::string answer = FetchWith(head ? "HEAD" : "GET", name, header);
      EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer.substr(0, 200);
      EXPECT_NE(answer.find("Content-Length: " + std::string(head ? "10310" : "0")),
                std::string::npos);
      EXPECT_EQ(BodyOf(answer), "");
    }
  }
}

// Every status that may carry a body is typed and decided like a 200: an infected executable
// behind any of them is refused (a page's script can read and save a 503's body), a clean one
// arrives byte for byte. Only 204 and 304 have no body by HTTP's rules.
TEST_F(AttackE2E, EveryStatusWithABodyIsScanned) {
  ServeWithResponder();
  for (int status = 200; status <= 599; ++status) {
    if (status == 204 || status == 304) continue;
    for (bool infected : {true, false}) {
      SCOPED_TRACE(std::to_string(status) + (infected ? " infected" : " clean"));
      const std::string body = Executable(infected);
      const std::string name = "status" + std::to_string(status) + (infected ? "-x.exe" : "-c.exe");
      const std::string answer = Fetch(name, "HTTP/1.1 " + std::to_string(status) +
                                                 " Whatever\r\nContent-Length: 10310\r\n\r\n" + body);
      ASSERT_FALSE(answer.empty());
      if (infected) {
        EXPECT_EQ(answer.find("EICAR-STANDARD"), std::string::npos);
        EXPECT_LE(CommonPrefix(BodyOf(answer), body), 1u) << "at most one keep-alive byte";
      } else if (status != 206) {  // a part is refused when the whole file was asked for
        EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 " + std::to_string(status)), 0) << answer.substr(0, 100);
        EXPECT_TRUE(BodyOf(answer) == body) << "a clean file arrives byte for byte";
      }
    }
  }
}

// A chunked body whose framing has a bare LF is framed anew for the client with CR LF: nothing
// downstream can read its chunks differently from the proxy. A text passes and goes out in
// chunks again; a held executable waits for its verdict and goes out with its length.
TEST_F(AttackE2E, ChunkFramingReachesTheClientWithCrLf) {
  ServeWithResponder();
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held executable" : "passed text");
    const std::string body = held ? Executable(false) : std::string(10310, 't');
    std::string chunked = Chunked(body);
    const size_t first = chunked.find("\r\n");
    chunked.replace(first, 2, "\n");  // the first size line ends in a bare LF
    const std::string name = held ? "bare-lf.exe" : "bare-lf.txt";
    std::ofstream(Folder() + "/" + name, std::ios::binary)
        << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked;
    const std::string host = "127.0.0.1:" + std::to_string(originPort_);
    const std::string answer = RawExchange("GET http://" + host + "/" + name + " HTTP/1.1\r\nHost: " +
                                           host + "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << answer.substr(0, 200);
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    if (held) {
      EXPECT_NE(head.find("\r\nContent-Length: 10310\r\n"), std::string::npos) << head;
      EXPECT_EQ(BodyOf(answer), body);
      continue;
    }
    ASSERT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
    std::string framed = BodyOf(answer), decoded;
    for (size_t at = 0;;) {
      const size_t line = framed.find("\r\n", at);
      ASSERT_NE(line, std::string::npos);
      ASSERT_EQ(framed.substr(at, line - at).find('\n'), std::string::npos) << "a bare LF in a size line";
      const size_t size = std::stoul(framed.substr(at, line - at), nullptr, 16);
      if (size == 0) break;
      decoded += framed.substr(line + 2, size);
      ASSERT_EQ(framed.compare(line + 2 + size, 2, "\r\n"), 0);
      at = line + 4 + size;
    }
    EXPECT_EQ(decoded, body);
  }
}

// Lengths the origin makes up, with the executable's payload at 2 MiB: none makes the plug-in
// take the download as complete early, whatever bytes follow. Past the hold limit (64 MiB here)
// a download is refused at its header; within it, one cut short is scanned when it ends.
class LengthE2E : public AttackE2E {
 protected:
  void SetUp() override {
    StartGateway("vlen",
                 ("[TrafficScan]\nScanOn=1\nHoldLimitMB=64\n[AvSCANNER]\nScanOn=0\n[AvKSCANNER]\nScanOn=1\n"
                  "[Scan]\nScanExcludedIPs=\nScanExcludedURLs=\n" + std::string("[SCANNER_ACTION_FOR_RealTypes]\nRealType9=1\n"))
                     .c_str(),
                 {"python3", std::string(VENDREL_SOURCE_DIR) + "/tests/buffering/raw_origin.py", "ORIGIN_FOLDER"});
  }
  // An executable whose EICAR text lies at 2 MiB, then zeros up to size bytes.
  std::string Answer(const std::string& name, const std::string& head, unsigned long long size) {
    std::string start = "MZ" + std::string((2u << 20) - 2, '\x01') + kEicar;
    if (size < start.size()) start.resize(size);
    std::ofstream(Folder() + "/" + name + ".zeros") << size - start.size();
    return Fetch(name, head + start);
  }
};

TEST_F(LengthE2E, MadeUpLengthsNeverPassThePayload) {
  ServeWithResponder();
  constexpr unsigned long long k4G = 1ull << 32;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: ";
  const struct {
    const char* name;
    std::string length;          // the field's value
    unsigned long long sent;     // body bytes the origin sends, then it closes
  } cases[] = {
      {"2g-1", std::to_string((1ull << 31) - 1), 3u << 20},
      {"4g-1-header", std::to_string(k4G - 1 - 70), 3u << 20},
      {"4g-header-wraps", std::to_string(k4G - 70), 3u << 20},
      {"4g", std::to_string(k4G), 3u << 20},
      {"4g+5", std::to_string(k4G + 5), 100u << 20},
      {"2^63-1", "9223372036854775807", 3u << 20},
      {"past-64-bits", "99999999999999999999999", 3u << 20},
      {"100g-short", "99999999999", 3u << 20},
      {"30m-cut-short", std::to_string(30u << 20), 3u << 20},
      {"64m+1", std::to_string((64u << 20) + 1), (64u << 20) + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Answer(std::string(c.name) + ".exe", head + c.length + "\r\n\r\n", c.sent);
    EXPECT_EQ(answer.find("EICAR-STANDARD"), std::string::npos);
    EXPECT_LE(FileBytesGiven(answer), c.sent / kKeepAliveVolume + 1) << "keep-alive bytes at most";
  }
  // Without a length, a body that grows past the hold limit is refused once it does.
  const std::string answer = Answer("no-length.exe", "HTTP/1.1 200 OK\r\n\r\n", 70u << 20);
  EXPECT_EQ(answer.find("EICAR-STANDARD"), std::string::npos);
  EXPECT_LE(FileBytesGiven(answer), (70u << 20) / kKeepAliveVolume + 1);
}

// Around the old 256 MiB hold: a download of any size within the hold limit is held whole
// until its verdict; an infected one gives the client nothing but keep-alive bytes, a clean one
// arrives whole.
TEST_F(AttackE2E, LargeDownloadsAreHeldWholeUntilTheVerdict) {
  ServeWithResponder();
  for (unsigned long long mib : {255ull, 257ull, 300ull}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const unsigned long long size = mib << 20;
    const std::string start = "MZ" + std::string((2u << 20) - 2, '\x01') + kEicar;
    const std::string name = "large" + std::to_string(mib) + ".exe";
    std::ofstream(Folder() + "/" + name + ".zeros") << size - start.size();
    const std::string answer = Fetch(name, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                               "\r\n\r\n" + start);
    EXPECT_EQ(answer.find("EICAR-STANDARD"), std::string::npos);
    EXPECT_LE(FileBytesGiven(answer), size / kKeepAliveVolume + 1) << "keep-alive bytes at most";
  }
  const unsigned long long size = 300ull << 20;
  std::ofstream(Folder() + "/large-clean.exe.zeros") << size - 2;
  const std::string answer = Fetch("large-clean.exe", "HTTP/1.1 200 OK\r\nContent-Length: " +
                                                          std::to_string(size) + "\r\n\r\nMZ");
  EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << answer.substr(0, 200);
  EXPECT_EQ(BodyOf(answer).size(), size) << "a clean file of 300 MiB arrives whole";
}

// A body the origin sends in a content coding, whatever the request's Accept-Encoding asked for,
// is typed and scanned as the client unpacks it: an infected executable is refused in every
// coding, stacked ones too, whatever its Content-Type says; a clean one arrives as it was sent;
// a decoding bomb is refused.
TEST_F(AttackE2E, ContentCodingsAreScannedDecoded) {
  ServeWithResponder();
  const struct {
    const char* name;
    const char* field;
    std::function<std::string(const std::string&)> encode;
  } codings[] = {
      {"gzip", "gzip", [](const std::string& b) { return GzipOf(b); }},
      {"x-gzip", "x-gzip", [](const std::string& b) { return GzipOf(b); }},
      {"zlib", "deflate", [](const std::string& b) { return DeflateOf(b, 15); }},
      {"raw-deflate", "deflate", [](const std::string& b) { return DeflateOf(b, -15); }},
      {"br", "br", [](const std::string& b) { return BrotliOf(b); }},
      {"zstd", "zstd", [](const std::string& b) { return ZstdOf(b); }},
      {"gzip-br", "gzip, br", [](const std::string& b) { return BrotliOf(GzipOf(b)); }},
      {"two-lines", "zstd\r\nContent-Encoding: gzip", [](const std::string& b) { return GzipOf(ZstdOf(b)); }},
  };
  for (const auto& c : codings) {
    for (const char* type : {"application/octet-stream", "text/html"}) {
      for (bool infected : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + " " + type + (infected ? " infected" : " clean"));
        const std::string encoded = c.encode(Executable(infected));
        ASSERT_FALSE(encoded.empty());
        const std::string name = std::string("coded-") + c.name + (infected ? "-x" : "-c") +
                                 (type[0] == 't' ? ".html" : ".bin");
        const std::string answer =
            Fetch(name, "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Encoding: " +
                            c.field + "\r\nContent-Length: " + std::to_string(encoded.size()) + "\r\n\r\n" + encoded);
        if (infected) {
          EXPECT_LE(FileBytesGiven(answer), 1u) << answer.substr(0, 300);
        } else {
          EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << answer.substr(0, 300);
          EXPECT_TRUE(BodyOf(answer) == encoded) << "a clean body arrives as it was sent";
        }
      }
    }
  }
  // The same behind chunked framing, which the proxy takes off before the plug-in sees the body.
  for (bool infected : {true, false}) {
    SCOPED_TRACE(infected ? "br, chunked, infected" : "br, chunked, clean");
    const std::string encoded = BrotliOf(Executable(infected));
    const std::string answer = Fetch(infected ? "chunked-br-x.html" : "chunked-br-c.html",
                                     "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: br\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n" + Chunked(encoded));
    if (infected) EXPECT_LE(FileBytesGiven(answer), 1u) << answer.substr(0, 300);
    else EXPECT_TRUE(BodyOf(answer) == encoded) << answer.substr(0, 300);
  }
  // 1 GiB that a few megabytes unpack to: refused, whatever it holds.
  std::string bomb = "MZ" + std::string(1u << 20, '\0');
  std::string zeros = GzipOf(std::string(64u << 20, '\0'), 9);
  std::string encoded = GzipOf(bomb);
  for (int i = 0; i < 16; ++i) encoded += zeros;  // gzip members one after the other
  const std::string answer = Fetch("bomb.bin", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                                   std::to_string(encoded.size()) + "\r\n\r\n" + encoded);
  EXPECT_LE(FileBytesGiven(answer), encoded.size() / kKeepAliveVolume + 1) << answer.substr(0, 300);
}

// The shipped settings, with one engine: the slot responder answers the Kaspersky slot only.
class ShippedE2E : public AttackE2E {
 protected:
  void SetUp() override {
    const std::string shipped = ReadWholeFile(std::string(VENDREL_SOURCE_DIR) + "/dist/VedraCfg.txt");
    ASSERT_FALSE(shipped.empty());
    // The first [AvSCANNER] section is the one read.
    StartGateway("vway", ("[AvSCANNER]\nScanOn=0\n" + shipped).c_str(),
                 {"python3", std::string(VENDREL_SOURCE_DIR) + "/tests/buffering/raw_origin.py", "ORIGIN_FOLDER"});
  }
};

// The rows of the table "Every way past the scan" of filter/pipeline/README.md: each row's name
// and its value as shipped.
std::vector<std::pair<std::string, std::string>> WaysPastTheScan() {
  std::istringstream readme(ReadWholeFile(std::string(VENDREL_SOURCE_DIR) + "/filter/pipeline/README.md"));
  std::vector<std::pair<std::string, std::string>> rows;
  bool inSection = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## Every way past the scan";
    if (!inSection || line.rfind("| ", 0) != 0 || line.rfind("| row ", 0) == 0) continue;
    std::vector<std::string> cells;
    for (size_t at = 1; at < line.size();) {
      const size_t bar = line.find(" | ", at);
      cells.push_back(line.substr(at + 1, (bar == std::string::npos ? line.size() - 2 : bar) - at - 1));
      if (bar == std::string::npos) break;
      at = bar + 2;
    }
    if (cells.size() == 4) rows.emplace_back(cells[0], cells[3]);
  }
  return rows;
}

// Every row whose shipped value is "scanned" or "refused" is tried with an infected download
// through the proxy and the shipped settings; a row the test does not know fails it, so that
// a new way past the scan comes with its test.
TEST_F(ShippedE2E, WaysPastTheScan) {
  ServeWithResponder();
  const std::string infected = Executable(true);
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Length: 10310\r\n\r\n";
  const std::map<std::string, std::function<std::string()>> tries = {
      {"traffic-off", [&] { return Fetch("way-traffic.exe", plain + infected); }},
      {"excluded-clients", [&] { return Fetch("way-client.exe", plain + infected); }},
      {"update-server", [&] { return Fetch("way-updates.exe", plain + infected); }},
      {"unknown-binary", [&] {
         std::string body(200000, '\0');
         for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
         body.replace(body.size() - 100, sizeof kEicar - 1, kEicar);
         return Fetch("way-binary.bin", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                          "Content-Length: 200000\r\n\r\n" + body);
       }},
      {"codings", [&] {
         return Fetch("way-coding.exe", "HTTP/1.1 200 OK\r\nContent-Encoding: compress\r\nContent-Length: 10310\r\n\r\n" +
                                            infected);
       }},
      {"too-large", [&] {
         std::ofstream(Folder() + "/way-large.exe.zeros") << (8u << 20);
         return Fetch("way-large.exe", "HTTP/1.1 200 OK\r\nContent-Length: " +
                                           std::to_string((4097ull << 20) + 1) + "\r\n\r\n" + infected);
       }},
      {"header-cap", [&] {
         std::string head = "HTTP/1.1 200 OK\r\n";
         while (head.size() < 400000) head += "X-Filler: " + std::string(80, 'f') + "\r\n";
         return Fetch("way-header.exe", head + "\r\n" + infected);
       }},
      {"engines-off", [&] {
         StopResponder(responder_);
         responder_ = -1;
         const std::string answer = Fetch("way-engines.exe", plain + infected);
         ServeWithResponder();
         return answer;
       }},
  };
  const std::set<std::string> unscannedAsShipped = {"pass-rows", "excluded-sites", "https",
                                                    "keep-alive", "no-body", "encrypted"};
  const auto rows = WaysPastTheScan();
  ASSERT_GE(rows.size(), tries.size() + unscannedAsShipped.size());
  for (const auto& [row, shipped] : rows) {
    SCOPED_TRACE(row + ": " + shipped);
    if (shipped.rfind("scanned", 0) != 0 && shipped.rfind("refused", 0) != 0) {
      EXPECT_EQ(unscannedAsShipped.count(row), 1u) << "a way past the scan this test does not know";
      continue;
    }
    auto attempt = tries.find(row);
    ASSERT_NE(attempt, tries.end()) << "a row without its test";
    const std::string answer = attempt->second();
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.find("EICAR-STANDARD"), std::string::npos);
    EXPECT_LE(FileBytesGiven(answer), 1u) << "a keep-alive byte at most";
  }
}

}  // namespace
