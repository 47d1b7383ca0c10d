// The hold-and-scan path against exact bytes, end to end: an origin that sends exactly the bytes
// of each case (tests/buffering/raw_origin.py), a client that sends exactly its request bytes,
// the real vendrel-proxy with VedraPlg.so, and a slot responder that finds the EICAR marker. No
// attack may deliver a byte of the infected body beyond the single keep-alive bytes of a held
// download; answers without a body pass as the server sent them.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/buffering/gateway_fixture.h"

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

}  // namespace
