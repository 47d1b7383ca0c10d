// Delivery of a saved, scanned download: the link that the status window offered names the file
// below the scanning folder, the MIME type to serve and the suggested file name.
#pragma once

#include <string>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/request_object.h"
#include "platform/isapi/httpfilt.h"

// Buffer taken from the proxy when the object has none.
constexpr DWORD kSavedFileBuffer = 131070;

// Answers obj->url (an interface URL holding ".txt.binXMysM") with the file, or with the
// "Wrong or expired request." page; releases the request. kFinished, or kError when the file
// could not be read midway.
HandlerResult ServeSavedFile(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, DWORD addressLength,
                             DWORD tag);

// The parts of a saved-file URL: the name asked for below the scanning folder (made harmless:
// "/" separators, the first dot of every ".." and every "%" and "<" turned into "!"), the MIME
// type to serve and the suggested file name (empty when none). False when the URL names no
// saved file after the interface address or the name is too long.
struct SavedFileRequest {
  std::string askedName;
  std::string mimeType;
  std::string fileName;
};
bool ParseSavedFileUrl(const char* url, DWORD addressLength, SavedFileRequest* out);
