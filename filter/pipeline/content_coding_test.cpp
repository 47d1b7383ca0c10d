// Content codings read from header blocks and decoded from streams that the real encoders made
// (zlib, libbrotlienc, libzstd, and gzip itself), back to the payload byte for byte; damaged and
// cut streams; decoding bombs against the limits.
#include "filter/pipeline/content_coding.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/encoders.h"

namespace {

// "MZ" and the EICAR text, then 300 KiB of text and random bytes, so that every stream is
// several times a decoder's input buffer.
const std::string& Payload() {
  static const std::string payload = ProgramLikeBody(300 * 1024);
  return payload;
}

// The encoders. Zlib and Raw are the two forms of deflate.
enum class Enc { kGzip, kGzipTool, kGzipMembers, kZlib, kRaw, kBrotli, kZstd, kZstdFrames };

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// gzip itself, with the file's name and time in the member header.
std::string GzipTool(const std::string& data) {
  char tmpl[] = "/tmp/vendrel-coding-tool-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  Write(dir + "/payload.exe", data);
  EXPECT_EQ(std::system(("gzip '" + dir + "/payload.exe'").c_str()), 0);
  const std::string out = Read(dir + "/payload.exe.gz");
  std::system(("rm -rf '" + dir + "'").c_str());
  return out;
}

std::string Encode(const std::string& data, Enc e) {
  switch (e) {
    case Enc::kGzip: return GzipOf(data);
    case Enc::kGzipTool: return GzipTool(data);
    case Enc::kGzipMembers:  // as `cat a.gz b.gz` makes it
      return GzipOf(data.substr(0, 1000)) + GzipOf(data.substr(1000));
    case Enc::kZlib: return DeflateOf(data, 15);
    case Enc::kRaw: return DeflateOf(data, -15);
    case Enc::kBrotli: return BrotliOf(data);
    case Enc::kZstd: return ZstdOf(data);
    case Enc::kZstdFrames: return ZstdOf(data.substr(0, 5000)) + ZstdOf(data.substr(5000));
  }
  return data;
}

std::string EncodeAll(std::string data, const std::vector<Enc>& applied) {
  for (Enc e : applied) data = Encode(data, e);
  return data;
}

std::string Header(const std::string& fields) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + fields +
         (fields.empty() ? "" : "\r\n") + "\r\n";
}

CodingList Codings(const std::string& fields) {
  const std::string header = Header(fields);
  CodingList list;
  EXPECT_EQ(ReadContentCodings(reinterpret_cast<const BYTE*>(header.data()),
                               static_cast<DWORD>(header.size()), &list),
            CodingResult::kOk)
      << fields;
  return list;
}

std::string Names(const CodingList& list) {
  std::string s;
  for (int i = 0; i < list.count; ++i) s += (i ? "," : "") + std::string(CodingName(list.applied[i]));
  return s;
}

struct FirstBytes {
  CodingResult result;
  std::string bytes;
};
FirstBytes DecodeStart(const CodingList& list, const std::string& body, size_t capacity) {
  std::string out(capacity, '\0');
  DWORD decoded = 0;
  const CodingResult r =
      DecodeFirstBytes(list, reinterpret_cast<const BYTE*>(body.data()),
                       static_cast<DWORD>(body.size()), reinterpret_cast<BYTE*>(out.data()),
                       static_cast<DWORD>(capacity), &decoded);
  EXPECT_LE(decoded, capacity);
  out.resize(decoded);
  return {r, out};
}

constexpr CodingLimits kRoomy = {1ull << 32, kCodingRatio, kCodingRatioFrom};

class ContentCoding : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vendrel-coding-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Decodes body as saved into a file beside it: the result, and what the file holds.
  CodingResult DecodeSaved(const CodingList& list, const std::string& body, std::string* out,
                           const CodingLimits& limits = kRoomy) {
    Write(In(), body);
    ULONGLONG size = ~0ull;
    const CodingResult r = DecodeFile(list, In().c_str(), Out().c_str(), limits, &size);
    *out = Read(Out());
    EXPECT_EQ(size, out->size());
    return r;
  }
  std::string In() const { return dir_ + "/1234T250105024000.txt"; }
  std::string Out() const { return dir_ + "/1234T250105024000D.txt"; }
  std::string dir_;
};

