// The interface files of the folder "Interface" of the product folder: the page head, the start
// page, the page templates and the static files under "/56058monitor.isa/".
#pragma once

#include <cstddef>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/request_object.h"
#include "platform/isapi/httpfilt.h"

constexpr char kInterfaceFolder[] = "Interface";
// A static file's name is refused from this length on.
constexpr size_t kInterfaceNameLimit = 53;
constexpr DWORD kFileSendBuffer = 131070;

// Reads up to count bytes of the interface file name into buffer; the bytes read, 0 when the
// file cannot be opened or read.
DWORD ReadInterfaceFile(const char* name, char* buffer, DWORD count);

// The subfolder that holds the files under "/56058monitor.isa/".
constexpr char kStaticFolder[] = "56058monitor.isa";

// Sends the interface file name (in folder, "" for the interface folder itself) as the whole
// answer (Content-Type text/html) and ends the request. A name with "$<>%;?!", a blank or "..",
// or of 53 characters or more, gets no answer at all. kFinished, or kError when the file could
// not be read midway.
HandlerResult ServeInterfaceFile(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, const char* folder,
                                 const char* name);

struct InterfaceRequest;
// Sends the answer built so far (its own HTTP head first), what appendData (when given) appends
// then (the page's data block, of any length), and the template file; ends the request. A
// missing template gets the "Wrong or expired request" answer instead, and appendData is not
// run.
HandlerResult ServeWithTemplate(InterfaceRequest* r, const char* name,
                                void (*appendData)(InterfaceRequest*) = nullptr);
