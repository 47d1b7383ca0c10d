// Reading the proxy's server variables into fixed fields.
#pragma once

#include "platform/base/wintypes.h"
#include "platform/isapi/httpfilt.h"

// Reads variable name into buf[size]. On failure buf holds "" and the last error and *needed
// (when given) tell why; *needed is the size the proxy asks for on ERROR_INSUFFICIENT_BUFFER.
BOOL ReadServerVariable(HTTP_FILTER_CONTEXT* pfc, const char* name, char* buf, DWORD size,
                        DWORD* needed = nullptr);

// Removes the given characters from both ends of a zero-terminated text, in place.
void TrimEnds(char* text, const char* chars);
