#include "filter/pipeline/content_coding.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "filter/pipeline/header_fields.h"
#include "platform/fs/fs.h"

namespace {

constexpr size_t kStageBuffer = 64 * 1024;  // the input of one coding's decoder
// Decoded bytes are written in blocks this large: every write also marks the file's archive
// attribute, so small writes would cost an attribute update each.
constexpr size_t kWriteBuffer = 1 << 20;
constexpr int kZstdWindowLog = 23;  // 8 MiB, the most HTTP's zstd coding may ask of a decoder

// The decoders' memory, counted against one limit per decoding. zlib and brotli allocate
// through it; zstd's context cannot be given an allocator through its stable interface, so its
// window limit bounds it and its reported size is counted after each call.
struct Budget {
  ULONGLONG used;
  bool exceeded;
};

// A block keeps its size in front of it, for the free calls that do not pass it.
constexpr size_t kBlockHeader = alignof(std::max_align_t);
static_assert(kBlockHeader >= sizeof(size_t));

void* BudgetAlloc(void* opaque, size_t size) {
  Budget* budget = static_cast<Budget*>(opaque);
  if (size > kCodingMemoryLimit || budget->used + size > kCodingMemoryLimit) {
    budget->exceeded = true;
    return nullptr;
  }
  BYTE* block = static_cast<BYTE*>(malloc(size + kBlockHeader));
  if (block == nullptr) return nullptr;
  memcpy(block, &size, sizeof size);
  budget->used += size;
  return block + kBlockHeader;
}

void BudgetFree(void* opaque, void* address) {
  if (address == nullptr) return;
  BYTE* block = static_cast<BYTE*>(address) - kBlockHeader;
  size_t size;
  memcpy(&size, block, sizeof size);
  static_cast<Budget*>(opaque)->used -= size;
  free(block);
}

voidpf ZlibAlloc(voidpf opaque, uInt items, uInt size) {
  return BudgetAlloc(opaque, static_cast<size_t>(items) * size);
}
void ZlibFree(voidpf opaque, voidpf address) { BudgetFree(opaque, address); }

// One coding's decoder and the input that feeds it.
struct Stage {
  Coding coding;
  BYTE in[kStageBuffer];
  size_t inAt;
  size_t inEnd;
  bool inputEnded;   // what feeds this stage has no more bytes
  bool started;      // the decoder has been given bytes
  bool ended;        // its stream (a gzip member, a zstd frame) ended
  bool padding;      // zero bytes followed that end
  bool pending;      // the last call filled its output: more may come without new input
  bool raw;          // deflate without the zlib wrapper
  CodingResult fault;  // met after bytes that were still handed on; reported on the next call
  ULONGLONG produced;
  z_stream zlib;
  bool zlibReady;
  BrotliDecoderState* brotli;
  ZSTD_DCtx* zstd;
  size_t zstdCounted;
};

// The bytes as sent, in memory or in the saved file, and the decoders in the order they run:
// stage[0] reads the source and undoes the coding the origin applied last.
struct Chain {
  Budget budget;
  const BYTE* memory;
  size_t memoryLength;
  size_t memoryAt;
  int fd;
  ULONGLONG sourceRead;
  bool cutOff;  // the source is only the body's start: a stream it cuts short is no damage
  ULONGLONG stageLimit;
  int count;
  Stage stage[kMaxCodings];
};

CodingResult MemoryFailure(const Budget& budget) {
  return budget.exceeded ? CodingResult::kLimitsExceeded : CodingResult::kNoMemory;
}

CodingResult StartStage(Chain* chain, Stage* s) {
  switch (s->coding) {
    case Coding::kGzip:
    case Coding::kDeflate:
      s->zlib.zalloc = ZlibAlloc;
      s->zlib.zfree = ZlibFree;
      s->zlib.opaque = &chain->budget;
      // 15 + 16: the gzip wrapper only; 15: the zlib wrapper (raw is tried when it fails).
      if (inflateInit2(&s->zlib, s->coding == Coding::kGzip ? 15 + 16 : 15) != Z_OK)
        return MemoryFailure(chain->budget);
      s->zlibReady = true;
      return CodingResult::kOk;
    case Coding::kBrotli:
      s->brotli = BrotliDecoderCreateInstance(BudgetAlloc, BudgetFree, &chain->budget);
      return s->brotli != nullptr ? CodingResult::kOk : MemoryFailure(chain->budget);
    case Coding::kZstd:
      s->zstd = ZSTD_createDCtx();
      if (s->zstd == nullptr) return CodingResult::kNoMemory;
      if (ZSTD_isError(ZSTD_DCtx_setParameter(s->zstd, ZSTD_d_windowLogMax, kZstdWindowLog)))
        return CodingResult::kNoMemory;
      return CodingResult::kOk;
  }
  return CodingResult::kCannotDecode;
}

void EndStage(Stage* s) {
  if (s->zlibReady) inflateEnd(&s->zlib);
  if (s->brotli != nullptr) BrotliDecoderDestroyInstance(s->brotli);
  if (s->zstd != nullptr) ZSTD_freeDCtx(s->zstd);
}

void FreeChain(Chain* chain) {
  for (int i = 0; i < chain->count; ++i) EndStage(&chain->stage[i]);
  delete chain;
}

// A chain for the codings, or null with the reason in *result.
Chain* NewChain(const CodingList& codings, CodingResult* result) {
  if (codings.count < 0 || codings.count > kMaxCodings) {
    *result = CodingResult::kCannotDecode;
    return nullptr;
  }
  Chain* chain = new (std::nothrow) Chain();
  if (chain == nullptr) {
    *result = CodingResult::kNoMemory;
    return nullptr;
  }
  chain->fd = -1;
  for (int i = 0; i < codings.count; ++i) {
    Stage& s = chain->stage[i];
    s.coding = codings.applied[codings.count - 1 - i];
    s.fault = CodingResult::kOk;
    chain->count = i + 1;
    *result = StartStage(chain, &s);
    if (*result != CodingResult::kOk) {
      FreeChain(chain);
      return nullptr;
    }
  }
  *result = CodingResult::kOk;
  return chain;
}

CodingResult ReadSource(Chain* chain, BYTE* to, size_t room, size_t* got) {
  if (chain->fd < 0) {
    const size_t left = chain->memoryLength - chain->memoryAt;
    *got = room < left ? room : left;
    memcpy(to, chain->memory + chain->memoryAt, *got);
    chain->memoryAt += *got;
  } else {
    DWORD read = 0;
    if (!FsRead(chain->fd, to, static_cast<DWORD>(room), &read)) return CodingResult::kFileError;
    *got = read;
  }
  chain->sourceRead += *got;
  return CodingResult::kOk;
}

// One decoder call on what the stage holds; *got is what it wrote to out.
CodingResult StepZlib(Chain* chain, Stage* s, BYTE* out, size_t room, size_t* got) {
  const bool first = !s->started;
  const size_t start = s->inAt;
  s->started = true;
  s->zlib.next_in = s->in + s->inAt;
  s->zlib.avail_in = static_cast<uInt>(s->inEnd - s->inAt);
  s->zlib.next_out = out;
  s->zlib.avail_out = static_cast<uInt>(room);
  const int r = inflate(&s->zlib, Z_NO_FLUSH);
  s->inAt = static_cast<size_t>(s->zlib.next_in - s->in);
  *got = room - s->zlib.avail_out;
  s->pending = s->zlib.avail_out == 0;
  switch (r) {
    case Z_OK:
      return CodingResult::kOk;
    case Z_STREAM_END:
      s->ended = true;
      s->pending = false;
      return CodingResult::kOk;
    case Z_BUF_ERROR:  // nothing to do without more input
      s->pending = false;
      return CodingResult::kOk;
    case Z_MEM_ERROR:
      return MemoryFailure(chain->budget);
    default:
      break;
  }
  // Deflate that fails as zlib in its first call (the call that sees the two header bytes)
  // is the same bytes as raw deflate.
  if (first && s->coding == Coding::kDeflate && !s->raw && *got == 0 &&
      inflateReset2(&s->zlib, -15) == Z_OK) {
    s->raw = true;
    s->started = false;
    s->inAt = start;
    return CodingResult::kOk;
  }
  return CodingResult::kDamaged;
}

CodingResult StepBrotli(Chain* chain, Stage* s, BYTE* out, size_t room, size_t* got) {
  s->started = true;
  size_t availIn = s->inEnd - s->inAt;
  const uint8_t* nextIn = s->in + s->inAt;
  size_t availOut = room;
  uint8_t* nextOut = out;
  const BrotliDecoderResult r =
      BrotliDecoderDecompressStream(s->brotli, &availIn, &nextIn, &availOut, &nextOut, nullptr);
  s->inAt = static_cast<size_t>(nextIn - s->in);
  *got = room - availOut;
  s->pending = r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  if (r == BROTLI_DECODER_RESULT_SUCCESS) s->ended = true;
  if (r != BROTLI_DECODER_RESULT_ERROR) return CodingResult::kOk;
  const int code = BrotliDecoderGetErrorCode(s->brotli);
  if (code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES &&
      code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES)
    return MemoryFailure(chain->budget);
  return CodingResult::kDamaged;
}

CodingResult StepZstd(Chain* chain, Stage* s, BYTE* out, size_t room, size_t* got) {
  s->started = true;
  ZSTD_inBuffer in = {s->in + s->inAt, s->inEnd - s->inAt, 0};
  ZSTD_outBuffer o = {out, room, 0};
  const size_t r = ZSTD_decompressStream(s->zstd, &o, &in);
  s->inAt += in.pos;
  *got = o.pos;
  const size_t size = ZSTD_sizeof_DCtx(s->zstd);
  chain->budget.used = chain->budget.used - s->zstdCounted + size;
  s->zstdCounted = size;
  if (chain->budget.used > kCodingMemoryLimit) {
    chain->budget.exceeded = true;
    return CodingResult::kLimitsExceeded;
  }
  if (ZSTD_isError(r)) {
    switch (ZSTD_getErrorCode(r)) {
      case ZSTD_error_frameParameter_windowTooLarge: return CodingResult::kLimitsExceeded;
      case ZSTD_error_memory_allocation: return CodingResult::kNoMemory;
      default: return CodingResult::kDamaged;
    }
  }
  s->ended = r == 0;  // a frame decoded and flushed whole
  s->pending = !s->ended && o.pos == o.size;
  return CodingResult::kOk;
}

CodingResult Step(Chain* chain, Stage* s, BYTE* out, size_t room, size_t* got) {
  switch (s->coding) {
    case Coding::kGzip:
    case Coding::kDeflate: return StepZlib(chain, s, out, room, got);
    case Coding::kBrotli: return StepBrotli(chain, s, out, room, got);
    case Coding::kZstd: return StepZstd(chain, s, out, room, got);
  }
  return CodingResult::kCannotDecode;
}

// After a stream's end: a gzip member or a zstd frame may follow; zero bytes are padding, as
// gzip takes them; anything else (another member after padding included) is damage.
bool StartNextStream(Stage* s) {
  while (s->inAt < s->inEnd && s->in[s->inAt] == 0) {
    ++s->inAt;
    s->padding = true;
  }
  if (s->inAt == s->inEnd) return true;
  if (s->padding) return false;
  if (s->coding == Coding::kGzip) {
    if (inflateReset(&s->zlib) != Z_OK) return false;
  } else if (s->coding != Coding::kZstd) {
    return false;  // zstd begins its next frame by itself
  }
  s->ended = false;
  return true;
}

CodingResult Pull(Chain* chain, int k, BYTE* out, size_t room, size_t* got);

// Tops up stage k's input from what feeds it, after the bytes it has not taken yet. A fault
// upstream ends the input after the bytes that came before it, and is reported after them.
CodingResult Refill(Chain* chain, int k) {
  Stage& s = chain->stage[k];
  if (s.inAt > 0) {
    memmove(s.in, s.in + s.inAt, s.inEnd - s.inAt);
    s.inEnd -= s.inAt;
    s.inAt = 0;
  }
  size_t n = 0;
  const CodingResult r = Pull(chain, k - 1, s.in + s.inEnd, kStageBuffer - s.inEnd, &n);
  if (r == CodingResult::kDamaged) {
    s.fault = r;
    s.inputEnded = true;
  } else if (r != CodingResult::kOk) {
    return r;
  }
  if (n == 0) s.inputEnded = true;
  s.inEnd += n;
  return CodingResult::kOk;
}

// Up to room decoded bytes of stage k (k < 0: the source) into out: *got 0 at the end. On
// kDamaged *got bytes came before the fault; on other failures nothing is to be used.
CodingResult Pull(Chain* chain, int k, BYTE* out, size_t room, size_t* got) {
  *got = 0;
  if (k < 0) return ReadSource(chain, out, room, got);
  Stage& s = chain->stage[k];
  while (*got == 0) {
    // The zlib-or-raw choice of deflate is made on its first two bytes together.
    const size_t want = !s.started && s.coding == Coding::kDeflate ? 2 : 1;
    if (!s.pending && !s.inputEnded && s.inEnd - s.inAt < want) {
      const CodingResult r = Refill(chain, k);
      if (r != CodingResult::kOk) return r;
      continue;
    }
    if (s.inAt == s.inEnd && !s.pending) {  // nothing more will come
      if (s.fault != CodingResult::kOk) return s.fault;
      if (!s.started || s.ended || chain->cutOff) return CodingResult::kOk;
      return CodingResult::kDamaged;  // cut short
    }
    if (s.ended) {
      if (!StartNextStream(&s)) return CodingResult::kDamaged;
      if (s.ended) continue;
    }
    const size_t before = s.inAt;
    const CodingResult r = Step(chain, &s, out, room, got);
    if (r == CodingResult::kDamaged && *got > 0) {
      s.fault = r;
      s.inAt = s.inEnd = 0;
      s.inputEnded = true;
      s.ended = true;
      s.pending = false;
      break;
    }
    if (r != CodingResult::kOk) return r;
    // A call that took nothing and gave nothing while input waits would repeat forever.
    if (*got == 0 && s.inAt == before && s.inAt < s.inEnd && !s.ended && !s.pending &&
        (s.started || s.coding != Coding::kDeflate))
      return CodingResult::kDamaged;
  }
  s.produced += *got;
  if (s.produced > chain->stageLimit) return CodingResult::kLimitsExceeded;
  return CodingResult::kOk;
}

// The saved bytes the first decoder has taken; what it has read ahead does not count towards
// the ratio yet, or a bomb's first megabytes would look far milder than they are.
ULONGLONG Taken(const Chain& chain) {
  if (chain.count == 0) return chain.sourceRead;
  return chain.sourceRead - (chain.stage[0].inEnd - chain.stage[0].inAt);
}

BYTE Lower(BYTE c) { return c >= 'A' && c <= 'Z' ? static_cast<BYTE>(c + 32) : c; }
bool Blank(BYTE c) { return c == ' ' || c == '\t'; }

bool TokenIs(const BYTE* token, DWORD n, const char* name) {
  if (strlen(name) != n) return false;
  for (DWORD i = 0; i < n; ++i)
    if (Lower(token[i]) != static_cast<BYTE>(name[i])) return false;
  return true;
}

// Adds one coding token of a field's list.
CodingResult AddCoding(const BYTE* token, DWORD n, CodingList* codings) {
  static const struct {
    const char* name;
    Coding coding;
  } kTokens[] = {{"gzip", Coding::kGzip},     {"x-gzip", Coding::kGzip}, {"deflate", Coding::kDeflate},
                 {"br", Coding::kBrotli},     {"zstd", Coding::kZstd}};
  if (TokenIs(token, n, "identity")) return CodingResult::kOk;
  for (const auto& t : kTokens) {
    if (!TokenIs(token, n, t.name)) continue;
    if (codings->count == kMaxCodings) return CodingResult::kCannotDecode;
    codings->applied[codings->count++] = t.coding;
    return CodingResult::kOk;
  }
  return CodingResult::kCannotDecode;
}

// Every element of every field line named name, in order. Transfer codings may carry
// parameters (";" on), content codings may not; the proxy has taken off a final chunked, so
// it counts only there.
CodingResult ReadCodingFields(const BYTE* header, DWORD length, const char* name,
                              bool transfer, CodingList* codings) {
  bool chunked = false;
  DWORD cursor = 0;
  HeaderField f;
  while (NextHeaderField(header, length, name, &cursor, &f)) {
    const DWORD end = f.value + f.valueLength;
    for (DWORD at = f.value; at < end;) {
      DWORD elementEnd = at;
      while (elementEnd < end && header[elementEnd] != ',') ++elementEnd;
      DWORD first = at;
      DWORD last = elementEnd;
      if (transfer)
        for (DWORD i = first; i < last; ++i)
          if (header[i] == ';') {
            last = i;
            break;
          }
      while (first < last && Blank(header[first])) ++first;
      while (last > first && Blank(header[last - 1])) --last;
      at = elementEnd + 1;
      if (first == last) continue;  // an empty element of the list
      if (chunked) return CodingResult::kCannotDecode;  // chunked before another coding
      if (transfer && TokenIs(header + first, last - first, "chunked")) {
        chunked = true;
        continue;
      }
      const CodingResult r = AddCoding(header + first, last - first, codings);
      if (r != CodingResult::kOk) return r;
    }
  }
  return CodingResult::kOk;
}

}  // namespace

