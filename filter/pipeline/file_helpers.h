// Small file helpers that the plug-in shares.
#pragma once

#include "platform/base/wintypes.h"

// Opens the file for reading and writing (shared) and closes it again:
// 1 it opened, 5 access denied, 0 any other failure (missing, a folder ...).
int ProbeFile(const char* path);

// Appends length bytes at the end of the file, creating it (with the archive attribute) and, when
// the first open fails, its folder. TRUE when every byte was written.
BOOL AppendToFile(const char* path, const void* bytes, DWORD length);