// Header blocks to coding lists: the list in the order the codings were applied.
TEST(ReadContentCodings, EveryFieldLineAndToken) {
  const struct {
    const char* why;
    const char* fields;
    CodingResult result;
    const char* applied;
  } cases[] = {
      {"no coding field: as sent", "", CodingResult::kOk, ""},
      {"identity is no coding", "Content-Encoding: identity", CodingResult::kOk, ""},
      {"x-gzip is gzip, case and blanks do not matter", "content-encoding:\tX-GZip  ",
       CodingResult::kOk, "gzip"},
      {"a list in the order applied", "Content-Encoding: gzip, br", CodingResult::kOk, "gzip,br"},
      {"field lines in order, empty elements skipped, identity dropped",
       "Content-Encoding: deflate,,identity\r\nContent-Type: x/y\r\nContent-Encoding:  ZSTD , br",
       CodingResult::kOk, "deflate,zstd,br"},
      {"transfer codings after the content codings, the final chunked dropped",
       "Transfer-Encoding: gzip, chunked\r\nContent-Encoding: br", CodingResult::kOk, "br,gzip"},
      {"transfer codings may carry parameters", "Transfer-Encoding: zstd ; x=1, chunked;y=2",
       CodingResult::kOk, "zstd"},
      {"chunked alone is no coding", "Transfer-Encoding: Chunked", CodingResult::kOk, ""},
      {"four codings are the most", "Content-Encoding: gzip, br\r\nTransfer-Encoding: zstd, gzip",
       CodingResult::kOk, "gzip,br,zstd,gzip"},
      {"other names and lines are no coding fields",
       "X-Content-Encoding: gzip\r\nContent-Encodings: br\r\n Content-Encoding: zstd",
       CodingResult::kOk, ""},
      {"compress cannot be decoded", "Content-Encoding: compress", CodingResult::kCannotDecode, ""},
      {"an unknown token spoils the list", "Content-Encoding: gzip, lzma",
       CodingResult::kCannotDecode, ""},
      {"content codings take no parameters", "Content-Encoding: gzip;q=1",
       CodingResult::kCannotDecode, ""},
      {"a token is one word", "Content-Encoding: g zip", CodingResult::kCannotDecode, ""},
      {"five codings are too many", "Content-Encoding: gzip, gzip, gzip, identity, gzip, gzip",
       CodingResult::kCannotDecode, ""},
      {"chunked before another coding: the framing is still inside",
       "Transfer-Encoding: chunked, gzip", CodingResult::kCannotDecode, ""},
  };
  for (const auto& c : cases) {
    std::string header = Header(c.fields);
    header += "Content-Encoding: gzip\r\n";  // in the body: never read
    CodingList list;
    EXPECT_EQ(ReadContentCodings(reinterpret_cast<const BYTE*>(header.data()),
                                 static_cast<DWORD>(header.size()), &list),
              c.result)
        << c.why;
    EXPECT_EQ(Names(list), c.applied) << c.why;
  }
}

// Every coding, alone and stacked, decodes back to the payload: whole from a saved file, and
// its start from memory.
TEST_F(ContentCoding, EveryCodingDecodesBackByteForByte) {
  const struct {
    const char* why;
    const char* fields;
    std::vector<Enc> applied;
  } cases[] = {
      {"no coding: a copy", "", {}},
      {"identity", "Content-Encoding: identity", {}},
      {"gzip", "Content-Encoding: gzip", {Enc::kGzip}},
      {"x-gzip", "Content-Encoding: x-gzip", {Enc::kGzip}},
      {"gzip made by gzip, with a name in the header", "Content-Encoding: gzip", {Enc::kGzipTool}},
      {"gzip of two members decodes both, as gzip does", "Content-Encoding: gzip",
       {Enc::kGzipMembers}},
      {"deflate with the zlib wrapper", "Content-Encoding: deflate", {Enc::kZlib}},
      {"raw deflate", "Content-Encoding: deflate", {Enc::kRaw}},
      {"br", "Content-Encoding: br", {Enc::kBrotli}},
      {"zstd", "Content-Encoding: zstd", {Enc::kZstd}},
      {"zstd of two frames", "Content-Encoding: zstd", {Enc::kZstdFrames}},
      {"gzip, br", "Content-Encoding: gzip, br", {Enc::kGzip, Enc::kBrotli}},
      {"two field lines, odd spacing and case", "Content-Encoding:deflate \r\ncontent-encoding: \tZstd",
       {Enc::kRaw, Enc::kZstd}},
      {"a transfer coding before chunked", "Transfer-Encoding: gzip, chunked", {Enc::kGzip}},
      {"four stacked", "Content-Encoding: zstd, deflate\r\nTransfer-Encoding: br, gzip, chunked",
       {Enc::kZstd, Enc::kZlib, Enc::kBrotli, Enc::kGzip}},
  };
  const std::string& payload = Payload();
  for (const auto& c : cases) {
    const CodingList list = Codings(c.fields);
    const std::string body = EncodeAll(payload, c.applied);
    std::string out;
    EXPECT_EQ(DecodeSaved(list, body, &out), CodingResult::kOk) << c.why;
    EXPECT_TRUE(out == payload) << c.why << ": " << out.size() << " bytes";

    const FirstBytes whole = DecodeStart(list, body, payload.size() + 1);
    EXPECT_EQ(whole.result, CodingResult::kOk) << c.why;
    EXPECT_TRUE(whole.bytes == payload) << c.why << ": " << whole.bytes.size() << " bytes";
    // The start only, from the first 96 KiB held: a zstd block (128 KiB decoded) decodes only
    // whole, and the first one of each stream here is smaller than that.
    const FirstBytes start = DecodeStart(list, body.substr(0, 96 * 1024), 4096);
    EXPECT_EQ(start.result, CodingResult::kOk) << c.why;
    EXPECT_TRUE(start.bytes == payload.substr(0, 4096)) << c.why << ": " << start.bytes.size();
  }
}