const char* CodingResultText(CodingResult result) {
  switch (result) {
    case CodingResult::kOk: return "decoded";
    case CodingResult::kCannotDecode: return "coding cannot be decoded";
    case CodingResult::kDamaged: return "damaged stream";
    case CodingResult::kLimitsExceeded: return "limits exceeded";
    case CodingResult::kFileError: return "file error";
    case CodingResult::kNoMemory: return "not enough memory";
  }
  return "unknown result";
}

const char* CodingName(Coding coding) {
  switch (coding) {
    case Coding::kGzip: return "gzip";
    case Coding::kDeflate: return "deflate";
    case Coding::kBrotli: return "br";
    case Coding::kZstd: return "zstd";
  }
  return "unknown";
}

CodingResult ReadContentCodings(const BYTE* header, DWORD length, CodingList* codings) {
  codings->count = 0;
  CodingResult r = ReadCodingFields(header, length, "Content-Encoding", false, codings);
  if (r == CodingResult::kOk)
    r = ReadCodingFields(header, length, "Transfer-Encoding", true, codings);
  if (r != CodingResult::kOk) codings->count = 0;
  return r;
}

CodingResult DecodeFirstBytes(const CodingList& codings, const BYTE* body, DWORD length,
                              BYTE* out, DWORD capacity, DWORD* decoded) {
  *decoded = 0;
  CodingResult r;
  Chain* chain = NewChain(codings, &r);
  if (chain == nullptr) return r;
  chain->memory = body;
  chain->memoryLength = body != nullptr ? length : 0;
  chain->cutOff = true;
  chain->stageLimit = kFirstBytesStageLimit;
  size_t done = 0;
  while (done < capacity) {
    size_t got = 0;
    r = Pull(chain, chain->count - 1, out + done, capacity - done, &got);
    if (r == CodingResult::kOk && got == 0) break;
    if (r == CodingResult::kOk || r == CodingResult::kDamaged) done += got;
    if (r != CodingResult::kOk) break;
  }
  *decoded = static_cast<DWORD>(done);
  FreeChain(chain);
  return r;
}

