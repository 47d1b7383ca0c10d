// The version file of a signature set: its first 19 characters are the set's date and
// time, "%04d-%02d-%02d-%02d:%02d:%02d", taken as UTC. Only the first 50 bytes are read.
#pragma once

#include "platform/base/wintypes.h"
#include "platform/time/systime.h"

constexpr DWORD VERSION_TEXT_LENGTH = 19;
constexpr DWORD VERSION_READ_LIMIT = 50;

// A text of `bytesRead` bytes (as read from the file's start) is a version text when
// at least 19 bytes were read, it has at least 19 characters before its first NUL, and
// "-" stands at positions 4, 7, 10 and ":" at 13, 16.
bool IsValidVersionText(const char* text, DWORD bytesRead);

// The text's date as a file time. False, with *out zero, when the text is not a
// version text or its numbers do not form a valid date and time.
bool VersionTextToFileTime(const char* text, DWORD bytesRead, FILETIME* out);

// Writes the 19-character text for a date (out holds 20 bytes with the terminator).
void FormatVersionText(char (&out)[20], const SYSTEMTIME& st);

// Reads the version file at path. False, with *out zero, when the file is missing,
// shorter than 19 bytes or holds no valid version text.
bool ReadVersionFile(const char* path, FILETIME* out);

// True when the version text in the open file `downloaded` (read from its start; its
// position is left where it was) is strictly later than the local version file's.
// *error is set when the local file cannot be opened or read, or the downloaded one
// cannot be read. A file shorter than 19 bytes gives false without error; a downloaded
// text that is not valid counts as time 0; a local one that is not valid is older than
// every valid version.
bool IsNewerVersion(int downloaded, const char* localPath, bool* error);

// The dates of the test sets an installation starts with (the version files of
// dist/signatures): each holds only the EICAR text and a second-engine test string, so an
// instance that serves one protects nobody.
constexpr char SHIPPED_KASPERSKY_SET_DATE[] = "2026-12-18-13:48:05";
constexpr char SHIPPED_BITDEFENDER_SET_DATE[] = "2026-12-18-19:30:00";
// True when date is that of the engine's shipped test set (kaspersky: the Kaspersky slot's).
bool IsShippedTestSet(bool kaspersky, const FILETIME& date);
