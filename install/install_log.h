// The installer helper's plain text log "qarv6_install_helper.log" in the temporary folder.
#pragma once

// Appends one line: "MM/DD/YYYY hh:mm:ss " (local time), the message (at most 9,900
// characters) and CR LF. The file is opened for each line and closed again.
void InstallLog(const char* message);
__attribute__((format(printf, 1, 2))) void InstallLogF(const char* format, ...);

// The log file's path: the temporary folder, "/qarv6_install_helper.log". Computed once.
const char* InstallLogPath();
