#include "common/scan_slot_protocol.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

ScanResultCode ReadScanResult(const char* result) {
  switch (result != nullptr ? result[0] : '\0') {
    case '0': return ScanResultCode::kPosted;
    case '1': return ScanResultCode::kScanning;
    case '7': return ScanResultCode::kFinding;
    default: return ScanResultCode::kAnswered;
  }
}

const char* ScanResultCodeText(ScanResultCode code) {
  switch (code) {
    case ScanResultCode::kPosted: return "posted";
    case ScanResultCode::kScanning: return "scanning";
    case ScanResultCode::kFinding: return "finding";
    case ScanResultCode::kAnswered: return "clean";
  }
  return "?";
}

void FormatScanCommand(char* command, const char* path) {
  snprintf(command, SCAN_COMMAND_WIDTH, "%s%.240s", SCAN_COMMAND_PREFIX, path);
}

const char* ScanCommandPath(const char* command) {
  return strnlen(command, SCAN_COMMAND_PREFIX_LENGTH) >= SCAN_COMMAND_PREFIX_LENGTH
             ? command + SCAN_COMMAND_PREFIX_LENGTH
             : "";
}

void FormatScanFinding(char* result, const char* format, ...) {
  constexpr size_t kCode = 2;
  memcpy(result, "7 ", kCode);
  va_list args;
  va_start(args, format);
  vsnprintf(result + kCode, SCAN_RESULT_WIDTH - kCode, format, args);
  va_end(args);
}
