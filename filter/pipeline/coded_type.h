// The type check of a body the origin sent in content codings: its real type is the type of what
// a client unpacks, so the detection reads the decoded start of the body held in memory.
#pragma once

#include "filter/pipeline/request_object.h"

enum class CodedTypeResult {
  kTyped,     // obj->realType and obj->detectedMime are set (from the decoded start, or as sent)
  kNeedMore,  // the held start decodes to too little yet: hold more of the body first
  kBomb,      // the start alone decodes past the decoders' limits: the body must be refused
};
const char* CodedTypeResultText(CodedTypeResult result);

// Decoded bytes the detection is given at most (enough for a type marked as far in as ISO 9660's).
constexpr DWORD kDecodedTypeBytes = 64 * 1024;

// DetectRealType for obj, through its content codings when it has any that can be decoded.
// complete: the whole body is held (nothing more will come to decode). A coding that turns out
// not to decode, or a body whose start is no longer in memory, is typed as sent.
CodedTypeResult DetectBodyType(RequestObject* obj, DWORD tag, bool complete);
