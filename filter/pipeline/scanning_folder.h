// Where saved bodies live in the scanning folder, and what of them goes when:
// "<ScanningDirectory>/<process folder>/<connection key>/<object>T<yymmddhhmmss>.txt". The process
// folder is this process's, held while it runs (platform/fs FsHoldFolder), so that a later start
// can tell the folders of a proxy that died (killed, crashed) from those of one that runs, and
// removes the partial bodies only of the first. A connection's folder and its spare file go when
// the connection ends; what stays is the clean downloads renamed for the status window's link
// (".bin"), until the maintenance pass removes them.
#pragma once

#include <cstddef>
#include <cstdint>

// The scan's decoded copy of a body in content codings, beside the saved body.
constexpr char kDecodedFileSuffix[] = ".decoded";

// Whether the length characters at name have the form of a process folder's name ("P<pid>-<hex>").
bool IsProcessFolderName(const char* name, size_t length);

// Start-up: the partial bodies (and spare files, decoded copies) of process folders that no live
// process holds are deleted and the folders left empty removed; then this process's folder is
// made and held. Needs the settings (the scanning folder) and the debug log (while it is on the
// saved bodies stay for inspection, as at the end of their requests).
void OpenScanningFolder();
// Shutdown: this process's folder is let go (removed when nothing is left in it).
void CloseScanningFolder();

// Appends "<scanning folder>[/<process folder>]/<key>", the folder of a connection's saved
// bodies, to path at *length; false when it does not fit (path is then cut).
bool AppendConnectionFolder(char* path, size_t size, size_t* length, uint64_t key);
// The connection with this key ended (0: it never had a folder): its spare file goes, and its
// folder when nothing else is in it.
void RemoveConnectionFolder(uint64_t key);
