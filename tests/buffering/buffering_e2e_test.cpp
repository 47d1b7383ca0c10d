// Held downloads end to end: VedraPlg.so inside the real vendrel-proxy with traffic scanning on,
// the local origin, the real curl, and a slot responder process answering the scans through the
// proxy's ControlChannel.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/buffering/gateway_fixture.h"

namespace {

// A reference as the proxy writes it: eight upper-case hex digits, '-', a number.
bool IsReference(const std::string& text) {
  if (text.size() < 10 || text[8] != '-') return false;
  for (size_t i = 0; i < 8; ++i)
    if (!isdigit(static_cast<unsigned char>(text[i])) && (text[i] < 'A' || text[i] > 'F')) return false;
  for (size_t i = 9; i < text.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// How many refusals a blocked-log record stands for: N for "... (N refusals in this minute, the
// first shown; references A to B)", 1 for "... (reference R)", 0 for a record ending otherwise.
long long RecordCount(const std::string& line) {
  const size_t open = line.rfind('(');
  if (line.empty() || line.back() != ')' || open == std::string::npos) return 0;
  const std::string inner = line.substr(open + 1, line.size() - open - 2);
  const std::string single = "reference ";
  if (inner.rfind(single, 0) == 0) return IsReference(inner.substr(single.size())) ? 1 : 0;
  const std::string counted = " refusals in this minute, the first shown; references ";
  const size_t at = inner.find(counted);
  if (at == 0 || at == std::string::npos) return 0;
  const std::string number = inner.substr(0, at);
  for (char c : number)
    if (!isdigit(static_cast<unsigned char>(c))) return 0;
  const std::string references = inner.substr(at + counted.size());
  const size_t to = references.find(" to ");
  if (to == std::string::npos || !IsReference(references.substr(0, to)) ||
      !IsReference(references.substr(to + 4)))
    return 0;
  return std::stoll(number);
}

// Every octet stream is held back and scanned.
const std::string kConfig = kKasperskyScanning +
    "[SCANNER_ACTION_FOR_ContentTypes]\nContentType0=application/octet-stream\nAction0=1\n";

class BufferingE2E : public GatewayE2E {
 protected:
  void SetUp() override {
    StartGateway("vbufe2e", kConfig.c_str(),
                 {"python3", std::string(VENDREL_SOURCE_DIR) + "/tests/proxy/origin.py"});
  }
  // The origin echoes content back as an octet stream, which is held and scanned: curl's exit
  // code, the HTTP status in *status, the body's file in *body.
  int Echo(const std::string& content, std::string* status, std::string* body) {
    const std::string file = root_ + "/echo" + std::to_string(++echoes_) + ".bin";
    std::ofstream(file, std::ios::binary) << content;
    return Curl({"--data-binary", "@" + file, "-H", "Content-Type: application/octet-stream"},
                "/echo", status, body);
  }
  int echoes_ = 0;
};

// 200 MB held back whole until the scan answered: the proxy's memory stays bounded (the body goes
// through the temp file) and every byte arrives intact after the verdict.
TEST_F(BufferingE2E, LargeHeldDownloadStaysBoundedAndArrivesIntact) {
  ServeWithResponder();
  const long long size = 200ll << 20;
  std::string status, body;
  ASSERT_EQ(Curl({}, "/big?size=" + std::to_string(size), &status, &body), 0);
  EXPECT_EQ(status, "200");
  EXPECT_EQ(Sha256OfFile(body), OriginBigSha256(size));
  const long peakKb = PeakResidentKb(proxy_.pid);
  printf("vendrel-proxy peak resident memory (VmHWM) after a %lld-byte held download: %ld kB\n",
         size, peakKb);
  RecordProperty("proxy_vmhwm_kb", std::to_string(peakKb));
  ASSERT_GT(peakKb, 0);
  EXPECT_LT(peakKb, 120 * 1024) << "far less than the download";
  // The responder answered the scan.
  EXPECT_STREQ(ScanSlotOf(view_, ENGINE_KAV, 1, 0).Result, "255 Clean. OK.");
}

// A download with a finding that was held back whole: the client gets the proxy's refusal page
// instead; the same request with a clean body passes. Answered by the responder and by the real
// Kaspersky worker.
TEST_F(BufferingE2E, InfectedDownloadBecomesTheRefusalPage) {
  for (bool realWorker : {false, true}) {
    SCOPED_TRACE(realWorker ? "QvxAvKScan" : "slot responder");
    if (realWorker) {
      if (access((std::string(VENDREL_BIN_DIR) + "/QvxAvKScan").c_str(), X_OK) != 0)
        GTEST_SKIP() << "QvxAvKScan is not part of this build";
      StopResponder(responder_);
      responder_ = -1;
      ServeWithWorker();
    } else {
      ServeWithResponder();
    }
    std::string status, body;
    EXPECT_EQ(Echo(kEicar, &status, &body), 0);
    EXPECT_EQ(status, "403");
    EXPECT_EQ(ReadWholeFile(body).find("EICAR"), std::string::npos);
    EXPECT_EQ(ScanSlotOf(view_, ENGINE_KAV, 1, 0).Result[0], '7');

    EXPECT_EQ(Echo("a harmless request body\n", &status, &body), 0);
    EXPECT_EQ(status, "200");
    EXPECT_EQ(ReadWholeFile(body), "a harmless request body\n");
  }
}

// A scanner outage through vendrel-proxy: downloads refused at once by request threads for want
// of a serving engine become one record per minute with the count (written when the proxy
// unloads the plug-in at the latest), each client still with its refusal page and reference; an
// infected download keeps a record of its own.
TEST_F(BufferingE2E, OutageRefusalsBecomeOneRecordPerMinute) {
  ChannelStore(view_->ActiveKavInstance, 0);  // no worker serves yet
  constexpr int kDownloads = 24;
  std::vector<ChildProcess> curls(kDownloads);
  for (int i = 0; i < kDownloads; ++i)
    ASSERT_TRUE(StartProcess({"curl", "-s", "-x", "http://127.0.0.1:" + std::to_string(proxyPort_),
                              "-o", root_ + "/outage" + std::to_string(i), "-w", "%{http_code}",
                              "http://127.0.0.1:" + std::to_string(originPort_) +
                                  "/big?size=" + std::to_string(50000 + i)},
                             root_ + "/outage" + std::to_string(i) + ".out", &curls[i]));
  for (int i = 0; i < kDownloads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(WaitProcess(&curls[i], 120), 0);
    EXPECT_EQ(ReadWholeFile(root_ + "/outage" + std::to_string(i) + ".out"), "403");
    EXPECT_NE(ReadWholeFile(root_ + "/outage" + std::to_string(i)).find("Reference: "),
              std::string::npos)
        << "the refusal page names the reference";
  }

  ServeWithResponder();
  ChannelStore(view_->ActiveKavInstance, 1);
  std::string status, body;
  EXPECT_EQ(Echo(kEicar, &status, &body), 0);
  EXPECT_EQ(status, "403");
  ASSERT_EQ(StopProcess(&proxy_), 0) << "the proxy stops cleanly and unloads the plug-in";

  // Every record's time and category, by a real XML parser.
  const std::string command =
      "python3 -c \"import glob, sys, xml.etree.ElementTree as E\n"
      "for f in sorted(glob.glob(sys.argv[1] + '/VEDRALOG*.xml')):\n"
      "  for rq in E.parse(f).getroot().findall('RQ'): print(rq.findtext('TM') + '|' + "
      "rq.findtext('CAT'))\" '" +
      root_ + "/opt/vendrel/debuglogs/Dadadu/logs'";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char block[4096];
    for (size_t n; (n = fread(block, 1, sizeof block, p)) > 0;) out.append(block, n);
    pclose(p);
  }
  int infected = 0, outageRecords = 0;
  long long outageCount = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Infected") != std::string::npos) {
      ++infected;
      EXPECT_EQ(RecordCount(line), 1) << line;
    } else if (line.find("Kaspersky antivirus is not running") != std::string::npos) {
      ++outageRecords;
      const long long count = RecordCount(line);
      if (count == 0) ADD_FAILURE() << "no count: " << line;
      outageCount += count;
    } else {
      ADD_FAILURE() << "unexpected record: " << line;
    }
  }
  EXPECT_EQ(infected, 1) << out;
  EXPECT_EQ(outageCount, kDownloads) << out;
  EXPECT_GE(outageRecords, 1);
  EXPECT_LE(outageRecords, 2) << "one per minute (the refusals may straddle a minute)\n" << out;
}

}  // namespace
