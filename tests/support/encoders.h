// Streams made by the real encoders (zlib, libbrotlienc, libzstd), for the content-coding tests
// and benchmark: what an origin would send. Each gives an empty string when the encoder fails.
#pragma once

#include <cstddef>
#include <string>

// zlib's deflate: windowBits 15 + 16 a gzip member, 15 the zlib wrapper, -15 raw deflate.
std::string DeflateOf(const std::string& data, int windowBits, int level = 6);
std::string GzipOf(const std::string& data, int level = 6);
// window: log2 of the window (10 to 24).
std::string BrotliOf(const std::string& data, int quality = 5, int window = 22);
std::string ZstdOf(const std::string& data, int level = 3);

// "MZ" and the EICAR text, then text lines between runs of random bytes, size bytes in all:
// a body that compresses about as much as a program does (1.6 to 1 with zstd).
std::string ProgramLikeBody(size_t size);
