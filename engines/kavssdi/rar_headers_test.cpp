// The encryption flags of rar 4 and rar 5 archives built from their block layout, and headers
// that cannot be read through.
#include "engines/kavssdi/rar_headers.h"

#include <gtest/gtest.h>

#include <string>

#include "engines/kavssdi/test_zip.h"

namespace {

// Feeds small archives held in memory to FindRarEncryption and compares the verdicts. The sound,
// encrypted and cut archives together reach all four results, and a text that merely begins like a
// signature must count as no rar.
TEST(RarHeaders, EncryptionFlagsOfBothFormats) {
  const std::string text(500, 't');
  // Literals with zero bytes pass their length, as they would otherwise end at the first zero. In
  // the rar 4 one, bytes 80 00 read low first give flag 0x0080, and header size 0x0D is 13, the 7
  // bytes shown plus 6 zeros. A cut at 200 bytes leaves less than the 500 the header announces.
  const struct {
    const char* why;
    std::string bytes;
    RarEncryption expected;
  } cases[] = {
      {"rar 5, a stored member", BuildRar5("a.txt", text, false), RarEncryption::None},
      {"rar 5, an encrypted member", BuildRar5("a.txt", text, true), RarEncryption::Encrypted},
      {"rar 5 with encrypted headers",
       std::string("Rar!\x1A\x07\x01\x00", 8) + std::string(4, '\0') +
           std::string("\x03\x04\x00\x00", 4) + std::string(40, 'e'),
       RarEncryption::Encrypted},
      {"rar 4, a stored member", BuildRar4("a.txt", text, false), RarEncryption::None},
      {"rar 4, an encrypted member", BuildRar4("a.txt", text, true), RarEncryption::Encrypted},
      {"rar 4 with encrypted headers",
       std::string("Rar!\x1A\x07\x00", 7) + std::string("\0\0\x73\x80\x00\x0D\x00", 7) +
           std::string(6, '\0'),
       RarEncryption::Encrypted},
      {"rar 5 cut in its member's data", BuildRar5("a.txt", text, false).substr(0, 200),
       RarEncryption::Damaged},
      {"rar 4 cut in its member's data", BuildRar4("a.txt", text, false).substr(0, 200),
       RarEncryption::Damaged},
      {"rar 5 cut inside its main header", BuildRar5("a.txt", text, false).substr(0, 14),
       RarEncryption::Damaged},
      {"no rar", "Rar! is only text", RarEncryption::NotRar},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindRarEncryption(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                c.bytes.size()),
              c.expected)
        << c.why;
  }
}

}  // namespace
