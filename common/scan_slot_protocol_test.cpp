/*
 * Pins down the text layout of a scan slot: how a result field is classified, how a command
 * carries its path, and how a finding is written. What the format helpers write into fixed-width
 * buffers is fed back through the matching readers, so both directions are held to one layout.
 */
#include "common/scan_slot_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ScanSlotProtocol, ResultsReadByTheirFirstCharacter) {
  const struct {
    const char* why;
    const char* result;
    ScanResultCode want;
  } cases[] = {
      {"posted by the filter", SCAN_RESULT_POSTED, ScanResultCode::kPosted},
      {"taken by a worker", SCAN_RESULT_SCANNING, ScanResultCode::kScanning},
      {"a finding", "7 Infected:EICAR", ScanResultCode::kFinding},
      {"a scan failure is a code 7 too", "7 Access denied.", ScanResultCode::kFinding},
      {"clean", SCAN_RESULT_CLEAN, ScanResultCode::kAnswered},
      {"any other code counts as an answer", "42 whatever", ScanResultCode::kAnswered},
      {"an empty field counts as an answer", "", ScanResultCode::kAnswered},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadScanResult(c.result), c.want) << c.why;
}

TEST(ScanSlotProtocol, CommandCarriesThePathAfterItsPrefix) {
  char command[SCAN_COMMAND_WIDTH];
  FormatScanCommand(command, "/var/scan/1/2T261218.txt");
  EXPECT_STREQ(command, "[ScanFile]/var/scan/1/2T261218.txt");
  EXPECT_STREQ(ScanCommandPath(command), "/var/scan/1/2T261218.txt");

  // The path is 300 characters long, so the last 60 must be dropped and the first 240 must still
  // read back unchanged.
  const std::string longPath(300, 'p');
  FormatScanCommand(command, longPath.c_str());
  EXPECT_EQ(std::string(ScanCommandPath(command)), longPath.substr(0, 240)) << "cut to 240";
  EXPECT_STREQ(ScanCommandPath("[Scan"), "") << "shorter than the prefix: no file";
  // The ten X characters take the place of the ten in "[ScanFile]", so the path is found by its
  // offset alone.
  EXPECT_STREQ(ScanCommandPath("XXXXXXXXXX/p"), "/p") << "the prefix itself is not tested";
}

TEST(ScanSlotProtocol, FindingsBeginWithCodeSevenAndStayInTheField) {
  char result[SCAN_RESULT_WIDTH];
  FormatScanFinding(result, "Infected:%.250s", "W32.Test");
  EXPECT_STREQ(result, "7 Infected:W32.Test");
  EXPECT_EQ(ReadScanResult(result), ScanResultCode::kFinding);
  const std::string huge(2000, 'x');
  FormatScanFinding(result, "%s", huge.c_str());
  // Three bytes of the width are not payload: the two of "7 " and the terminating NUL.
  EXPECT_EQ(std::string(result), "7 " + huge.substr(0, SCAN_RESULT_WIDTH - 3));
}

}  // namespace
