// Real-type detection: the body's file type from its first bytes, whatever the server claims.
#pragma once

#include "filter/pipeline/request_object.h"

// Body bytes looked at for text: a byte among them that text does not hold makes the start binary.
constexpr DWORD kTextProbeBytes = 512;
// Body bytes a binary start is held for before it is let pass as a type that passes (no type, a
// picture): an ISO 9660 image is marked only at 0x8001, and an archive behind a picture further
// on than the first chunk.
constexpr DWORD kTypeWindowBytes = 0x8001 + 5;

// Sets obj->realType, obj->detectedMime and obj->binaryStart from the body held after the
// response header (obj->data from obj->responseHeaderLength to obj->held) and obj->decodedUrl.
// The EICAR test file also sets the content type. A body that starts as no type, markup, text
// or a picture is looked through for a tar, ISO 9660, zip, rar or 7z behind its start.
void DetectRealType(RequestObject* obj, DWORD tag);

// After DetectRealType: the start is binary, it found a type that may hide another, and fewer
// than kTypeWindowBytes body bytes are held: more should be held before the type is decided.
bool WantsTypeWindow(const RequestObject* obj);
