// Search, case and sort helpers that the whole plug-in shares.
#pragma once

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

// The value of the first header field named name at or after from in a header of length bytes
// (request or status line first): a whole field name at a line start, any case, optional blanks
// before the ":" and after it; *valueLength excludes the line end. Continuation lines are not
// fields. Null when there is none; *next (when given) is where to look for a further one.
const BYTE* FindHeaderField(const BYTE* header, DWORD length, const char* name,
                            DWORD* valueLength, const BYTE* from = nullptr,
                            const BYTE** next = nullptr);

// Upper-cases ASCII a-z in place; other bytes stay.
void UpperAscii(void* bytes, DWORD length);

// Fills obj->host from obj->url: the text after the first "/" and the character after it, up to
// the first "/", "\", "?", "%" or ":", lower-cased. A host longer than 128 characters is not
// stored (the field keeps its old text).
void ExtractHost(RequestObject* obj);

// Sorts keys[first..last] (inclusive) ascending, moving values[i] with keys[i].
void SortPairs(DWORD* keys, DWORD* values, int first, int last);