// Streams that are damaged, cut short or followed by other bytes. A saved file that ends early
// is damage; the first bytes held ending early are not.
TEST_F(ContentCoding, DamagedAndCutStreams) {
  const std::string& payload = Payload();
  const std::string gzip = Encode(payload, Enc::kGzip);
  std::string flipped = gzip;
  flipped[gzip.size() / 2] ^= 0x40;
  std::string tooWide(ZSTD_compressBound(payload.size()), '\0');
  {
    // A window no HTTP zstd stream may ask for: 32 MiB. Streamed, so that the encoder does not
    // narrow the window to the size it was given.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 25);
    ZSTD_inBuffer in = {payload.data(), payload.size(), 0};
    ZSTD_outBuffer out = {tooWide.data(), tooWide.size(), 0};
    ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue);
    while (ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end) != 0) {
    }
    tooWide.resize(out.pos);
    ZSTD_freeCCtx(cctx);
  }
  const std::string zeros(16, '\0');
  const struct {
    const char* why;
    const char* fields;
    std::string body;
    CodingResult saved;       // DecodeFile
    CodingResult held;        // DecodeFirstBytes of the whole body
    bool wholePayload;        // the saved file still holds every payload byte
  } cases[] = {
      {"gzip cut in half", "Content-Encoding: gzip", gzip.substr(0, gzip.size() / 2),
       CodingResult::kDamaged, CodingResult::kOk, false},
      {"gzip without its last byte of length", "Content-Encoding: gzip",
       gzip.substr(0, gzip.size() - 1), CodingResult::kDamaged, CodingResult::kOk, false},
      {"raw deflate cut", "Content-Encoding: deflate", Encode(payload, Enc::kRaw).substr(0, 5000),
       CodingResult::kDamaged, CodingResult::kOk, false},
      {"zlib deflate cut", "Content-Encoding: deflate", Encode(payload, Enc::kZlib).substr(0, 5000),
       CodingResult::kDamaged, CodingResult::kOk, false},
      {"br cut", "Content-Encoding: br", Encode(payload, Enc::kBrotli).substr(0, 5000),
       CodingResult::kDamaged, CodingResult::kOk, false},
      {"zstd cut", "Content-Encoding: zstd", Encode(payload, Enc::kZstd).substr(0, 5000),
       CodingResult::kDamaged, CodingResult::kOk, false},
      {"the inner gzip of gzip, br cut", "Content-Encoding: gzip, br",
       Encode(gzip.substr(0, 9000), Enc::kBrotli), CodingResult::kDamaged, CodingResult::kOk,
       false},
      {"a flipped byte in gzip", "Content-Encoding: gzip", flipped, CodingResult::kDamaged,
       CodingResult::kDamaged, false},
      {"plain bytes called gzip", "Content-Encoding: gzip", payload, CodingResult::kDamaged,
       CodingResult::kDamaged, false},
      {"bytes that are neither zlib nor raw deflate", "Content-Encoding: deflate",
       std::string(100, '\xff'), CodingResult::kDamaged, CodingResult::kDamaged, false},
      {"garbage after a gzip member: decoded, then damage", "Content-Encoding: gzip",
       gzip + "garbage", CodingResult::kDamaged, CodingResult::kDamaged, true},
      {"zero padding after a gzip member, as gzip allows", "Content-Encoding: gzip", gzip + zeros,
       CodingResult::kOk, CodingResult::kOk, true},
      {"a member after the padding is not padding", "Content-Encoding: gzip", gzip + zeros + gzip,
       CodingResult::kDamaged, CodingResult::kDamaged, true},
      {"a byte after the end of br", "Content-Encoding: br", Encode(payload, Enc::kBrotli) + "x",
       CodingResult::kDamaged, CodingResult::kDamaged, true},
      {"a byte after raw deflate", "Content-Encoding: deflate", Encode(payload, Enc::kRaw) + "x",
       CodingResult::kDamaged, CodingResult::kDamaged, true},
      {"garbage after a zstd frame", "Content-Encoding: zstd", Encode(payload, Enc::kZstd) + "junk",
       CodingResult::kDamaged, CodingResult::kDamaged, true},
      {"a zstd window over 8 MiB", "Content-Encoding: zstd", tooWide,
       CodingResult::kLimitsExceeded, CodingResult::kLimitsExceeded, false},
      {"an empty body is nothing to decode", "Content-Encoding: gzip, br", "", CodingResult::kOk,
       CodingResult::kOk, false},
  };
  for (const auto& c : cases) {
    const CodingList list = Codings(c.fields);
    std::string out;
    EXPECT_EQ(DecodeSaved(list, c.body, &out), c.saved) << c.why;
    // What the file holds is the payload's start, whichever way the stream ended.
    if (c.saved != CodingResult::kLimitsExceeded && c.body != flipped) {
      EXPECT_TRUE(payload.compare(0, out.size(), out) == 0) << c.why;
    }
    if (c.wholePayload) {
      EXPECT_TRUE(out == payload) << c.why << ": " << out.size() << " bytes";
    }
    EXPECT_EQ(DecodeStart(list, c.body, payload.size() + 1).result, c.held) << c.why;
  }
}

