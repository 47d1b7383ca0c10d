// Requests for the built-in web interface: recognising its addresses, the access check, the
// access-denied page, and the hand-off to the interface's entry and to saved-file delivery.
#pragma once

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/request_object.h"
#include "platform/isapi/httpfilt.h"

// Start of the URLs that this proxy's array members use for their internal authentication
// queries (39 characters); such requests are not monitored.
constexpr char kArrayAuthPrefix[] = "http://array.vendrel.invalid/arrayauth?";
static_assert(sizeof kArrayAuthPrefix - 1 == 39);

// Answers the request with the web interface's block notice ("/56058monitor.isaSiteBlocked"
// under the interface address), as for a client that an access rule sent there.
void ServeBlockNotice(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, DWORD tag);

// Length of the interface address (g_plugin.downloadPage: the interface and the link-back
// address) that url begins with, letters compared without case, when the next character is "/";
// 0 when url is not an interface URL.
DWORD InterfaceAddressLength(const char* url);

// Whether the client (its address, and the user the proxy authenticated, "" for none) passes
// the interface's access rule beyond the open paths: in the access list by address or user, or
// any client while the list is empty and the proxy does not authenticate. The start page, open
// to every client, shows the last refusals (their URLs, users and addresses) only then.
bool InterfaceClientAllowed(HTTP_FILTER_CONTEXT* pfc, const char* address, const char* user);

// The web interface's entry: writes the whole answer for url to the client.
using ServeInterfaceProc = void (*)(HTTP_FILTER_CONTEXT* pfc, const char* url, RequestObject* obj,
                                    DWORD addressLength, DWORD tag);
// Delivery of a saved, scanned download; returns the handler's answer.
using ServeSavedFileProc = HandlerResult (*)(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj,
                                     DWORD addressLength, DWORD tag);
// Installs the entries (null: the built-in "not available" answer).
void SetInterfaceEntries(ServeInterfaceProc serveInterface, ServeSavedFileProc serveSavedFile);

// A GET for an interface URL while the client's request is collected. Returns kGoOn when it is
// not answered here (the request goes on to the network), else the handler's answer.
HandlerResult HandleEarlyInterfaceRequest(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj,
                                  DWORD addressLength, DWORD tag);
// An interface URL whose answer came back from the network (status not 407): either served or
// refused with the access-denied page. Returns the handler's answer.
HandlerResult HandleLateInterfaceRequest(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj,
                                 DWORD addressLength, DWORD tag);
