/*
 * Takes container files apart in memory and passes each piece to a visitor. Open picks the reader
 * by the leading bytes, the reader cuts or decompresses pieces, and Piece visits each one and
 * calls Open again when the piece is such a container itself. One Walk travels by reference
 * through this recursion, so the byte total and the name of the exceeded limit belong to the whole
 * file. Any result other than Done ends the walk at once and is returned unchanged through all
 * levels.
 */
#include "engines/kavssdi/unopened.h"

#include <zstd.h>

#include <cstring>
#include <new>
#include <vector>

namespace {

const unsigned char kZstd[] = {0x28, 0xB5, 0x2F, 0xFD};
const unsigned char kAr[] = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};
const unsigned char kRpm[] = {0xED, 0xAB, 0xEE, 0xDB};
const unsigned char kRpmHeader[] = {0x8E, 0xAD, 0xE8, 0x01};
constexpr size_t kRpmLeadSize = 96;
constexpr size_t kArHeaderSize = 60;

// The size is compared first, so short input is never read past its end.
bool Begins(const unsigned char* data, size_t size, const unsigned char* magic, size_t length) {
  return size >= length && memcmp(data, magic, length) == 0;
}

struct Walk {
  const UnopenedLimits* Limits;
  const std::atomic<bool>* Stop;
  UnopenedVisitor Visit;
  void* Context;
  // Counts decompressed zstd output only; ar members and rpm payloads are views into bytes already
  // held and add nothing.
  uint64_t Total;
  const char* LimitName;
};

// The pointer is kept and handed to the caller, so name must be a string that outlives the walk,
// such as a literal.
Unopened OverLimit(Walk& walk, const char* name) {
  walk.LimitName = name;
  return Unopened::OverLimit;
}

Unopened Open(const unsigned char* data, size_t size, Walk& walk, uint32_t depth);

// A piece goes to the visitor, then is opened when it is one of these formats itself.
Unopened Piece(const unsigned char* data, size_t size, Walk& walk, uint32_t depth) {
  if (walk.Stop && walk.Stop->load(std::memory_order_relaxed)) return Unopened::Stopped;
  // The visit comes before the depth test, so a piece nested too deeply is still seen by the
  // visitor before the walk ends.
  if (!walk.Visit(walk.Context, data, size)) return Unopened::Stopped;
  if (!StartsUnopened(data, size)) return Unopened::Done;
  // The outermost file is opened at depth 1. With MaxDepth 3, three nested zstd layers are opened;
  // a fourth is visited and then answered with OverLimit.
  if (depth >= walk.Limits->MaxDepth)
    return OverLimit(walk, "Heuristics.Limits.Exceeded.MaxRecursion");
  return Open(data, size, walk, depth + 1);
}

// Every frame of the file decompressed into one piece.
Unopened Zstd(const unsigned char* data, size_t size, Walk& walk, uint32_t depth) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (!context) return Unopened::Failed;
  std::vector<unsigned char> out;
  Unopened result = Unopened::Done;
  ZSTD_inBuffer in{data, size, 0};
  size_t last = 0;
  try {
    for (;;) {
      const size_t have = out.size();
      // Checked before each round of growth, so the buffer exceeds the limit by at most one output
      // chunk.
      if (have >= walk.Limits->MaxPieceSize) {
        result = OverLimit(walk, "Heuristics.Limits.Exceeded.MaxFileSize");
        break;
      }
      out.resize(have + ZSTD_DStreamOutSize());
      ZSTD_outBuffer o{out.data() + have, out.size() - have, 0};
      // Zero means a frame is complete and flushed; the next call then starts the following frame,
      // whose output is appended to the same piece.
      last = ZSTD_decompressStream(context, &o, &in);
      out.resize(have + o.pos);
      if (ZSTD_isError(last)) {
        result = Unopened::Damaged;
        break;
      }
      // All input taken and room left: nothing is pending inside the decoder.
      if (in.pos == in.size && o.pos < o.size) break;
    }
  } catch (const std::bad_alloc&) {
    result = Unopened::Failed;
  }
  // Every way out of the loop, running out of memory included, passes here, so the context is
  // freed once.
  ZSTD_freeDCtx(context);
  if (result != Unopened::Done) return result;
  if (last != 0) return Unopened::Damaged;  // the last frame was cut short
  // The loop tests the size only before a round. With a limit of 8192, a 9000-byte text can arrive
  // in the first round and is caught here.
  if (out.size() > walk.Limits->MaxPieceSize)
    return OverLimit(walk, "Heuristics.Limits.Exceeded.MaxFileSize");
  walk.Total += out.size();
  if (walk.Total > walk.Limits->MaxTotalSize)
    return OverLimit(walk, "Heuristics.Limits.Exceeded.MaxScanSize");
  // The visitor's pointer is valid only during its call, since out dies on return. Each zstd level
  // keeps its buffer while deeper ones are opened.
  return Piece(out.data(), out.size(), walk, depth);
}

