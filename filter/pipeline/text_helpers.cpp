#include "filter/pipeline/text_helpers.h"

#include <cstring>

#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/request_object.h"

namespace {

// ASCII a-z to A-Z, every other byte as it is.
struct UpperTable {
  BYTE map[256];
  constexpr UpperTable() : map() {
    for (int c = 0; c < 256; ++c) map[c] = static_cast<BYTE>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
};
constexpr UpperTable kUpper;

inline BYTE Up(BYTE c) { return kUpper.map[c]; }

bool EqualNoCase(const BYTE* a, const BYTE* b, DWORD n) {
  for (DWORD i = 0; i < n; ++i)
    if (Up(a[i]) != Up(b[i])) return false;
  return true;
}

}  // namespace

int FindNoCase(const void* haystack, DWORD haystackLen, const void* needle, DWORD needleLen,
               DWORD tag) {
  if (haystack == nullptr || needle == nullptr || haystackLen == 0 || needleLen == 0 ||
      needleLen > haystackLen)
    return -1;
  if (haystackLen >= kFindNoCaseLimit) {
    PLOG("\r\nSEARCH MISUSING EXCEPTION!!! track:%x subkey len.:%u key len.:%u!!!\r\n", tag,
         needleLen, haystackLen);
    return -1;
  }
  const BYTE* h = static_cast<const BYTE*>(haystack);
  const BYTE* n = static_cast<const BYTE*>(needle);
  // A "begins with" test (the needle as long as the haystack) has one position to compare.
  if (needleLen == haystackLen) return EqualNoCase(h, n, needleLen) ? 0 : -1;
  const BYTE first = Up(n[0]);
  const BYTE firstLower = (first >= 'A' && first <= 'Z') ? static_cast<BYTE>(first + 32) : first;
  // Candidates for the first byte are found with memchr (both cases for a letter), the rest of
  // the needle is compared in place: the same result as comparing upper-cased copies.
  const BYTE* end = h + (haystackLen - needleLen) + 1;  // one past the last start position
  auto next = [end](const BYTE* from, BYTE c) {
    return from < end ? static_cast<const BYTE*>(memchr(from, c, end - from)) : nullptr;
  };
  const bool letter = firstLower != first;
  const BYTE* up = next(h, first);
  const BYTE* low = letter ? next(h, firstLower) : nullptr;
  while (up != nullptr || low != nullptr) {
    const BYTE* at = (up == nullptr || (low != nullptr && low < up)) ? low : up;
    if (EqualNoCase(at + 1, n + 1, needleLen - 1)) return static_cast<int>(at - h);
    if (at == up) up = next(at + 1, first);
    if (at == low) low = next(at + 1, firstLower);
  }
  return -1;
}

DWORD FindBytes(const void* needle, const void* haystack, DWORD needleLen, DWORD haystackLen) {
  if (needle == nullptr || haystack == nullptr || needleLen == 0 || needleLen > haystackLen)
    return 0;
  const void* at = memmem(haystack, haystackLen, needle, needleLen);
  if (at == nullptr) return 0;
  return static_cast<DWORD>(static_cast<const BYTE*>(at) - static_cast<const BYTE*>(haystack)) + 1;
}

void UpperAscii(void* bytes, DWORD length) {
  BYTE* b = static_cast<BYTE*>(bytes);
  if (b == nullptr) return;
  for (DWORD i = 0; i < length; ++i) b[i] = Up(b[i]);
}

void ExtractHost(RequestObject* obj) {
  if (obj == nullptr) return;
  const char* url = obj->url;
  size_t len = strnlen(url, sizeof obj->url);
  size_t start = 0;
  if (const char* slash = static_cast<const char*>(memchr(url, '/', len))) {
    start = static_cast<size_t>(slash - url) + 2;
    if (start > len) start = len;  // a "/" at the very end leaves nothing to take
  }
  size_t stop = start;
  auto ends = [](char c) { return c == '/' || c == '\\' || c == '?' || c == '%' || c == ':'; };
  while (stop < len && !ends(url[stop])) ++stop;
  size_t n = stop - start;
  if (n >= sizeof obj->host) return;  // longer than 128: not stored
  for (size_t i = 0; i < n; ++i) {
    char c = url[start + i];
    obj->host[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  obj->host[n] = '\0';
}

namespace {

constexpr int kSelectionSortMax = 16;

inline void SwapPair(DWORD* keys, DWORD* values, int i, int j) {
  DWORD k = keys[i];
  keys[i] = keys[j];
  keys[j] = k;
  DWORD v = values[i];
  values[i] = values[j];
  values[j] = v;
}

void SelectionSort(DWORD* keys, DWORD* values, int first, int last) {
  for (int i = first; i < last; ++i) {
    int min = i;
    for (int j = i + 1; j <= last; ++j)
      if (keys[j] < keys[min]) min = j;
    if (min != i) SwapPair(keys, values, i, min);
  }
}

}  // namespace

void SortPairs(DWORD* keys, DWORD* values, int first, int last) {
  if (keys == nullptr || values == nullptr) return;
  // Partition while the range holds more than 16 elements; recurse into the smaller side and
  // loop on the larger, so the depth stays logarithmic.
  while (last - first + 1 > kSelectionSortMax) {
    int mid = first + (last - first) / 2;
    // Median of three as pivot.
    if (keys[mid] < keys[first]) SwapPair(keys, values, mid, first);
    if (keys[last] < keys[first]) SwapPair(keys, values, last, first);
    if (keys[last] < keys[mid]) SwapPair(keys, values, last, mid);
    DWORD pivot = keys[mid];
    int i = first, j = last;
    while (i <= j) {
      while (keys[i] < pivot) ++i;
      while (keys[j] > pivot) --j;
      if (i <= j) {
        SwapPair(keys, values, i, j);
        ++i;
        --j;
      }
    }
    if (j - first < last - i) {
      SortPairs(keys, values, first, j);
      first = i;
    } else {
      SortPairs(keys, values, i, last);
      last = j;
    }
  }
  if (first < last) SelectionSort(keys, values, first, last);
}
