#include "scanners/kaspersky/scan_answer_text.h"

#include <cstdio>

#include "platform/base/text.h"

void ScanAnswerText(char (&out)[SCAN_RESULT_WIDTH], LONG status, const char* foundName) {
  const char* name = foundName ? foundName : "";
  switch (status) {
    case 0: CopyText(out, "255 Clean. OK."); break;
    case 1: snprintf(out, sizeof out, "7 Infected:%.250s", name); break;
    case 2: snprintf(out, sizeof out, "7 Infected: %.250s", name); break;
    case 3: snprintf(out, sizeof out, "7 Suspicious:%.250s", name); break;
    case 4: CopyText(out, "7 Non-scanned."); break;
    case 5: CopyText(out, "7 Timeout."); break;
    case 6: CopyText(out, "7 Canceled."); break;
    case 64: CopyText(out, "7 Corrupted file."); break;
    case 65: CopyText(out, "7 Access denied."); break;
    case -1: CopyText(out, "7 AV Engine failure."); break;
    default: CopyText(out, "7 Unknown failure."); break;
  }
}
