// The unzip call of the engine update deployment, on libzip: every entry of a package into a
// folder, keeping the entries' folder paths below it. No entry is ever written outside the
// folder: an entry whose name climbs out ("..", an absolute path, a drive letter) or that is a
// symbolic link fails the whole unpack before anything is written.
#pragma once

constexpr int UNZIP_OK = 0;
constexpr int UNZIP_NO_PACKAGE = 2;     // the package cannot be opened or read
constexpr int UNZIP_DAMAGED = 3;        // not a zip archive, or damaged (structure, CRC, data)
constexpr int UNZIP_NO_FOLDER = 4;      // the target folder does not exist
constexpr int UNZIP_WRITE_FAILED = 5;   // a file or folder could not be written
constexpr int UNZIP_UNSAFE_ENTRY = 6;   // an entry would land outside the folder: nothing written

// Unpacks package into folder (which must exist); one of the results above.
int UnzipPackage(const char* package, const char* folder);
// The result as a word for logs.
const char* UnzipResultText(int result);
