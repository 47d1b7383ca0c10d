// The download status window: in place of a download whose action is 2 the client gets an HTML
// page built from the template DownloadingPage.html, kept up to date once a second with script
// calls while the file is fetched into the temp file, and ended with the scan verdict and, for a
// clean file, a link under the interface address through which the client collects it
// (ServeSavedFile, saved_file.h).
#pragma once

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/request_object.h"
#include "platform/isapi/httpfilt.h"

// Largest first answer (status header and template together stay below it).
constexpr DWORD kStatusFirstAnswerLimit = 18430;
// Renaming the scanned file: retries and their spacing in milliseconds.
constexpr int kRenameRetries = 120;
constexpr DWORD kRenameRetryWait = 100;

// Every chunk of a status window download (raw: the chunk, whose length is set to 0, so no
// byte of the server's response reaches the client) and its end at END_OF_REQUEST (raw null).
// The body must be held and spooled by the caller. kNextNotification while the download goes
// on, kFinished once the page is complete and the request released.
HandlerResult RunStatusWindow(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj,
                              HTTP_FILTER_RAW_DATA* raw, DWORD tag);

// A status window download whose page went out, stopped by the administrator: the page ends
// as a failed download with the stop's text, so that the user's window stops waiting, and the
// request is released (the temp file goes as for any refused download). kFinished.
HandlerResult EndStoppedWindow(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj);

// True when a request header of length bytes (request line first) has an Accept field that
// names text/html with a weight above 0: only a client that shows pages gets the status window.
bool AcceptsHtml(const BYTE* header, DWORD length);

// The downloaded-size text of the progress lines: "%u Bytes" below 1 KB, "%.0f KB", "%.3f MB"
// from 1 MB on (sizeText: "%.1f KB" for the content length).
void DownloadedText(ULONGLONG bytes, bool sizeText, char (&out)[64]);
// The progress text of an update: downloaded bytes, content length (0 unknown), seconds since
// the download began.
void ProgressText(ULONGLONG downloaded, ULONGLONG contentLength, long long elapsedSeconds,
                  char (&out)[512]);
