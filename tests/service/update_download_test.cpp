// The update check against a local update server with basic authentication, through the real
// vendrel-proxy: each outcome with its reason, status line and log, and the files it leaves.
#include "tests/service/update_fixture.h"

namespace {

// Drives CheckForUpdate through a table of cases, each laying out the server's files, the local
// version file and the settings, then compares the outcome, status line, request counts and files
// left in the product folder. The log runs on through the whole table, so the counts after the
// loop are sums over its rows, while the server's request log starts afresh with each row. Each
// row puts back the password and proxy it may have changed. A second test runs one download for
// the other engine, whose file names and log texts differ.
constexpr const char* kLocal = "2031-07-04-13:05:00";

}  // namespace

TEST_F(UpdateTest, CheckOutcomes) {
  // The space after \x04 ends the hex escape; a digit or a letter from a to f right after it would
  // be read as part of the number.
  const std::string package = "PK\x03\x04 a package of the test, any bytes will do " +
                              std::string(200000, 'z');
  struct Case {
    const char* serverVersion;  // null: the server has no version file
    const char* localVersion;   // null: no local version file
    bool wrongPassword;
    bool proxyRefuses;
    int outcome;
    const char* reason;
    const char* status;
    int versionRequests;  // how often the server was asked for the version file
    bool packageRequested;
    const char* why;
  };
  const Case cases[] = {
      {kLocal, kLocal, false, false, UPDATE_UP_TO_DATE, "", "Current version is up-to-date. ", 1,
       false, "the same version: up to date, the package is not asked for"},
      {"2031-07-04-13:05:01\r\n", kLocal, false, false, UPDATE_DOWNLOADED, "",
       "New update downloaded. ", 1, true, "one second newer: the package is downloaded"},
      {"2031/07/04 13:05:00", kLocal, false, false, UPDATE_UP_TO_DATE, "",
       "Current version is up-to-date. ", 1, false, "a malformed server version counts as time 0"},
      {"2031-07-04-13:05:01", "not a version text at all", false, false, UPDATE_DOWNLOADED, "",
       "New update downloaded. ", 1, true, "a malformed local version is older than any"},
      {kLocal, kLocal, true, false, UPDATE_FAILED, "HTTP 401 code.",
       "Get update failed:HTTP 401 code.", 2, false, "401 twice: sent again once, then failed"},
      {nullptr, kLocal, false, false, UPDATE_FAILED, "HTTP 404 code.",
       "Get update failed:HTTP 404 code.", 1, false, "no version file on the server"},
      {kLocal, kLocal, false, true, UPDATE_FAILED, "Cannot connect (12029)",
       "Get update failed:Cannot connect (12029)", 0, false, "the proxy refuses the connection"},
      {kLocal, nullptr, false, false, UPDATE_FAILED, "Could not compare versions.",
       "Get update failed:Could not compare versions.", 1, false, "no local version file"},
  };
  const std::string local = product_ + "/kasperskyss.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Offer deletes the previous row's files first and signs what it writes, so no row here fails
    // over a missing signature.
    Offer(c.serverVersion, &package);
    std::remove(local.c_str());
    if (c.localVersion) WriteFile(local, c.localVersion);
    std::remove(serverLog_.c_str());
    if (c.wrongPassword) {
      ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "UpdatePassword", "wrong"), 0);
    }
    if (c.proxyRefuses) SetProxy(ClosedLoopbackPort());

    // Reset, so that the outcome of the previous row cannot pass for this one's.
    s_->updates[ENGINE_KAV].Outcome = UPDATE_NONE;
    CheckForUpdate(s_.get(), ENGINE_KAV);

    EXPECT_EQ(s_->updates[ENGINE_KAV].Outcome.load(), c.outcome);
    if (c.outcome == UPDATE_FAILED) {
      EXPECT_STREQ(s_->updates[ENGINE_KAV].Reason, c.reason);
    }
    EXPECT_STREQ(s_->view->KavUpdateStatus, c.status);
    EXPECT_EQ(Requests("/avx/kasperskyss.txt"), c.versionRequests) << ReadFile(serverLog_);
    EXPECT_EQ(Requests("/avx/kasperskyss.zip"), c.packageRequested ? 1 : 0);
    // The row after a download expects nothing here, yet the loop does not delete the old package:
    // the check itself has to clear it. ReadFile gives "" for a missing file as well as for an
    // empty one.
    const std::string downloaded = ReadFile(product_ + "/Skasperskyss.zip");
    if (c.packageRequested) {
      // Compared with == inside EXPECT_TRUE, so a mismatch prints the size and not 200 KB of
      // package.
      EXPECT_TRUE(downloaded == package) << downloaded.size();
      // The version file is kept byte for byte, including the CR LF at the end of the second row's
      // text.
      EXPECT_EQ(ReadFile(product_ + "/Skasperskyss.txt"), c.serverVersion);
    } else {
      EXPECT_EQ(downloaded, "") << "left empty";
    }
    ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "UpdatePassword", kPassword), 0);
    SetProxy(proxyPort_);
  }
  EXPECT_EQ(Lines(" Kaspersky Update check started."), 8);
  // The wrong password costs two requests but leaves one error line.
  EXPECT_EQ(Lines(" Kaspersky update: Server returned HTTP Status code:401.", "error"), 1);
  EXPECT_EQ(Lines(" Get update failed:Cannot connect (12029)"), 1);
  EXPECT_EQ(Lines(" Error: Failed to compare kaspersky versions.", "error"), 1);
  EXPECT_EQ(Lines(" New Kaspersky update downloaded. "), 2);
  EXPECT_EQ(Log().find(kPassword), std::string::npos) << "the password is never logged";
}

// The BitDefender check has its own files and texts.
TEST_F(UpdateTest, BitDefenderCheck) {
  const std::string package = "PK\x03\x04 yara rules";
  // One day later but with an earlier time of day, 00:00:00 against 13:05:00, so the date has to
  // decide before the time.
  Offer("2031-07-05-00:00:00", &package, "bitdefender");
  WriteFile(product_ + "/bitdefender.txt", kLocal);
  CheckForUpdate(s_.get(), ENGINE_BD);
  EXPECT_EQ(s_->updates[ENGINE_BD].Outcome.load(), UPDATE_DOWNLOADED);
  EXPECT_STREQ(s_->view->BdUpdateStatus, "New update downloaded. ");
  // The kept package's name has capitals, unlike bitdefender.zip on the server and
  // Sbitdefender.txt beside it.
  EXPECT_EQ(ReadFile(product_ + "/SBitDefender.zip"), package);
  EXPECT_EQ(ReadFile(product_ + "/Sbitdefender.txt"), "2031-07-05-00:00:00");
  EXPECT_EQ(Lines(" Bitdefender update check started."), 1);
  EXPECT_EQ(Lines(" New update downloaded. "), 1);
}
