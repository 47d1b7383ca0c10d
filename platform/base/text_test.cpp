#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The appends stand in for snprintf in record texts and file names: the same text, cut at the
// same place, for every width from none left to plenty.
TEST(AppendText, CutsAsSnprintfDoes) {
  struct Case {
    const char* first;
    unsigned long long number;
    unsigned digits;
    const char* last;
  };
  const Case cases[] = {
      {"Http code:", 404, 1, ""},
      {"", 0, 1, ".txt"},
      {"/srv/Proc/", 18446744073709551615ull, 1, "T"},
      {"T", 7, 2, "09"},
      {"", 123, 2, ""},
  };
  for (const Case& c : cases) {
    char expected[64];
    const std::string format = "%s%0" + std::to_string(c.digits) + "llu%s";
    const int full = snprintf(expected, sizeof expected, format.c_str(), c.first, c.number, c.last);
    for (size_t width = 1; width <= static_cast<size_t>(full) + 2; ++width) {
      char want[64];
      snprintf(want, width, format.c_str(), c.first, c.number, c.last);
      char got[64];
      size_t length = 0;
      got[0] = '\0';
      bool whole = AppendText(got, width, &length, c.first);
      whole = AppendDecimal(got, width, &length, c.number, c.digits) && whole;
      whole = AppendText(got, width, &length, c.last) && whole;
      EXPECT_STREQ(got, want) << expected << " in " << width;
      EXPECT_EQ(length, strlen(want));
      EXPECT_EQ(whole, static_cast<size_t>(full) < width) << expected << " in " << width;
    }
  }
}

}  // namespace
