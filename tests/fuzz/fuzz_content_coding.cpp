// The content-coding decoders on arbitrary bytes: the first byte chooses up to five codings
// (five cannot be decoded), the next ones which, the rest is the body. The start decoded from
// memory must agree with the whole file decoded from a file holding the same body, and neither
// may go past its limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "filter/pipeline/content_coding.h"
#include "tests/fuzz/fuzz_root.h"

namespace {

std::string g_folder;
constexpr DWORD kStart = 4096;
constexpr ULONGLONG kMaxSize = 8u << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_folder = MakeFuzzRoot("coding");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  CodingList codings = {data[0] % (kMaxCodings + 2), {}};
  size_t at = 1;
  for (int i = 0; i < codings.count && i < kMaxCodings; ++i)
    codings.applied[i] = static_cast<Coding>(at < size ? data[at++] % 4 : 0);
  const uint8_t* body = data + at;
  const size_t length = size - at;

  static BYTE start[kStart];
  DWORD decoded = 0;
  const CodingResult first = DecodeFirstBytes(codings, body, static_cast<DWORD>(length), start,
                                              kStart, &decoded);
  if (decoded > kStart) abort();

  const std::string in = g_folder + "/saved.txt", out = g_folder + "/decoded.txt";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(body), length);
  ULONGLONG written = 0;
  const CodingResult whole =
      DecodeFile(codings, in.c_str(), out.c_str(), {kMaxSize, kCodingRatio, 1 << 20}, &written);
  if (written > kMaxSize) abort();
  if (codings.count > kMaxCodings &&
      (first != CodingResult::kCannotDecode || whole != CodingResult::kCannotDecode))
    abort();
  // The same decoders on the same bytes: what the start holds is the file's start.
  const bool firstGave = first == CodingResult::kOk || first == CodingResult::kDamaged;
  const bool wholeGave = whole == CodingResult::kOk || whole == CodingResult::kDamaged;
  if (whole == CodingResult::kOk && first != CodingResult::kOk) abort();
  if (firstGave && wholeGave) {
    std::ifstream file(out, std::ios::binary);
    std::string bytes(decoded, '\0');
    file.read(bytes.data(), decoded);
    const size_t got = static_cast<size_t>(file.gcount());
    if (whole == CodingResult::kOk && decoded != (written < kStart ? written : kStart)) abort();
    if (memcmp(bytes.data(), start, got) != 0) abort();
  }
  return 0;
}
