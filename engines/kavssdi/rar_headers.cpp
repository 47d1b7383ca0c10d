#include "engines/kavssdi/rar_headers.h"

#include <cstdint>
#include <cstring>

namespace {

const unsigned char kRar4[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
const unsigned char kRar5[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};

uint32_t Le16(const unsigned char* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint64_t Le32(const unsigned char* p) {
  return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
}

// Rar 1.5 to 4: blocks of CRC (2), type (1), flags (2), header size (2), and with flag 0x8000 a
// 32-bit size of what follows the header (a file's packed size, its high half at 32 with 0x100).
RarEncryption Rar4(const unsigned char* data, size_t size) {
  constexpr unsigned kMain = 0x73, kFile = 0x74, kEnd = 0x7B;
  constexpr uint32_t kMainHeadersEncrypted = 0x0080, kFileEncrypted = 0x0004;
  constexpr uint32_t kMoreData = 0x8000, kLargeFile = 0x0100;
  size_t at = sizeof kRar4;
  while (at < size) {
    if (size - at < 7) return RarEncryption::Damaged;
    const unsigned char* block = data + at;
    const unsigned type = block[2];
    const uint32_t flags = Le16(block + 3), headerSize = Le16(block + 5);
    if (headerSize < 7 || headerSize > size - at) return RarEncryption::Damaged;
    if ((type == kMain && (flags & kMainHeadersEncrypted)) ||
        (type == kFile && (flags & kFileEncrypted)))
      return RarEncryption::Encrypted;
    if (type == kEnd) return RarEncryption::None;
    uint64_t following = 0;
    if (flags & kMoreData) {
      if (headerSize < 11) return RarEncryption::Damaged;
      following = Le32(block + 7);
      if (type == kFile && (flags & kLargeFile)) {
        if (headerSize < 36) return RarEncryption::Damaged;
        following |= Le32(block + 32) << 32;
      }
    }
    if (following > size - at - headerSize) return RarEncryption::Damaged;
    at += headerSize + static_cast<size_t>(following);
  }
  return RarEncryption::None;
}

// Rar 5's variable-length numbers: 7 bits a byte, low first, the high bit saying more follow.
bool Vint(const unsigned char* data, size_t end, size_t* at, uint64_t* value) {
  *value = 0;
  for (int shift = 0; shift < 64 && *at < end; shift += 7) {
    const unsigned char b = data[(*at)++];
    *value |= uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Rar 5: headers of CRC (4), size, type, flags, then with flag 1 the size of the extra area at
// the header's end and with flag 2 the size of the data after the header. An archive encryption
// header (type 4) encrypts every header after it; a file or service header (2, 3) whose extra
// area holds an encryption record (type 1) encrypts its data.
RarEncryption Rar5(const unsigned char* data, size_t size) {
  constexpr uint64_t kFile = 2, kService = 3, kArchiveEncryption = 4, kEnd = 5;
  constexpr uint64_t kHasExtra = 1, kHasData = 2, kEncryptionRecord = 1;
  size_t at = sizeof kRar5;
  while (at < size) {
    if (size - at < 4) return RarEncryption::Damaged;
    at += 4;
    uint64_t headerSize = 0, type = 0, flags = 0, extra = 0, following = 0;
    if (!Vint(data, size, &at, &headerSize) || headerSize == 0 || headerSize > size - at)
      return RarEncryption::Damaged;
    const size_t end = at + static_cast<size_t>(headerSize);
    if (!Vint(data, end, &at, &type) || !Vint(data, end, &at, &flags) ||
        ((flags & kHasExtra) && !Vint(data, end, &at, &extra)) ||
        ((flags & kHasData) && !Vint(data, end, &at, &following)) || extra > end - at)
      return RarEncryption::Damaged;
    if (type == kArchiveEncryption) return RarEncryption::Encrypted;
    if (type == kEnd) return RarEncryption::None;
    if (type == kFile || type == kService) {
      for (size_t record = end - static_cast<size_t>(extra); record < end;) {
        uint64_t recordSize = 0, recordType = 0;
        if (!Vint(data, end, &record, &recordSize) || recordSize > end - record)
          return RarEncryption::Damaged;
        const size_t recordEnd = record + static_cast<size_t>(recordSize);
        if (!Vint(data, recordEnd, &record, &recordType)) return RarEncryption::Damaged;
        if (recordType == kEncryptionRecord) return RarEncryption::Encrypted;
        record = recordEnd;
      }
    }
    if (following > size - end) return RarEncryption::Damaged;
    at = end + static_cast<size_t>(following);
  }
  return RarEncryption::None;
}

}  // namespace

RarEncryption FindRarEncryption(const unsigned char* data, size_t size) {
  if (size >= sizeof kRar5 && memcmp(data, kRar5, sizeof kRar5) == 0) return Rar5(data, size);
  if (size >= sizeof kRar4 && memcmp(data, kRar4, sizeof kRar4) == 0) return Rar4(data, size);
  return RarEncryption::NotRar;
}
