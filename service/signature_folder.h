// A local folder as an engine's signature source: another program keeps it current (Debian's
// clamav-freshclam for the Kaspersky slot, an administrator's YARA rules for the BitDefender
// slot), and the update check copies its set when it differs from the one deployed last. The
// copy then goes into the stopped instance the way a downloaded package does.
#pragma once

#include <string>

#include "service/service_state.h"

// "KasperskySignatureFolder" / "BitDefenderSignatureFolder" (REG_SZ) under the product key, read
// at each check. False when absent or empty: the engine updates from the update server.
bool ReadSignatureFolder(ChannelEngine engine, char (&out)[SERVICE_PATH_WIDTH]);

// Whether the engine loads a file of this name from its instance folder: the database kinds
// libclamav reads for Kaspersky, ".yar"/".yara" for BitDefender; never a hidden file.
bool IsSignatureFileName(ChannelEngine engine, const char* name);

// The set a folder holds: the line "folder PATH", then "name size time" for each regular file
// the engine loads, in name order (so a file added, removed, replaced or touched changes it);
// the number of files and the newest one's time. False (last error set) when it cannot be listed.
struct FolderSet {
  std::string listing;
  size_t files;
  ULONGLONG newest;  // file time, UTC
};
bool ListSignatureSet(const char* folder, ChannelEngine engine, FolderSet* out);

// The scratch folder a new set is assembled in before it replaces an instance's folder in one
// step: "<product>/SAvK" or "<product>/SAv", beside the instance folders (no trailing "/").
void StagingFolderPath(char (&out)[SERVICE_PATH_WIDTH + 32], const char* product,
                       ChannelEngine engine);

// The check thread's body when a folder is set: like CheckForUpdate it ends with the engine's
// outcome (downloaded: the set copied into the staging folder with the downloaded version file
// written; up to date: the folder holds the set deployed last; failed), its failure reason,
// its update status field and the log.
void CheckSignatureFolder(ServiceState* s, ChannelEngine engine, const char* folder);

// After a set from a folder was deployed: it is the one the next check compares with.
void RecordDeployedFolderSet(ServiceState* s, ChannelEngine engine);
