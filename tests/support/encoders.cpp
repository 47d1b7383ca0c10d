/*
 * Compresses a whole string in one call with zlib, Brotli or Zstandard. Each encoder gets a buffer
 * of the library's worst-case size, which is then cut to the length produced, or to nothing on
 * failure.
 */
#include "tests/support/encoders.h"

#include <brotli/encode.h>
#include <stdlib.h>
#include <zlib.h>
#include <zstd.h>

std::string DeflateOf(const std::string& data, int windowBits, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // The bound depends on the level and window just set, so it is taken after deflateInit2; with
  // that much room a single Z_FINISH call can complete the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const bool ok = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(ok ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

std::string GzipOf(const std::string& data, int level) { return DeflateOf(data, 15 + 16, level); }

std::string BrotliOf(const std::string& data, int quality, int window) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, window, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    size = 0;
  out.resize(size);
  return out;
}

std::string ZstdOf(const std::string& data, int level) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

std::string ProgramLikeBody(size_t size) {
  std::string body;
  body.reserve(size + 256);
  body = "MZX5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  // A fixed seed gives the same body on each run.
  unsigned seed = 37;
  while (body.size() < size) {
    body += "a line of text that compresses well, number " + std::to_string(body.size()) + "\n";
    for (int i = 0; i < 64; ++i) body.push_back(static_cast<char>(rand_r(&seed)));
  }
  // Cuts the last round's overshoot; a size below the opening text's length cuts that text too.
  body.resize(size);
  return body;
}
