// Search, case and sort helpers that the whole plug-in shares.
#pragma once

#include "filter/pipeline/header_fields.h"
#include "platform/base/wintypes.h"

struct RequestObject;

// Haystack lengths from this value on are refused as misuse.
constexpr DWORD kFindNoCaseLimit = 0xFFFF1;

// 0-based position of the first occurrence of needle in haystack, ASCII letters compared without
// case, or -1. Exactly the given lengths are compared (bytes past them never count, zero bytes
// inside them do), so FindNoCase(text, len(word), word, len(word), tag) == 0 tests "begins with".
// -1 for a missing pointer, a zero length, a needle longer than the haystack, and (logged with
// tag) a haystack of kFindNoCaseLimit bytes or more. Never allocates.
int FindNoCase(const void* haystack, DWORD haystackLen, const void* needle, DWORD needleLen,
               DWORD tag);

// 1-based position of the first byte-exact occurrence of needle, or 0 (also for an empty needle
// or one longer than the haystack).
DWORD FindBytes(const void* needle, const void* haystack, DWORD needleLen, DWORD haystackLen);


// Upper-cases ASCII a-z in place; other bytes stay.
void UpperAscii(void* bytes, DWORD length);

// Fills obj->host from obj->url: the text after the first "/" and the character after it, up to
// the first "/", "\", "?", "%" or ":", lower-cased. A host longer than 128 characters is not
// stored (the field keeps its old text).
void ExtractHost(RequestObject* obj);

// Sorts keys[first..last] (inclusive) ascending, moving values[i] with keys[i].
void SortPairs(DWORD* keys, DWORD* values, int first, int last);