// 1 GiB of zeros as gzip members, br and zstd: compressed to a few hundred kilobytes at most.
struct Bombs {
  std::string gzip, br, zstd, gzipGzip;
};
const Bombs& GiBOfZeros() {
  static const Bombs bombs = [] {
    Bombs b;
    const std::string mib(1 << 20, '\0');
    const std::string member = GzipOf(mib, 9);
    for (int i = 0; i < 1024; ++i) b.gzip += member;
    b.gzipGzip = GzipOf(b.gzip, 9);
    BrotliEncoderState* br = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(br, BROTLI_PARAM_QUALITY, 1);
    ZSTD_CCtx* zstd = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(zstd, ZSTD_c_compressionLevel, 1);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 1024; ++i) {
      const bool last = i == 1023;
      size_t availIn = mib.size();
      const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(mib.data());
      do {
        size_t availOut = chunk.size();
        uint8_t* nextOut = reinterpret_cast<uint8_t*>(chunk.data());
        BrotliEncoderCompressStream(br, last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS,
                                    &availIn, &nextIn, &availOut, &nextOut, nullptr);
        b.br.append(chunk.data(), chunk.size() - availOut);
      } while (availIn > 0 || BrotliEncoderHasMoreOutput(br) ||
               (last && !BrotliEncoderIsFinished(br)));
      ZSTD_inBuffer in = {mib.data(), mib.size(), 0};
      size_t left;
      do {
        ZSTD_outBuffer out = {chunk.data(), chunk.size(), 0};
        left = ZSTD_compressStream2(zstd, &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
        b.zstd.append(chunk.data(), out.pos);
      } while (in.pos < in.size || (last && left != 0));
    }
    BrotliEncoderDestroyInstance(br);
    ZSTD_freeCCtx(zstd);
    return b;
  }();
  return bombs;
}

// A zstd skippable frame of 20 MiB, which decodes to nothing, gzipped: the gzip decoder
// produces 20 MiB that the zstd one takes without a byte of output.
std::string SkippableInGzip() {
  std::string skippable = "\x50\x2a\x4d\x18";
  const uint32_t size = 20u << 20;
  skippable.append(reinterpret_cast<const char*>(&size), 4);
  skippable.append(size, '\0');
  return Encode(skippable, Enc::kGzip);
}

