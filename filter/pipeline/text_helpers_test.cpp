/*
 * Checks the search, case, host and sort helpers against tables of literal cases and against
 * slower reference results. The search is tested twice: by hand-written rows with known positions,
 * and by thousands of random texts whose answer comes from a plain copy-and-compare search. Both
 * searches fold through the same table, so the random run checks the positions while the literal
 * rows pin down which bytes fold. The random tests use fixed seeds, so a failing input comes back
 * on the next run.
 */
#include "filter/pipeline/text_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filter/pipeline/request_object.h"

namespace {

// The search as first written: upper-cased private copies of exactly the given lengths, then a
// byte compare at every position. FindNoCase must give the same answers without the copies.
int CopyAndCompare(const std::string& hay, const std::string& needle) {
  // The early return keeps the refusals equal to FindNoCase's, as an empty needle would otherwise
  // match at position 0.
  if (hay.empty() || needle.empty() || needle.size() > hay.size()) return -1;
  std::string h(hay), n(needle);
  UpperAscii(h.data(), static_cast<DWORD>(h.size()));
  UpperAscii(n.data(), static_cast<DWORD>(n.size()));
  // The bound is written as a sum because the sizes are unsigned: i + n.size() cannot wrap here,
  // and the last start compared is h.size() - n.size().
  for (size_t i = 0; i + n.size() <= h.size(); ++i)
    if (memcmp(h.data() + i, n.data(), n.size()) == 0) return static_cast<int>(i);
  return -1;
}

// Passes data and size instead of C strings, so zero bytes inside a case still count. The tag only
// reaches the log line for an oversized haystack, which no caller of this helper builds.
int Find(const std::string& hay, const std::string& needle) {
  return FindNoCase(hay.data(), static_cast<DWORD>(hay.size()), needle.data(),
                    static_cast<DWORD>(needle.size()), 0xDAFA0000);
}

// The wanted numbers are 0-based: in the line feed row "GET / HTTP/1.1" fills 0 to 13 and "\r" is
// 14, so the match starts at 15. In "abcABCabc" the needle "CA" first fits at 2, across the change
// of case.
TEST(FindNoCase, Cases) {
  struct Case {
    const char* name;
    std::string hay, needle;
    int want;
  } cases[] = {
      {"lower method at start of upper line", "GET /a HTTP/1.1\r\n", "get ", 0},
      {"later position", "xxReferer: y", "\nreferer", -1},
      {"header after line feed", "GET / HTTP/1.1\r\nReferer: y", "\nreferer: ", 15},
      {"first of several", "abcABCabc", "CA", 2},
      {"needle equals haystack", "Host", "hOST", 0},
      {"needle longer", "abc", "abcd", -1},
      {"empty needle", "abc", "", -1},
      {"empty haystack", "", "a", -1},
      {"not found", "abcdef", "xyz", -1},
      // Only a-z fold: the neighbours of the letter ranges and bytes above 127 compare as they are.
      {"@ is not `", "`", "@", -1},
      {"[ is not {", "{", "[", -1},
      {"high bytes do not fold", "\xe4", "\xc4", -1},
      {"zero bytes inside the lengths count", std::string("a\0b", 3), std::string("\0B", 2), 1},
      {"match at the very end", "aaaaab", "AB", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(Find(c.hay, c.needle), c.want) << c.name;
}

TEST(FindNoCase, OnlyTheGivenLengthsCount) {
  const char text[] = "GETTING";
  // "Begins with": the haystack length is the needle's.
  EXPECT_EQ(FindNoCase(text, 3, "get", 3, 0), 0);
  // Starting one byte later gives "ETT", which shows that equal lengths test the one position
  // only.
  EXPECT_EQ(FindNoCase(text + 1, 3, "get", 3, 0), -1);
  // A match that would run past the haystack length is not one.
  EXPECT_EQ(FindNoCase(text, 5, "TIN", 3, 0), -1);
  // "TIN" takes up positions 3 to 5, so six bytes are the shortest haystack that holds it; with
  // five, the last start position is 2.
  EXPECT_EQ(FindNoCase(text, 6, "TIN", 3, 0), 3);
  EXPECT_EQ(FindNoCase(nullptr, 3, "a", 1, 0), -1);
  EXPECT_EQ(FindNoCase(text, 3, nullptr, 1, 0), -1);
}

// Brackets the limit from both sides. At one byte below it the search still runs and finds the "Z"
// in the very last byte; at the limit itself even "a", which stands at position 0, gives -1, so
// the refusal comes before any comparing.
TEST(FindNoCase, HaystackSizeLimit) {
  std::vector<char> big(kFindNoCaseLimit, 'a');
  big[kFindNoCaseLimit - 2] = 'Z';
  EXPECT_EQ(FindNoCase(big.data(), kFindNoCaseLimit - 1, "z", 1, 0),
            static_cast<int>(kFindNoCaseLimit - 2));
  EXPECT_EQ(FindNoCase(big.data(), kFindNoCaseLimit, "z", 1, 0), -1);
  EXPECT_EQ(FindNoCase(big.data(), kFindNoCaseLimit, "a", 1, 0), -1);
}

// Haystacks run from 0 to 39 bytes and needles from 1 to 4, so empty haystacks and needles longer
// than the haystack occur as well.
TEST(FindNoCase, AgreesWithCopyAndCompare) {
  // A small alphabet with both cases and the letters' neighbours gives many near matches.
  const char alphabet[] = "aAbB@[`{zZ\r\n \x80\xe1";
  std::mt19937 rng(7);
  auto text = [&](size_t n) {
    std::string s(n, ' ');
    // The minus one leaves out the literal's closing zero byte.
    for (char& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string hay = text(rng() % 40), needle = text(1 + rng() % 4);
    if (rng() % 3 == 0 && !hay.empty()) {  // plant a case-flipped copy of part of the haystack
      size_t at = rng() % hay.size();
      // substr clips at the end of the haystack, so a planted needle may be shorter than drawn but
      // is never empty.
      needle = hay.substr(at, 1 + rng() % 4);
      for (char& c : needle) c = static_cast<char>(islower(c) ? toupper(c) : tolower(c));
    }
    // ASSERT stops at the first disagreement and prints the two texts that caused it.
    ASSERT_EQ(Find(hay, needle), CopyAndCompare(hay, needle)) << hay << " / " << needle;
  }
}

// FindBytes takes the needle first, the reverse of FindNoCase, and counts from 1 so that 0 can
// mean "not found". In the "\r\n\r\n" row the match is at offset 5, hence 6.
TEST(FindBytes, IsByteExactAndOneBased) {
  struct Case {
    const char* name;
    std::string needle, hay;
    DWORD want;
  } cases[] = {
      {"found at start", "GET", "GET /", 1},
      {"found later", "\r\n\r\n", "GET /\r\n\r\nbody", 6},
      {"case matters", "GZIP", "accept: gzip", 0},
      {"empty needle", "", "abc", 0},
      {"needle longer", "abcd", "abc", 0},
      {"zero bytes", std::string("\0x", 2), std::string("a\0x", 3), 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindBytes(c.needle.data(), c.hay.data(), static_cast<DWORD>(c.needle.size()),
                        static_cast<DWORD>(c.hay.size())),
              c.want)
        << c.name;
}

TEST(UpperAscii, FoldsOnlyLowerLetters) {
  std::string s = "az AZ @[`{ \xe4\x7f";
  UpperAscii(s.data(), static_cast<DWORD>(s.size()) - 2);  // the last two stay untouched anyway
  EXPECT_EQ(s, "AZ AZ @[`{ \xe4\x7f");
  std::string t = "abc";
  // A length of 2 on three letters shows that the byte just past the length is not touched.
  UpperAscii(t.data(), 2);
  EXPECT_EQ(t, "ABc");
}

TEST(ExtractHost, Cases) {
  const std::string h128(128, 'h'), h129(129, 'h'), h200(200, 'h');
  struct Case {
    const char* name;
    std::string url;
    std::string want;  // "old" = the field kept its previous text
  } cases[] = {
      {"mixed case host with port", "http://WWW.Example.COM:8080/path", "www.example.com"},
      {"host then path", "http://h.test/x/y", "h.test"},
      {"query right after host", "http://a.test?b=c", "a.test"},
      {"escape right after host", "http://a.test%2f", "a.test"},
      {"backslash ends host", "http://a.test\\b", "a.test"},
      {"no slash: from the start", "tunnel.test:443", "tunnel.test"},
      {"slash at the very end", "x/", ""},
      {"128 characters are stored", "http://" + h128 + "/", h128},
      {"129 characters are not", "http://" + h129 + "/", "old"},
      {"200 characters are not", "http://" + h200 + ":80/", "old"},
  };
  for (const Case& c : cases) {
    RequestObject obj{};
    // The preset text tells "not stored" apart from "stored as empty": "x/" must overwrite it with
    // nothing, while a host of 129 characters must leave it.
    strcpy(obj.host, "old");
    // The zeroed object and the size less one keep the url terminated whatever the length of the
    // case.
    strncpy(obj.url, c.url.c_str(), sizeof obj.url - 1);
    ExtractHost(&obj);
    EXPECT_EQ(std::string(obj.host), c.want) << c.name;
  }
}

TEST(SortPairs, SortsRangesAndKeepsPairs) {
  std::mt19937 rng(3);
  // Sizes up to 16 go straight to the selection sort; 17 is the first that is partitioned, and
  // 5000 takes many rounds of partitioning.
  for (int n : {1, 2, 16, 17, 18, 100, 5000}) {
    for (DWORD spread : {3u, 1000000u}) {  // many equal keys, and nearly distinct ones
      std::vector<DWORD> keys(n), values(n);
      for (int i = 0; i < n; ++i) {
        keys[i] = rng() % spread;
        // Each value is its key's starting index, so original[values[i]] gives the key it belonged
        // to.
        values[i] = static_cast<DWORD>(i);
      }
      const std::vector<DWORD> original = keys;
      SortPairs(keys.data(), values.data(), 0, n - 1);
      ASSERT_TRUE(std::is_sorted(keys.begin(), keys.end())) << n;
      // Equal keys may end up in any order, as the sort is not stable. The test therefore asks
      // only that no value is lost or doubled and that each still sits beside its own key.
      std::vector<DWORD> seen = values;
      std::sort(seen.begin(), seen.end());
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(seen[i], static_cast<DWORD>(i)) << "values are a permutation";
        ASSERT_EQ(keys[i], original[values[i]]) << "each value moved with its key";
      }
    }
  }
}

TEST(SortPairs, LeavesOutsideTheRangeAlone) {
  std::vector<DWORD> keys = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  std::vector<DWORD> values = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Both ends are inclusive: positions 2 to 6 hold 7 6 5 4 3 and come out reversed, and their
  // values turn from 2 3 4 5 6 into 6 5 4 3 2 with them.
  SortPairs(keys.data(), values.data(), 2, 6);
  EXPECT_EQ(keys, (std::vector<DWORD>{9, 8, 3, 4, 5, 6, 7, 2, 1, 0}));
  EXPECT_EQ(values, (std::vector<DWORD>{0, 1, 6, 5, 4, 3, 2, 7, 8, 9}));
  SortPairs(keys.data(), values.data(), 5, 5);  // one element, and an empty range
  SortPairs(keys.data(), values.data(), 6, 5);
  EXPECT_EQ(keys[5], 6u);
}

}  // namespace
