// The three notification handlers that HttpFilterProc calls, and the request release that ends
// every request. Each handler answers with an SF_STATUS_REQ_* value.
#pragma once

#include "filter/pipeline/request_object.h"
#include "platform/isapi/httpfilt.h"

// Tags handed to the handlers; call sites add small offsets for the log.
constexpr DWORD kTagClientData = 0xDAFA0000;
constexpr DWORD kTagServerData = 0xDAFAD000;
constexpr DWORD kTagEndOfRequest = 0xDAFAA000;

// Reasons given to ReleaseRequest (they only reach the debug log).
constexpr DWORD kReleaseStopOrFailure = 0xDAFA203D;
constexpr DWORD kReleasePassedOn = 0xDAFA101D;
constexpr DWORD kReleaseEarlyInterface = 0xDAFA1D1D;
constexpr DWORD kReleaseBlocked = 0xDAFA110D;
constexpr DWORD kReleaseNoBuffer = 0xDAFA200D;
constexpr DWORD kReleaseDelivered = 0xDAFA600D;
constexpr DWORD kReleaseNothingLeft = 0xDAFA500D;
constexpr DWORD kReleaseStatusWindow = 0xDAFA100D;

// READ_RAW_DATA: bytes from the client.
DWORD ClientDataHandler(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, DWORD tag);
// SEND_RAW_DATA: bytes on their way to the client.
DWORD ServerDataHandler(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, DWORD tag);
// END_OF_REQUEST.
DWORD EndOfRequestHandler(HTTP_FILTER_CONTEXT* pfc, DWORD tag);

// Sets a freshly acquired object up for the response: record, URL, source type, address, user,
// content type. Returns 0 to go on, otherwise the status the server data handler returns.
DWORD SetUpResponse(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, DWORD tag);

// Ends the request: its record gets its end time and final status text and is freed, the temp
// file is closed, the object becomes Idle for the next request on the connection.
void ReleaseRequest(RequestObject* obj, HTTP_FILTER_CONTEXT* pfc, DWORD tag);
