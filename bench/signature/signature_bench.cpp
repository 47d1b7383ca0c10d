// VerifyUpdateFile on packages of 1 MiB to 256 MiB (a ClamAV main database is about 160 MiB):
// what the signature check adds to an update check, which is mostly the SHA-512 of the file
// read in pieces; the Ed25519 verification of the statement is the same for every size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/package_signature.h"

namespace {

struct Scratch {
  std::string folder, key;
  UpdateKey publicKey{};
  Scratch() {
    char dir[] = "/tmp/vendrel-signature-bench-XXXXXX";
    if (!mkdtemp(dir)) abort();
    folder = dir;
    key = folder + "/key.pem";
    char error[256];
    if (!WriteUpdateKeyPair(key.c_str(), (key + ".pub").c_str(), error)) abort();
    std::ifstream in(key + ".pub");
    std::string text;
    std::getline(in, text);
    if (!ParseUpdateKey(text.c_str(), &publicKey)) abort();
  }
  ~Scratch() { std::system(("rm -rf '" + folder + "'").c_str()); }
};

Scratch& Shared() {
  static Scratch scratch;
  return scratch;
}

void BM_VerifyUpdateFile(benchmark::State& state) {
  Scratch& s = Shared();
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const std::string path = s.folder + "/kasperskyss.zip";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (size_t done = 0; done < size; done += block.size()) out << block;
  }
  const char* set = "2031-07-05-13:05:00";
  char signature[UPDATE_SIGNATURE_TEXT_WIDTH], error[256];
  if (!SignUpdateFile(s.key.c_str(), "kasperskyss.zip", set, path.c_str(), signature, error))
    abort();
  for (auto _ : state) {
    const SignatureCheck check = VerifyUpdateFile(s.publicKey, "kasperskyss.zip", set,
                                                  path.c_str(), signature, strlen(signature));
    if (check != SIGNATURE_GOOD) state.SkipWithError("the signature did not verify");
    benchmark::DoNotOptimize(check);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(size));
  std::remove(path.c_str());
}
BENCHMARK(BM_VerifyUpdateFile)
    ->Arg(1)
    ->Arg(16)
    ->Arg(160)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
