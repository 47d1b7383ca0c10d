/*
 * Finds fields in a raw HTTP header block and reads lengths and tokens from their values, without
 * copying or changing the block. NextHeaderField walks the lines and leaves a cursor behind the
 * field it found; the other lookups are built on it, so they share its rules on case, blanks and
 * the end of the block. Results are offsets or pointers into the caller's bytes and hold only as
 * long as those do. Reading is bounded by the given length, so the block needs no terminating
 * zero.
 */
#include "filter/pipeline/header_fields.h"

#include <cstring>

namespace {

bool Blank(BYTE c) { return c == ' ' || c == '\t'; }

// Folds ASCII letters only, whatever the locale; other bytes compare as they are.
BYTE Lower(BYTE c) { return c >= 'A' && c <= 'Z' ? static_cast<BYTE>(c + 32) : c; }

// End of the line that starts at from: the offset of its LF, or length.
DWORD LineEnd(const BYTE* block, DWORD length, DWORD from) {
  const void* lf = memchr(block + from, '\n', length - from);
  return lf != nullptr ? static_cast<DWORD>(static_cast<const BYTE*>(lf) - block) : length;
}

// The line [from, end) as a field named name (end excludes the CR).
bool MatchLine(const BYTE* block, DWORD from, DWORD end, const char* name, DWORD n,
               HeaderField* field) {
  // The line needs room for the name and its colon: "Host" takes at least 5 bytes.
  if (end - from < n + 1) return false;
  for (DWORD i = 0; i < n; ++i)
    if (Lower(block[from + i]) != Lower(static_cast<BYTE>(name[i]))) return false;
  DWORD at = from + n;
  while (at < end && Blank(block[at])) ++at;
  // Also turns away longer names that merely start with this one, such as "Content-Length-X" for
  // "Content-Length".
  if (at >= end || block[at] != ':') return false;
  ++at;
  while (at < end && Blank(block[at])) ++at;
  DWORD valueEnd = end;
  while (valueEnd > at && Blank(block[valueEnd - 1])) --valueEnd;
  *field = {from, end - from, at, valueEnd - at};
  return true;
}

}  // namespace

// Start with a cursor of 0 and pass it back unchanged to get repeated fields one by one. After a
// miss it stands at length, so further calls find nothing.
bool NextHeaderField(const BYTE* block, DWORD length, const char* name, DWORD* cursor,
                     HeaderField* field) {
  if (block == nullptr || name == nullptr) return false;
  DWORD from = *cursor;
  if (from == 0) from = LineEnd(block, length, 0) + 1;  // past the start line
  const DWORD n = static_cast<DWORD>(strlen(name));
  // A line whose first byte differs from the name's is passed over without a closer look.
  const int first = n != 0 ? Lower(static_cast<BYTE>(name[0])) : -1;
  while (from < length) {
    const DWORD lf = LineEnd(block, length, from);
    DWORD end = lf;
    if (end > from && block[end - 1] == '\r') --end;
    // Stopping here keeps body bytes behind the header from being taken for fields.
    if (end == from) break;  // the empty line ends the block
    const DWORD next = lf < length ? lf + 1 : length;
    // A line that starts with a blank continues the one before it and is no field of its own; its
    // text is not joined to the earlier value.
    if (!Blank(block[from]) && (first < 0 || Lower(block[from]) == first) &&
        MatchLine(block, from, end, name, n, field)) {
      *cursor = next;
      return true;
    }
    from = next;
  }
  *cursor = length;
  return false;
}

bool FindHeaderField(const BYTE* block, DWORD length, const char* name, HeaderField* field) {
  DWORD cursor = 0;
  return NextHeaderField(block, length, name, &cursor, field);
}

// To go on after a hit, pass the pointer received in next as from. On a miss, valueLength and next
// are left untouched.
const BYTE* FindHeaderField(const BYTE* header, DWORD length, const char* name,
                            DWORD* valueLength, const BYTE* from, const BYTE** next) {
  DWORD cursor = from != nullptr ? static_cast<DWORD>(from - header) : 0;
  HeaderField f;
  if (header == nullptr || !NextHeaderField(header, length, name, &cursor, &f)) return nullptr;
  *valueLength = f.valueLength;
  if (next != nullptr) *next = header + cursor;
  return header + f.value;
}

// Repeated lengths are accepted only when they all agree: "10, 10" gives 10, "10, 11" gives
// kConflict. value is written only with kLength.
LengthFields ReadContentLength(const BYTE* block, DWORD length, ULONGLONG* value) {
  bool seen = false;
  unsigned long long first = 0;
  DWORD cursor = 0;
  HeaderField f;
  while (NextHeaderField(block, length, "Content-Length", &cursor, &f)) {
    // One field may hold a list ("10, 10"); every element is one value.
    DWORD at = f.value;
    const DWORD end = f.value + f.valueLength;
    for (;;) {
      while (at < end && Blank(block[at])) ++at;
      unsigned long long number = 0;
      DWORD digits = 0;
      constexpr unsigned long long kMost = ~0ull;
      for (; at < end && block[at] >= '0' && block[at] <= '9'; ++at, ++digits) {
        const unsigned digit = static_cast<unsigned>(block[at] - '0');
        // Sticks at the largest value instead of wrapping: 18446744073709551616 would otherwise
        // become 0 and pass for an empty body.
        number = number > (kMost - digit) / 10 ? kMost : number * 10 + digit;
      }
      while (at < end && Blank(block[at])) ++at;
      // Catches an empty field, a sign or a letter, and the missing element after the comma in
      // "10,".
      if (digits == 0) return LengthFields::kConflict;
      if (seen && number != first) return LengthFields::kConflict;
      seen = true;
      first = number;
      if (at == end) break;
      // Anything but a comma after a number, as in "10 20" or "10x", spoils the whole field.
      if (block[at] != ',') return LengthFields::kConflict;
      ++at;
    }
  }
  if (!seen) return LengthFields::kNone;
  *value = first;
  return LengthFields::kLength;
}

// Compares whole list elements without regard to case, in every field of that name: "gzip,
// Chunked;x=1" holds "chunked".
bool FieldHasToken(const BYTE* block, DWORD length, const char* name, const char* token) {
  const DWORD n = static_cast<DWORD>(strlen(token));
  DWORD cursor = 0;
  HeaderField f;
  while (NextHeaderField(block, length, name, &cursor, &f)) {
    DWORD at = f.value;
    const DWORD end = f.value + f.valueLength;
    while (at < end) {
      while (at < end && (Blank(block[at]) || block[at] == ',')) ++at;
      DWORD elementEnd = at;
      while (elementEnd < end && block[elementEnd] != ',') ++elementEnd;
      DWORD last = elementEnd;
      while (last > at && Blank(block[last - 1])) --last;
      // "no-transform" and also a token followed by parameters ("chunked;x=1") count.
      DWORD word = at;
      while (word < last && block[word] != ';' && block[word] != '=' && !Blank(block[word])) ++word;
      // Equal lengths are required first, so "chunk" does not match "chunked" and the loop stays
      // inside the element.
      if (word - at == n) {
        DWORD i = 0;
        while (i < n && Lower(block[at + i]) == Lower(static_cast<BYTE>(token[i]))) ++i;
        if (i == n) return true;
      }
      at = elementEnd;
    }
  }
  return false;
}
