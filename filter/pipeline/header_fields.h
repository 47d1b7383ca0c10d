// Header fields read by HTTP's grammar. A header block is a start line and field lines, each
// ending in LF (optionally after CR), up to an empty line. A field is a line that begins with
// its name, in any case, followed by optional blanks and ":"; its value runs to the line's end,
// blanks (SP, HT) trimmed from both ends. A name inside another name, a value or a continuation
// line (one beginning with a blank) never counts. Every field the pipeline reads is read here.
#pragma once

#include "platform/base/wintypes.h"

struct HeaderField {
  DWORD line;         // offset of the line's first byte (the name's)
  DWORD lineLength;   // up to, not including, its CR LF or LF
  DWORD value;        // offset of the value's first byte
  DWORD valueLength;  // 0 for an empty value
};

// The next field named name from *cursor on (0: the block's start, whose first line is the start
// line); *cursor moves past it for the next call. False when there is none.
bool NextHeaderField(const BYTE* block, DWORD length, const char* name, DWORD* cursor,
                     HeaderField* field);
// The first field named name.
bool FindHeaderField(const BYTE* block, DWORD length, const char* name, HeaderField* field);

// The same as a pointer to the value (null when there is none), its length in *valueLength; the
// search starts at from (null: the block's start) and *next, when given, is where to look for a
// further one.
const BYTE* FindHeaderField(const BYTE* header, DWORD length, const char* name,
                            DWORD* valueLength, const BYTE* from = nullptr,
                            const BYTE** next = nullptr);

// The value of a Content-Length field list: every field (and every element of a comma list in
// one) must be the same decimal number. kLengthNone: no field; kLengthConflict: values that
// differ or are not plain decimal numbers. A value past 64 bits reads as the largest one (the
// body then ends only when the stream does).
enum class LengthFields { kNone, kLength, kConflict };
LengthFields ReadContentLength(const BYTE* block, DWORD length, ULONGLONG* value);

// True when a field named name holds token as one element of its comma list (any case).
bool FieldHasToken(const BYTE* block, DWORD length, const char* name, const char* token);
