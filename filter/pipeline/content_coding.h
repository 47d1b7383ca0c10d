// Content codings of a response (gzip, deflate, br, zstd, also stacked), decoded so that typing
// and scanning see the body a client unpacks, while the client still gets the bytes as sent.
// Three calls: which codings a header block names, the decoded start of a body held in memory,
// and a whole saved body decoded into a second file. Every result is a CodingResult; nothing
// throws, and every size is 64 bits.
#pragma once

#include "platform/base/wintypes.h"

enum class Coding : BYTE {
  kGzip,     // gzip, x-gzip (RFC 1952; several members decode one after the other)
  kDeflate,  // deflate: zlib-wrapped (RFC 1950) or, when that fails at once, raw (RFC 1951)
  kBrotli,   // br (RFC 7932)
  kZstd,     // zstd (RFC 8878; windows up to 8 MiB, as HTTP's zstd coding allows)
};

// More stacked codings than this cannot be decoded.
constexpr int kMaxCodings = 4;

// The codings in the order the origin applied them (Content-Encoding's list first, then the
// transfer codings other than chunked); decoding runs from the last to the first. No codings:
// the body is as the origin sent it.
struct CodingList {
  int count;
  Coding applied[kMaxCodings];
};

enum class CodingResult {
  kOk,              // read, or decoded whole (the start of it, for the first bytes)
  kCannotDecode,    // compress, an unknown token, more than kMaxCodings: use the bytes as sent
  kDamaged,         // the stream is damaged, ends early or has bytes after its end
  kLimitsExceeded,  // decoded size, ratio or decoder memory over its limit: a decoding bomb
  kFileError,       // the saved body could not be read or the decoded one written (last error)
  kNoMemory,        // no memory for the decoder (within the limit)
};
// A text for the log ("limits exceeded", ...).
const char* CodingResultText(CodingResult result);
// "gzip", "deflate", "br", "zstd".
const char* CodingName(Coding coding);

// The codings named by a response header block (start line, fields, empty line): every
// Content-Encoding field line, then every Transfer-Encoding one without its final "chunked".
// Tokens in any case, with optional white space and empty list elements; identity names
// nothing, x-gzip is gzip. kOk (count 0 when there is nothing to decode) or kCannotDecode.
CodingResult ReadContentCodings(const BYTE* header, DWORD length, CodingList* codings);

// The start of a body for the type check: decodes the first length body bytes held in memory
// into out, up to capacity bytes (*decoded; on kDamaged what came before the fault). A stream
// cut off by the end of what is held is fine; a zstd block (up to 128 KiB decoded) comes out
// only whole. Stops as soon as out is full; each coding may produce at most
// kFirstBytesStageLimit bytes towards it, and the decoders together get at most
// kCodingMemoryLimit (both kLimitsExceeded).
constexpr ULONGLONG kFirstBytesStageLimit = 16ull << 20;
constexpr ULONGLONG kCodingMemoryLimit = 32ull << 20;
CodingResult DecodeFirstBytes(const CodingList& codings, const BYTE* body, DWORD length,
                              BYTE* out, DWORD capacity, DWORD* decoded);

// What a whole-file decoding may produce.
struct CodingLimits {
  ULONGLONG maxSize;    // bytes each coding may decode to (the engines' limit for a member)
  ULONGLONG maxRatio;   // decoded bytes per saved byte, 0 for none ...
  ULONGLONG ratioFrom;  // ... held against decoded sizes above this only
};
// A ratio that compressed data other than a bomb seldom reaches (gzip's own ceiling is about
// 1,030), from a size at which the scanning folder starts to feel it.
constexpr ULONGLONG kCodingRatio = 1000;
constexpr ULONGLONG kCodingRatioFrom = 64ull << 20;

// Decodes the saved body at encodedPath (as the origin sent it) into decodedPath (created or
// emptied; the caller's name in the same folder), streaming through fixed buffers. With no
// codings it is a copy under the same limits. *decodedSize (when given) is what was written.
// On kDamaged the file holds what decoded before the fault (all of it, for bytes after a
// complete stream); on kLimitsExceeded it stops before the limit, never writing past it.
CodingResult DecodeFile(const CodingList& codings, const char* encodedPath,
                        const char* decodedPath, const CodingLimits& limits,
                        ULONGLONG* decodedSize);
