// DecodeFile on a 100 MiB body in each content coding, written to disk, beside a plain copy of
// the same body through the same loop and through FsCopy, and beside each library decoding the
// same stream from memory into memory in one call: what decoding adds to saving a file, and how
// much of that is the decoder's own time.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <stdlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "filter/pipeline/content_coding.h"
#include "platform/fs/fs.h"
#include "tests/support/encoders.h"

namespace {

constexpr size_t kSize = 100u << 20;

enum Case { kCopy, kFsCopy, kGzip, kZlib, kRaw, kBrotli, kZstd, kGzipBrotli, kCases };
const char* const kNames[kCases] = {"copy",        "FsCopy", "gzip", "deflate_zlib",
                                    "deflate_raw", "br",     "zstd", "gzip_br"};

// The body saved in each coding, made once per run in a scratch folder on the disk of /tmp.
struct Files {
  std::string folder;
  std::string saved[kCases];
  ULONGLONG savedSize[kCases];
  CodingList codings[kCases];
};

bool g_made = false;  // the scratch folder exists and is removed at the end

const Files& Saved() {
  static const Files files = [] {
    g_made = true;
    Files f;
    char tmpl[] = "/tmp/vendrel-coding-bench-XXXXXX";
    f.folder = mkdtemp(tmpl);
    const std::string body = ProgramLikeBody(kSize);
    const std::string gzip = GzipOf(body);
    const std::string bodies[kCases] = {
        body, body, gzip, DeflateOf(body, 15), DeflateOf(body, -15), BrotliOf(body), ZstdOf(body),
        BrotliOf(gzip)};
    const CodingList codings[kCases] = {
        {0, {}},
        {0, {}},
        {1, {Coding::kGzip}},
        {1, {Coding::kDeflate}},
        {1, {Coding::kDeflate}},
        {1, {Coding::kBrotli}},
        {1, {Coding::kZstd}},
        {2, {Coding::kGzip, Coding::kBrotli}}};
    for (int i = 0; i < kCases; ++i) {
      f.saved[i] = f.folder + "/" + kNames[i] + ".txt";
      std::ofstream(f.saved[i], std::ios::binary) << bodies[i];
      f.savedSize[i] = bodies[i].size();
      f.codings[i] = codings[i];
    }
    return f;
  }();
  return files;
}

void BM_DecodeFile(benchmark::State& state) {
  const Files& f = Saved();
  const int c = static_cast<int>(state.range(0));
  const std::string out = f.folder + "/decoded.txt";
  const CodingLimits limits = {1ull << 32, kCodingRatio, kCodingRatioFrom};
  for (auto _ : state) {
    if (c == kFsCopy) {
      FsDelete(out.c_str());
      if (!FsCopy(f.saved[c].c_str(), out.c_str(), FALSE)) state.SkipWithError("FsCopy failed");
      continue;
    }
    ULONGLONG size = 0;
    const CodingResult r = DecodeFile(f.codings[c], f.saved[c].c_str(), out.c_str(), limits, &size);
    if (r != CodingResult::kOk || size != kSize) state.SkipWithError(CodingResultText(r));
  }
  state.SetLabel(kNames[c]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
  state.counters["saved_MiB"] = static_cast<double>(f.savedSize[c]) / (1 << 20);
}
BENCHMARK(BM_DecodeFile)->DenseRange(0, kCases - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The library alone, from memory into memory in one call, no files.
void BM_LibraryOnly(benchmark::State& state) {
  const Files& f = Saved();
  const int c = static_cast<int>(state.range(0));
  std::string in;
  FsReadFile(f.saved[c].c_str(), &in);
  std::string out(kSize, '\0');
  for (auto _ : state) {
    bool ok = false;
    if (c == kBrotli) {
      size_t size = out.size();
      ok = BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                                   reinterpret_cast<uint8_t*>(out.data())) ==
               BROTLI_DECODER_RESULT_SUCCESS &&
           size == kSize;
    } else if (c == kZstd) {
      ok = ZSTD_decompress(out.data(), out.size(), in.data(), in.size()) == kSize;
    } else {
      z_stream z{};
      inflateInit2(&z, c == kGzip ? 15 + 16 : c == kZlib ? 15 : -15);
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      ok = inflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out == kSize;
      inflateEnd(&z);
    }
    if (!ok) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(kNames[c]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_LibraryOnly)->DenseRange(kGzip, kZstd)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_made) std::system(("rm -rf '" + Saved().folder + "'").c_str());
  return 0;
}
