// Small file helpers that the plug-in shares.
#pragma once

#include "platform/base/wintypes.h"

// Opens the file for reading and writing (shared) and closes it again:
// 1 it opened, 5 access denied, 0 any other failure (missing, a folder ...).
int ProbeFile(const char* path);

// Appends length bytes at the end of the file, creating it (with the archive attribute) and, when
// the first open fails, its folder. TRUE when every byte was written.
BOOL AppendToFile(const char* path, const void* bytes, DWORD length);

// A connection keeps one emptied file, "spare" in its folder, between its saved bodies: a body's
// file is emptied and kept under that name when its request ends, and the connection's next body
// takes it over, so that the file system makes and frees one file per connection rather than one
// per download (under a stream of small downloads, making and deleting files cost more than
// writing them).
constexpr char kSpareFileName[] = "spare";
// The spare file becomes path, when there is one and nothing is at path yet.
void TakeOverSpareFile(const char* path);
// Empties the file at path and keeps it as the spare of its folder; deletes it when that fails.
void RecycleSavedFile(const char* path);
