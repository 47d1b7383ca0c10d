/*
 * Runs ScanAnswerText over a table of statuses and names and compares whole slot texts, so the
 * leading code, the blanks and the punctuation are all fixed by it.
 */
#include "scanners/kaspersky/scan_answer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct AnswerCase {
  // Printed when the case fails, to tell which row it was.
  const char* why;
  LONG status;
  const char* name;
  std::string expected;
};

// The filter reads only the first character; the rest is what the user and the log see.
TEST(ScanAnswerText, StatusesGiveTheirSlotTexts) {
  // Longer than the 250 characters the format allows, so the cut shows. It has to outlive the
  // table, which keeps only a pointer to its text.
  const std::string longName(300, 'n');
  const AnswerCase cases[] = {
      {"clean ignores any name", 0, "x", "255 Clean. OK."},
      {"infected, name right after the colon", 1, "Eicar-Test-Signature.UNOFFICIAL",
       "7 Infected:Eicar-Test-Signature.UNOFFICIAL"},
      {"status 2 puts a blank after the colon", 2, "W32.Test", "7 Infected: W32.Test"},
      {"suspicious with the heuristic's name", 3, "Heuristics.Limits.Exceeded.MaxRecursion",
       "7 Suspicious:Heuristics.Limits.Exceeded.MaxRecursion"},
      {"a long name is cut to 250 characters", 1, longName.c_str(),
       "7 Infected:" + std::string(250, 'n')},
      {"a missing name is empty", 3, nullptr, "7 Suspicious:"},
      {"corrupted archive", 64, "", "7 Corrupted file."},
      {"unreadable file", 65, "", "7 Access denied."},
      {"engine failure", -1, "CL_EMEM", "7 AV Engine failure."},
      {"a status the table lacks", 7, "", "7 Unknown failure."},
  };
  for (const AnswerCase& c : cases) {
    char out[SCAN_RESULT_WIDTH];
    ScanAnswerText(out, c.status, c.name);
    EXPECT_EQ(out, c.expected) << c.why;
  }
}

}  // namespace
