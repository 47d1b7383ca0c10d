// The web interface's entry: the path tables that choose a page or command for an interface URL
// that the pipeline let through its access check.
#pragma once

#include "filter/pipeline/request_object.h"
#include "platform/isapi/httpfilt.h"

// Writes the whole answer for url (the interface address, addressLength characters, then the
// path) to the client. The caller ends the request; file answers end it themselves.
void ServeInterface(HTTP_FILTER_CONTEXT* pfc, const char* url, RequestObject* obj,
                    DWORD addressLength, DWORD tag);

// True when path must not reach any page or file: a ".." segment in any encoding (percent
// escapes, repeated or not, overlong UTF-8 forms of "." and "/"), a NUL, or a backslash before
// the query.
bool InterfacePathRefused(const char* path);
