// INI profile files with the Windows profile-call behaviour: section and key names
// compared without case, the first match wins, values trimmed, writes that keep
// the rest of the file and are safe against concurrent writers.
#pragma once

#include "platform/base/wintypes.h"

// Copies the value (or def) into out, cut to size - 1; returns the characters copied.
DWORD GetPrivateProfileString(const char* section, const char* key, const char* def, char* out,
                              DWORD size, const char* file);
// Leading blanks, optional "-", decimal digits up to the first non-digit; def when absent.
int GetPrivateProfileInt(const char* section, const char* key, int def, const char* file);
// A null value deletes the key, a null key deletes the section.
BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file);

// Reads of the file by this thread until the matching ProfileHoldEnd see it as it was read here
// (and again after each of this thread's own writes to it): a start-up reads every key of its
// configuration, and so reads and parses the file once and sees one version of it throughout.
// Holds nest; the path is compared as text.
void ProfileHoldBegin(const char* file);
void ProfileHoldEnd();
// A process may have writes checked before they happen (an array's shared configuration takes
// its settings' writes to etcd first): the hook answers TRUE to go on with the write, or FALSE
// with the last error set, which the write then returns without touching the file. Only
// well-formed writes reach it. Null: none (the default).
using ProfileWriteHook = BOOL (*)(const char* file, const char* section, const char* key,
                                  const char* value);
void SetProfileWriteHook(ProfileWriteHook hook);