// A decimal field of an ar member header, blank-padded.
bool ArNumber(const unsigned char* field, size_t width, uint64_t* value) {
  *value = 0;
  size_t i = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '9'; ++i) *value = *value * 10 + (field[i] - '0');
  // At least one digit is needed, and only blanks may follow: "3000      " is 3000, while "30 0"
  // or an all-blank field is refused. Ten digits, the width used here, cannot overflow 64 bits.
  if (i == 0) return false;
  for (; i < width; ++i)
    if (field[i] != ' ') return false;
  return true;
}

Unopened Ar(const unsigned char* data, size_t size, Walk& walk, uint32_t depth) {
  size_t at = sizeof kAr;
  while (at < size) {
    if (size - at < kArHeaderSize) return Unopened::Damaged;
    const unsigned char* header = data + at;
    uint64_t length = 0;
    // The length is compared with what remains, by subtraction, so a huge value cannot wrap an
    // offset. The preceding test guarantees that 60 bytes are there.
    if (header[58] != '`' || header[59] != '\n' || !ArNumber(header + 48, 10, &length) ||
        length > size - at - kArHeaderSize)
      return Unopened::Damaged;
    at += kArHeaderSize;
    const Unopened result = Piece(data + at, static_cast<size_t>(length), walk, depth);
    if (result != Unopened::Done) return result;
    // Members start at even offsets: a length of 7 advances by 8. If the last pad byte is absent,
    // at ends one past size and the loop simply finishes.
    at += static_cast<size_t>(length) + (length & 1);
  }
  return Unopened::Done;
}

uint32_t BigEndian32(const unsigned char* p) {
  // Each byte is widened before its shift, since shifting a promoted signed int by 24 could
  // overflow.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The lead, the signature header (padded to 8 bytes) and the header; the payload (a compressed
// cpio archive, which libclamav opens, or zstd) is the rest.
Unopened Rpm(const unsigned char* data, size_t size, Walk& walk, uint32_t depth) {
  size_t at = kRpmLeadSize;
  for (int header = 0; header < 2; ++header) {
    if (size - at < 16 || !Begins(data + at, size - at, kRpmHeader, sizeof kRpmHeader))
      return Unopened::Damaged;
    // An intro of 16 bytes, 16 per index entry, then the data store: 2 entries and 10 data bytes
    // make 58. The sum is 64-bit, so the largest counts cannot wrap.
    const uint64_t length = 16 + 16ull * BigEndian32(data + at + 8) + BigEndian32(data + at + 12);
    if (length > size - at) return Unopened::Damaged;
    at += static_cast<size_t>(length);
    // A first header of 58 bytes ends at 154 and the next starts at 160. Rounding can pass the end
    // of the file, so the following check must precede any further size - at.
    if (header == 0) at = (at + 7) & ~size_t{7};
    if (at > size) return Unopened::Damaged;
  }
  return Piece(data + at, size - at, walk, depth);
}

Unopened Open(const unsigned char* data, size_t size, Walk& walk, uint32_t depth) {
  if (Begins(data, size, kZstd, sizeof kZstd)) return Zstd(data, size, walk, depth);
  if (Begins(data, size, kAr, sizeof kAr)) return Ar(data, size, walk, depth);
  // Rpm subtracts the lead size without testing it, so the full 96 bytes are required here.
  if (size >= kRpmLeadSize && Begins(data, size, kRpm, sizeof kRpm)) return Rpm(data, size, walk, depth);
  return Unopened::Done;
}

}  // namespace

bool StartsUnopened(const unsigned char* head, size_t length) {
  return Begins(head, length, kZstd, sizeof kZstd) || Begins(head, length, kAr, sizeof kAr) ||
         Begins(head, length, kRpm, sizeof kRpm);
}

Unopened WalkUnopened(const unsigned char* data, size_t size, const UnopenedLimits& limits,
                      const std::atomic<bool>* stop, UnopenedVisitor visit, void* context,
                      const char** limitName) {
  Walk walk{&limits, stop, visit, context, 0, nullptr};
  const Unopened result = Open(data, size, walk, 1);
  // Null for every result but OverLimit, which also clears a name left from an earlier call.
  if (limitName) *limitName = walk.LimitName;
  return result;
}
