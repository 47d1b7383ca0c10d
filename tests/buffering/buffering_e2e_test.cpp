// Held downloads end to end: VedraPlg.so inside the real vendrel-proxy with traffic scanning on,
// the local origin, the real curl, and a slot responder process answering the scans through the
// proxy's ControlChannel.
#include <fstream>
#include <string>

#include "tests/buffering/gateway_fixture.h"

namespace {

// Every octet stream is held back and scanned.
const std::string kConfig = kKasperskyScanning +
    "[SCANNER_ACTION_FOR_ContentTypes]\nContentType0=application/octet-stream\nAction0=1\n";

class BufferingE2E : public GatewayE2E {
 protected:
  void SetUp() override {
    StartGateway("vbufe2e", kConfig.c_str(),
                 {"python3", std::string(VENDREL_SOURCE_DIR) + "/tests/proxy/origin.py"});
  }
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
    std::ofstream(root_ + "/eicar.bin", std::ios::binary) << kEicar;
    std::ofstream(root_ + "/clean.bin", std::ios::binary) << "a harmless request body\n";
    std::string status, body;
    EXPECT_EQ(Curl({"--data-binary", "@" + root_ + "/eicar.bin", "-H",
                    "Content-Type: application/octet-stream"},
                   "/echo", &status, &body),
              0);
    EXPECT_EQ(status, "403");
    EXPECT_EQ(ReadWholeFile(body).find("EICAR"), std::string::npos);
    EXPECT_EQ(ScanSlotOf(view_, ENGINE_KAV, 1, 0).Result[0], '7');

    EXPECT_EQ(Curl({"--data-binary", "@" + root_ + "/clean.bin", "-H",
                    "Content-Type: application/octet-stream"},
                   "/echo", &status, &body),
              0);
    EXPECT_EQ(status, "200");
    EXPECT_EQ(ReadWholeFile(body), "a harmless request body\n");
  }
}

}  // namespace