// A bomb stops at the limit, and the decoded file never grows past it.
TEST_F(ContentCoding, BombsStopAtTheLimits) {
  const Bombs& bombs = GiBOfZeros();
  constexpr ULONGLONG kLimit = 10ull << 20;
  constexpr CodingLimits kSize = {kLimit, 0, 0};
  constexpr CodingLimits kRatio = {1ull << 40, 1000, 8ull << 20};
  const std::string plain(kLimit + 1, 'x');
  const struct {
    const char* why;
    const char* fields;
    const std::string& body;
    CodingLimits limits;
    ULONGLONG most;  // the decoded file's largest size
    char fill;       // what it holds
  } cases[] = {
      {"gzip", "Content-Encoding: gzip", bombs.gzip, kSize, kLimit, '\0'},
      {"br", "Content-Encoding: br", bombs.br, kSize, kLimit, '\0'},
      {"zstd", "Content-Encoding: zstd", bombs.zstd, kSize, kLimit, '\0'},
      {"gzip of gzip", "Content-Encoding: gzip, gzip", bombs.gzipGzip, kSize, kLimit, '\0'},
      {"an inner coding's output counts too", "Content-Encoding: zstd, gzip", SkippableInGzip(),
       kSize, 0, '\0'},
      {"no coding: the copy has the same limit", "", plain, kSize, kLimit, 'x'},
      {"the ratio, long before the size", "Content-Encoding: br", bombs.br, kRatio, 8ull << 20,
       '\0'},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(DecodeSaved(Codings(c.fields), c.body, &out, c.limits),
              CodingResult::kLimitsExceeded)
        << c.why;
    EXPECT_LE(out.size(), c.most) << c.why;
    EXPECT_EQ(out.find_first_not_of(c.fill), std::string::npos) << c.why;
  }
}

// The first bytes of a bomb are only its start: decoding stops when the type check has enough
// (a bomb decoded further would exceed the inner coding's limit).
TEST(DecodeFirstBytes, StopsWhenItHasEnough) {
  const Bombs& bombs = GiBOfZeros();
  const struct {
    const char* fields;
    const std::string& body;
  } cases[] = {
      {"Content-Encoding: gzip", bombs.gzip},
      {"Content-Encoding: gzip, gzip", bombs.gzipGzip},
      {"Content-Encoding: br", bombs.br},
      {"Content-Encoding: zstd", bombs.zstd},
  };
  for (const auto& c : cases) {
    const FirstBytes start = DecodeStart(Codings(c.fields), c.body.substr(0, 64 * 1024), 4096);
    EXPECT_EQ(start.result, CodingResult::kOk) << c.fields;
    EXPECT_EQ(start.bytes, std::string(4096, '\0')) << c.fields;
  }
}

// The memory path: an inner coding that produces without end while the outer gives nothing,
// and decoders that together want more memory than one decoding may take.
TEST_F(ContentCoding, InnerOutputAndDecoderMemoryAreBounded) {
  EXPECT_EQ(DecodeStart(Codings("Content-Encoding: zstd, gzip"), SkippableInGzip(), 4096).result,
            CodingResult::kLimitsExceeded);

  // Two br decoders whose 16 MiB windows fill: more than kCodingMemoryLimit together; one is not.
  std::string random(17 << 20, '\0');
  unsigned seed = 5;
  for (char& c : random) c = static_cast<char>(rand_r(&seed));
  const std::string br = BrotliOf(random, 1, 24);
  std::string out;
  EXPECT_EQ(DecodeSaved(Codings("Content-Encoding: br, br"), BrotliOf(br, 1, 24), &out),
            CodingResult::kLimitsExceeded);
  EXPECT_EQ(DecodeSaved(Codings("Content-Encoding: br"), br, &out), CodingResult::kOk);
  EXPECT_TRUE(out == random);
}

TEST_F(ContentCoding, FilesThatCannotBeReadOrWritten) {
  ULONGLONG size = 1;
  const CodingList gzip = Codings("Content-Encoding: gzip");
  EXPECT_EQ(DecodeFile(gzip, (dir_ + "/missing.txt").c_str(), Out().c_str(), kRoomy, &size),
            CodingResult::kFileError);
  EXPECT_EQ(size, 0u);
  Write(In(), Encode(Payload(), Enc::kGzip));
  EXPECT_EQ(DecodeFile(gzip, In().c_str(), (dir_ + "/no/folder/out.txt").c_str(), kRoomy, &size),
            CodingResult::kFileError);
  EXPECT_EQ(DecodeFile(gzip, In().c_str(), In().c_str(), kRoomy, &size), CodingResult::kFileError)
      << "decoding onto the saved file would empty it first";
  EXPECT_TRUE(Read(In()) == Encode(Payload(), Enc::kGzip));
  const CodingList tooMany = {kMaxCodings + 1, {}};
  EXPECT_EQ(DecodeFile(tooMany, In().c_str(), Out().c_str(), kRoomy, &size),
            CodingResult::kCannotDecode);
}

}  // namespace
