// The response side's header work: collecting and parsing the response header of each server
// answer, and the type check that runs once enough body is held. Both run on every server chunk
// after the chunk was appended to the object's data buffer.
#pragma once

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/request_object.h"
#include "platform/isapi/httpfilt.h"

// Most bytes held back while a response header is open or a body is typed; reaching it skips.
constexpr DWORD kPostponeCap = 327675;
// Held bytes added to the postpone size per chunk while the header is open.
constexpr DWORD kHeaderPostponeStep = 8096;
// Body bytes the type check wants before it looks.
constexpr DWORD kTypeCheckBodyBytes = 100;

// While obj->responseHeaderLength is 0: finds the header's end in the held bytes, then reads the
// status, file name, content type, length and no-transform into obj and writes the record's
// status text; hands interface URLs to the late interface check. Returns kGoOn, otherwise the
// answer of the server data handler: the late interface request was answered, the chunk in raw
// is dropped (length 0) and the request released.
HandlerResult CollectResponseHeader(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw,
                            RequestObject* obj, DWORD tag);

// Until obj->typeChecked: with at least 100 body bytes held, types the body (DetectRealType)
// and, with traffic scanning on, chooses its action (ChooseAction). Returns kGoOn, or what
// BlockRequest returns when the action blocks.
HandlerResult CheckResponseType(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, RequestObject* obj,
                        DWORD tag);

// Status code of a response header of length bytes (the status line is its first line): the
// number at the tenth byte, or for 0 and 600 and over the first of the known codes found in the
// status line, else 0.
WORD ParseStatusCode(const BYTE* header, DWORD length);

// True for the statuses whose responses have no body by HTTP's rules (1xx, 204, 304): the only
// ones that pass untyped. Every other status is typed and decided like a 200.
bool StatusHasNoBody(WORD status);
