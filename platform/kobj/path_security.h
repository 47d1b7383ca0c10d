// Named security of files, folders and registry keys (the SE_FILE_OBJECT and SE_REGISTRY_KEY
// kinds of GetNamedSecurityInfo / SetNamedSecurityInfo).
#pragma once

#include <string>

#include "platform/base/wintypes.h"

// The path behind a name: a file object is its path; a registry key is named
// "MACHINE\SOFTWARE\..." and lives in its key folder. FALSE with the last error when none.
BOOL SecuredPath(const char* name, bool registryKey, std::string* path);

// Sets the descriptor text on the path. On a folder, entries the change adds that new contents
// inherit (OI for files, CI for folders) are carried down to what the folder already holds,
// marked ID, without following links. Returns ERROR_SUCCESS or the error for the path itself.
DWORD SetPathSecurity(const std::string& path, const std::string& sddl);
