/*
 * Maps an engine's object status to the slot's result text. Status 0 alone gives the clean text;
 * each other value, known or not, becomes a finding, so a scan that timed out or was refused does
 * not pass as clean.
 */
#include "scanners/kaspersky/scan_answer_text.h"

#include "common/scan_slot_protocol.h"
#include "platform/base/text.h"

void ScanAnswerText(char (&out)[SCAN_RESULT_WIDTH], LONG status, const char* foundName) {
  // A null name prints as empty, and %.250s cuts longer ones.
  const char* name = foundName ? foundName : "";
  switch (status) {
    case 0: CopyText(out, SCAN_RESULT_CLEAN); break;
    case 1: FormatScanFinding(out, "Infected:%.250s", name); break;
    case 2: FormatScanFinding(out, "Infected: %.250s", name); break;
    case 3: FormatScanFinding(out, "Suspicious:%.250s", name); break;
    case 4: FormatScanFinding(out, "Non-scanned."); break;
    case 5: FormatScanFinding(out, "Timeout."); break;
    case 6: FormatScanFinding(out, "Canceled."); break;
    case 64: FormatScanFinding(out, "%s", SCAN_FINDING_DAMAGED); break;
    case 65: FormatScanFinding(out, "Access denied."); break;
    case -1: FormatScanFinding(out, "AV Engine failure."); break;
    default: FormatScanFinding(out, "Unknown failure."); break;
  }
}
