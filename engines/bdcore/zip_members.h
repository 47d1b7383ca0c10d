// The members of a zip archive held in memory, each read whole and handed to a visitor; a
// member that is a zip itself is walked in turn. YARA does not open archives, so the engine
// reads them here to scan what they hold.
#pragma once

#include <cstddef>
#include <cstdint>

enum class ZipWalk {
  Done,       // every member was read (encrypted members and unknown methods are skipped)
  Encrypted,  // a member is encrypted and the limits refuse such members
  Damaged,    // the archive or a member cannot be read through
  OverLimit,  // a member, the total, the member count or the nesting passed a limit
  Stopped,    // the visitor asked to stop
  Failed,     // no memory
};

struct ZipLimits {
  uint64_t MaxMemberSize;  // largest member read into memory
  uint64_t MaxTotalSize;   // all members together, nested ones included
  uint32_t MaxMembers;     // members, nested ones included
  uint32_t MaxDepth;       // nesting levels below the archive itself
  bool RefuseEncrypted;    // an encrypted member ends the walk (Encrypted) instead of being skipped
};

struct ZipMemberView {
  const char* Name;      // the member's name inside its archive
  uint32_t Depth;        // 1 for a member of the archive itself
  const unsigned char* Data;
  size_t Size;
};

// Answers false to stop the walk.
using ZipMemberVisitor = bool (*)(void* context, const ZipMemberView& member);

// True when the bytes begin with a zip local file header.
bool LooksLikeZip(const void* data, size_t size);

// Walks the archive in data. limitName receives the name of the limit for OverLimit
// ("Heuristics.Limits.Exceeded.MaxFileSize" ...).
ZipWalk WalkZipMembers(const void* data, size_t size, const ZipLimits& limits,
                       ZipMemberVisitor visit, void* context, const char** limitName);
