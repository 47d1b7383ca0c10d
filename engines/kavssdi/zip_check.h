// Integrity check of zip archives. libclamav scans a truncated or damaged zip as clean without
// looking at its members, so every file that starts like a zip and scanned clean is read through
// here: every member is decompressed (CRC checked), and members that are zips themselves are
// checked the same way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum class ZipCheck {
  Intact,     // every member could be read (encrypted members and unknown methods are skipped)
  Damaged,    // the archive or a member cannot be read through
  OverLimit,  // declared sizes or the member count pass the limits; LimitName says which
  Canceled,   // the stop flag was raised
  Failed,     // no memory or another failure of our own
};

struct ZipCheckLimits {
  uint64_t MaxFileSize;      // largest member (declared or read)
  uint64_t MaxScanSize;      // all members together, nested ones included
  uint32_t MaxFiles;         // members, nested ones included
  uint32_t MaxDepth;         // nesting levels that are opened
  uint64_t MaxNestedBuffer;  // largest nested zip that is held in memory to be checked
};

// True when the bytes begin with a zip local file header.
bool StartsAsZip(const void* head, size_t length);

// Checks the zip archive in the open file fd (read from offset 0; fd stays open).
// limitName receives the heuristic name for OverLimit ("Heuristics.Limits.Exceeded.MaxFileSize" ...).
ZipCheck CheckZipFile(int fd, const ZipCheckLimits& limits, const std::atomic<bool>* stop,
                      const char** limitName);
