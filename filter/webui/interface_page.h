// The web interface's work area and the ways an answer reaches the client. Every interface
// request builds its answer in one work area taken from the proxy's per-request memory: a
// 128 KB answer buffer and scratch areas for the pages (data block, texts, lists, sort arrays).
#pragma once

#include <cstddef>

#include "filter/pipeline/request_object.h"
#include "platform/isapi/httpfilt.h"

constexpr DWORD kWorkAreaSize = 261120;
constexpr size_t kAnswerSize = 131072;
constexpr size_t kDataBlockSize = 20480;
constexpr size_t kTextAreaSize = 20480;
constexpr size_t kListAreaSize = 51100;
// The list pages send what they built once a row would take the answer past this.
constexpr size_t kChunkLimit = 130047;
constexpr size_t kHeaderFileLimit = 12000;
constexpr DWORD kSiteSortSize = 3072;
constexpr DWORD kUserSortSize = 512;

constexpr char kPageHttpHeader[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\nConnection: "
    "close\r\n\r\n";

// The work area, laid over the memory the proxy gives (zero-filled).
struct WorkArea {
  char answer[kAnswerSize];
  char data[kDataBlockSize];
  char text[kTextAreaSize];
  char list[kListAreaSize];
  DWORD siteKeys[kSiteSortSize];
  DWORD siteValues[kSiteSortSize];
  DWORD userKeys[kUserSortSize];
  DWORD userValues[kUserSortSize];
};
static_assert(sizeof(WorkArea) <= kWorkAreaSize);

// One interface request on its way.
struct InterfaceRequest {
  HTTP_FILTER_CONTEXT* pfc;
  RequestObject* obj;
  const char* url;
  DWORD addressLength;
  const char* path;      // url + addressLength
  char client[25];       // REMOTE_ADDR, trimmed
  WorkArea* work;
  size_t length;         // of the answer built so far
  bool failed;           // a write to the client failed
};

// True when text begins with word, ASCII letters compared without case.
bool BeginsNoCase(const char* text, const char* word);
// At most limit characters of text as they may stand in a page cell or attribute: "<" a blank,
// "&", '"', "'" and ">" as entities; cut to fit size (zero-terminated).
void ShownText(const char* text, size_t limit, char* out, size_t size);
// The header row of a list page's table: a filler cell of the given width, then the columns
// (a null-terminated array). The row is left open for a last cell.
void AppendTableHeader(InterfaceRequest* r, const char* filler, const char* const* columns);

// Appends to the answer, cut at its end.
void Append(InterfaceRequest* r, const char* text);
void AppendBytes(InterfaceRequest* r, const char* text, size_t length);
void AppendF(InterfaceRequest* r, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Text from a request (URL, host, user): every "<" becomes a blank, "&" and '"' are written as
// entities, so it shows as text.
void AppendShown(InterfaceRequest* r, const char* text, size_t limit = 0xFFFFFFFF);

// Writes bytes to the client (notifications off first); false when the client is gone.
bool WriteToClient(InterfaceRequest* r, const char* bytes, size_t length);
// Chunked sending: when length more bytes would take the answer past kChunkLimit, what is
// built goes out now and the answer starts empty. False when that write failed.
bool MakeRoom(InterfaceRequest* r, size_t length, const char* failureLog);

// The page head of the pages under "/56058monitor.isa": the HTTP header and "Hdr.htm". False
// (the answer is then the "memory is not initialized" page) when the table or the file is
// missing.
bool AppendPageHead(InterfaceRequest* r);
// The three sending forms.
void SendPage(InterfaceRequest* r);                       // answer + page end
void SendRedirect(InterfaceRequest* r, const char* path);  // 302 to the interface address + path
void SendAnswerAsIs(InterfaceRequest* r);                  // answer without the page end

// A request that changes state (settings, stop, reset, update and destination-set commands)
// must come from the interface's own pages: its Referer names an interface address. Otherwise
// the refusal is sent and false returned, so that no other site can change settings through an
// administrator's browser.
bool ChangeAllowed(InterfaceRequest* r);

// Title block, Refresh button (and "Reset data" when reset), explanation.
void AppendTitle(InterfaceRequest* r, const char* title, const char* explanation, bool reset);
// "Data collected from: ..." of the monitoring period.
void AppendPeriodLine(InterfaceRequest* r);
// CR LF and the start tag of the next data row; rs1 and rs2 alternate, a marked row is rs3.
void AppendRowStart(InterfaceRequest* r, int* row, bool marked = false);
