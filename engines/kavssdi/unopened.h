// The pieces of the formats libclamav does not open itself: the frames of a zstd file (whole,
// decompressed), the members of an ar archive (a Debian package's control and data archives)
// and the payload of an rpm package after its headers. Each piece is handed to a visitor, which
// scans it with the engine; a piece that is one of these formats again is opened in turn (a
// package's data.tar.zst).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum class Unopened {
  Done,       // every piece was handed over
  Damaged,    // the file or a piece cannot be read through as its format says
  OverLimit,  // a piece, the total or the nesting passed a limit; limitName says which
  Stopped,    // the visitor asked to stop, or the stop flag was raised
  Failed,     // no memory
};

struct UnopenedLimits {
  uint64_t MaxPieceSize;  // largest piece (a decompressed zstd stream)
  uint64_t MaxTotalSize;  // all decompressed bytes together
  uint32_t MaxDepth;      // nesting levels that are opened
};

// True when the bytes begin like a zstd frame, an ar archive or an rpm package.
bool StartsUnopened(const unsigned char* head, size_t length);

// Answers false to stop the walk (the piece was found to be something).
using UnopenedVisitor = bool (*)(void* context, const unsigned char* data, size_t size);

// Opens data (which StartsUnopened) and hands every piece to visit.
Unopened WalkUnopened(const unsigned char* data, size_t size, const UnopenedLimits& limits,
                      const std::atomic<bool>* stop, UnopenedVisitor visit, void* context,
                      const char** limitName);