CodingResult DecodeFile(const CodingList& codings, const char* encodedPath,
                        const char* decodedPath, const CodingLimits& limits,
                        ULONGLONG* decodedSize) {
  if (decodedSize != nullptr) *decodedSize = 0;
  // Creating the decoded file would empty the saved one.
  if (encodedPath == nullptr || decodedPath == nullptr || strcmp(encodedPath, decodedPath) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return CodingResult::kFileError;
  }
  CodingResult r;
  Chain* chain = NewChain(codings, &r);
  if (chain == nullptr) return r;
  chain->stageLimit = limits.maxSize;
  BYTE* buffer = new (std::nothrow) BYTE[kWriteBuffer];
  chain->fd = FsOpen(encodedPath, FS_READ, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_EXISTING,
                     FS_ATTR_NORMAL);
  const int out = chain->fd < 0 ? -1
                                : FsOpen(decodedPath, FS_WRITE, FS_SHARE_READ | FS_SHARE_WRITE,
                                         FS_CREATE_ALWAYS, FS_ATTR_NORMAL);
  if (buffer == nullptr) r = CodingResult::kNoMemory;
  else if (out < 0) r = CodingResult::kFileError;
  ULONGLONG written = 0;
  size_t filled = 0;
  while (r == CodingResult::kOk) {
    size_t got = 0;
    r = Pull(chain, chain->count - 1, buffer + filled, kWriteBuffer - filled, &got);
    if (r != CodingResult::kOk && r != CodingResult::kDamaged) break;
    if (got == 0) break;
    const ULONGLONG total = written + filled + got;
    const ULONGLONG taken = Taken(*chain);
    if (total > limits.maxSize || (limits.maxRatio != 0 && total > limits.ratioFrom &&
                                   total / (taken != 0 ? taken : 1) > limits.maxRatio)) {
      r = CodingResult::kLimitsExceeded;
      break;
    }
    filled += got;
    if (filled == kWriteBuffer) {
      DWORD w = 0;
      if (!FsWrite(out, buffer, static_cast<DWORD>(filled), &w)) r = CodingResult::kFileError;
      written += w;
      filled = 0;
    }
  }
  if (filled > 0 && r != CodingResult::kFileError) {
    DWORD w = 0;
    if (!FsWrite(out, buffer, static_cast<DWORD>(filled), &w)) r = CodingResult::kFileError;
    written += w;
  }
  if (out >= 0) FsClose(out);
  if (chain->fd >= 0) FsClose(chain->fd);
  chain->fd = -1;
  delete[] buffer;
  FreeChain(chain);
  if (decodedSize != nullptr) *decodedSize = written;
  return r;
}
