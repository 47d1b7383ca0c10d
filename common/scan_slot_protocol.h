// The texts that travel through a scan slot: the command the filter posts and the result a
// worker writes back. A result is a decimal code, a blank and free text; the filter reads only
// its first character.
#pragma once

#include "common/control_channel.h"

// The most either engine scans of one file or archive member (libclamav's scan and file size,
// the YARA engine's members together); more is reported as over the engine's limits.
constexpr unsigned long long ENGINE_SCAN_LIMIT_BYTES = 400ull << 20;

// The command: this prefix, then the full path of the file to scan.
constexpr char SCAN_COMMAND_PREFIX[] = "[ScanFile]";
constexpr size_t SCAN_COMMAND_PREFIX_LENGTH = sizeof SCAN_COMMAND_PREFIX - 1;

// The fixed result texts.
constexpr char SCAN_RESULT_POSTED[] = "0 ";               // the filter posted, no worker took it
constexpr char SCAN_RESULT_SCANNING[] = "1 Scanning...";  // a worker took the command
constexpr char SCAN_RESULT_CLEAN[] = "255 Clean. OK.";    // scanned, nothing found
// The finding text of a file the engine could not look into (a damaged archive or program): not
// a threat, and still refused, since nothing of it was checked.
constexpr char SCAN_FINDING_DAMAGED[] = "Corrupted file.";

// What a result says, by its first character.
enum class ScanResultCode {
  kPosted,    // "0": not taken by a worker
  kScanning,  // "1": taken, no final answer yet
  kFinding,   // "7": a finding, or the scan failed; the rest of the text says which
  kAnswered,  // anything else (255): scanned and found clean
};
ScanResultCode ReadScanResult(const char* result);
const char* ScanResultCodeText(ScanResultCode code);

// Writes "[ScanFile]" and path, cut to 240 characters, into a SCAN_COMMAND_WIDTH field.
void FormatScanCommand(char* command, const char* path);
// The path a command names: everything after the prefix (which is not tested); a text shorter
// than the prefix names no file ("").
const char* ScanCommandPath(const char* command);

// Writes a code 7 result into a SCAN_RESULT_WIDTH field: "7 " and the formatted text, cut to
// the field.
void FormatScanFinding(char* result, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
