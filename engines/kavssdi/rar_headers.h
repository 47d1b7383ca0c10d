// Whether a rar archive encrypts what it holds, read from its block headers (rar 1.5 to 4 and
// rar 5). Debian's libclamav opens no rar archive (its rar support is not free software) and YARA
// opens none at all, so both engines read the flags here when encrypted members are refused.
#pragma once

#include <cstddef>

enum class RarEncryption {
  NotRar,     // no rar signature at the start
  None,       // every header was read and none is encrypted
  Encrypted,  // a member (or the archive's headers themselves) is encrypted
  Damaged,    // the headers cannot be read through
};

RarEncryption FindRarEncryption(const unsigned char* data, size_t size);
