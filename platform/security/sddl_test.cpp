/*
 * Checks the conversion between SDDL text and binary descriptors in both directions, and the error
 * numbers that failing calls leave behind. The first two tests go through RoundTrip, which parses,
 * prints and compares the reported sizes; the other two call the conversions directly, because
 * they look at failures and at a descriptor changed by hand. Descriptors and printed texts are
 * freed with LocalFree.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/security/security.h"

namespace {

// A parse failure comes back as text, such as "error 87" for ERROR_INVALID_PARAMETER, so the
// caller's string comparison fails with the number in view and no null descriptor is printed.
std::string RoundTrip(const char* text) {
  void* sd = nullptr;
  DWORD size = 0;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptor(text, SDDL_REVISION_1, &sd, &size))
    return "error " + std::to_string(GetLastError());
  EXPECT_EQ(size, GetSecurityDescriptorLength(sd));
  char* out = nullptr;
  DWORD len = 0;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptor(sd, SDDL_REVISION_1, &out, &len));
  // Copied before LocalFree releases the buffer. The reported length must equal the string's, so
  // it leaves out the terminator.
  std::string s = out;
  EXPECT_EQ(len, s.size());
  LocalFree(out);
  LocalFree(sd);
  return s;
}

TEST(Sddl, SystemDescriptorsPrintAsWritten) {
  const char* kept[] = {
      "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GA;;;AU)(A;OICI;GA;;;BA)",
      "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)(A;OICI;GA;;;NS)",
      "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)",
      "D:(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)",
      "D:",
      "D:P(A;;0x1f0003;;;WD)",
      "D:PAI(A;CI;GR;;;SY)(A;OI;GX;;;OW)(A;OICIIO;GA;;;NS)",
  };
  for (const char* text : kept) EXPECT_EQ(RoundTrip(text), text) << text;
}

// Each input means the same as its output. For example, 0x10000000 is GENERIC_ALL and prints as
// GA, while 0x80000001 is GENERIC_READ plus a bit without a generic name and so stays a number.
TEST(Sddl, EquivalentFormsPrintCanonically) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"D:(A;CIOI;GXGR;;;S-1-5-11)", "D:(A;OICI;GRGX;;;AU)"},  // order of tokens and numeric SID
      {"D:(A;;0X10000000;;;S-1-5-32-544)", "D:(A;;GA;;;BA)"},  // hex generic bits print as names
      {"D:(A;;0x0;;;AN)", "D:(A;;0x0;;;AN)"},
      {"D:(A;;0x80000001;;;S-1-5-020)", "D:(A;;0x80000001;;;NS)"},  // mixed mask stays hex
  };
  for (const Case& c : cases) EXPECT_EQ(RoundTrip(c.in), c.out) << c.in;
}

TEST(Sddl, BadStringsGiveTheWindowsErrorNumbers) {
  struct Case {
    const char* text;
    DWORD revision;
    DWORD error;
  } cases[] = {
      {"D:(A;OICI;GA;;;BA)", 2, ERROR_UNKNOWN_REVISION},
      {"D:(A;OICI;GA;;;BA)", 0, ERROR_UNKNOWN_REVISION},
      {"", 1, ERROR_INVALID_PARAMETER},
      {"(A;OICI;GA;;;BA)", 1, ERROR_INVALID_PARAMETER},      // no "D:"
      {"D:(A;OICI;GA;;;BA", 1, ERROR_INVALID_PARAMETER},     // unclosed
      {"D:(X;OICI;GA;;;BA)", 1, ERROR_INVALID_PARAMETER},    // ACE type
      {"D:(A;OIXX;GA;;;BA)", 1, ERROR_INVALID_PARAMETER},    // flag
      {"D:(A;OICI;GZ;;;BA)", 1, ERROR_INVALID_PARAMETER},    // right
      {"D:(A;OICI;;;;BA)", 1, ERROR_INVALID_PARAMETER},      // no rights
      {"D:(A;OICI;0x;;;BA)", 1, ERROR_INVALID_PARAMETER},    // empty hex
      {"D:(A;OICI;0x123456789;;;BA)", 1, ERROR_INVALID_PARAMETER},
      {"D:(A;OICI;GA;;;BA)x", 1, ERROR_INVALID_PARAMETER},   // trailing text
      {"D:Q(A;OICI;GA;;;BA)", 1, ERROR_INVALID_PARAMETER},   // DACL flag
      {"D:(A;OICI;GA;x;;BA)", 1, ERROR_INVALID_PARAMETER},   // object GUIDs not supported
      {"D:(A;OICI;GA;;;BA;)", 1, ERROR_INVALID_PARAMETER},   // too many fields
      {"D:(A;OICI;GA;;;XX)", 1, ERROR_NONE_MAPPED},          // alias unknown here
      {"D:(A;OICI;GA;;;someone)", 1, ERROR_NONE_MAPPED},
      {"D:(A;OICI;GA;;;S-1-5-21-1-2-3-1001)", 1, ERROR_NONE_MAPPED},
      {"D:(A;OICI;GA;;;)", 1, ERROR_INVALID_SID},
      {"D:(A;OICI;GA;;;S-1-)", 1, ERROR_INVALID_SID},
      {"D:(A;OICI;GA;;;S-2-5-11)", 1, ERROR_INVALID_SID},
      {"D:(A;OICI;GA;;;S-1-5-x)", 1, ERROR_INVALID_SID},
  };
  for (const Case& c : cases) {
    // Starts as a non-null marker, so the last check in the loop proves that the failed call
    // itself set the output to null.
    void* sd = reinterpret_cast<void*>(1);
    // Clears the code left by the previous row, which could otherwise satisfy the comparison
    // below.
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptor(c.text, c.revision, &sd, nullptr))
        << c.text;
    EXPECT_EQ(GetLastError(), c.error) << c.text;
    EXPECT_EQ(sd, nullptr) << c.text;
  }
  SetLastError(0);
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptor(nullptr, 1, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Sddl, PrintingRejectsForeignOrDamagedDescriptors) {
  void* sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;;GA;;;BA)", 1, &sd, nullptr));
  char* text = nullptr;
  // Tried while the descriptor is still intact, so the revision alone can cause the error.
  EXPECT_FALSE(ConvertSecurityDescriptorToStringSecurityDescriptor(sd, 3, &text, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
  static_cast<unsigned char*>(sd)[16 + 2] = 0x7F;  // SID of the first ACE out of range
  EXPECT_FALSE(IsValidSecurityDescriptor(sd));
  EXPECT_FALSE(ConvertSecurityDescriptorToStringSecurityDescriptor(sd, 1, &text, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
  LocalFree(sd);
  // A zeroed block must be refused as a descriptor, and its length is then reported as 0.
  unsigned char junk[64] = {};
  EXPECT_FALSE(IsValidSecurityDescriptor(junk));
  EXPECT_EQ(GetSecurityDescriptorLength(junk), 0u);
}

}  // namespace
