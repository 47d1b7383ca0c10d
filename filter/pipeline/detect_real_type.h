// Real-type detection: the body's file type from its first bytes, whatever the server claims.
#pragma once

#include "filter/pipeline/request_object.h"

// Sets obj->realType and obj->detectedMime from the body held after the response header
// (obj->data from obj->responseHeaderLength to obj->held) and obj->decodedUrl. The EICAR test
// file also sets the content type.
void DetectRealType(RequestObject* obj, DWORD tag);
