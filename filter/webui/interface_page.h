// The web interface's work area and the ways an answer reaches the client. Every interface
// request builds its answer in one work area taken from the proxy's per-request memory: a
// 128 KB answer buffer and scratch areas for the pages (data block, texts, lists, sort arrays).
#pragma once

#include <cstddef>
#include <string>

#include "common/markup_escape.h"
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
  char nonce[33];        // of the answer's inline scripts; empty until the header is written
};

// True when text begins with word, ASCII letters compared without case.
bool BeginsNoCase(const char* text, const char* word);
// Outside text (URL, host, user name, status or rating text) as it stands in a cell or a quoted
// attribute: at most limit bytes of text (up to its first NUL) through the escaping module's
// attribute rules, which hold between tags too; cut to fit size between whole references
// (zero-terminated). ShownSize(n) is the room that a field of n bytes can need.
void ShownText(const char* text, size_t limit, char* out, size_t size);
constexpr size_t ShownSize(size_t n) { return n * 8 + 1; }
// The header row of a list page's table: a filler cell of the given width, then the columns
// (a null-terminated array). The row is left open for a last cell.
void AppendTableHeader(InterfaceRequest* r, const char* filler, const char* const* columns);

// Appends to the answer, cut at its end.
void Append(InterfaceRequest* r, const char* text);
void AppendBytes(InterfaceRequest* r, const char* text, size_t length);
void AppendF(InterfaceRequest* r, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends outside text as ShownText writes it (or by another context's rules), cut at the
// answer's end between whole references.
void AppendShown(InterfaceRequest* r, const char* text, size_t limit = 0xFFFFFFFF,
                 Markup context = Markup::kHtmlAttribute);
// The start tag of an inline script of a page, with the answer's nonce: the policy of the
// interface's pages lets no other inline script run, and no inline event handler at all.
void AppendScriptStart(InterfaceRequest* r);
// An HTTP header text (ending in its empty line) with the Content-Security-Policy of the
// interface's pages added as its last line; the nonce is made here, once per answer. Every page
// allows scripts from the interface's own files and its nonce, and forbids inline event
// handlers, plugins, <base> and framing by other sites. The destination-set form, which is the
// administrator's script's HTML by design, may carry the script's inline handlers.
enum class PagePolicy { kOwnScripts, kScriptOutput };
// The policy's text, with the script sources beside 'self' (" 'nonce-...'", or "" for the
// interface's files, which run no inline script).
std::string PolicyText(const char* scriptSources);
void AppendHttpHeader(InterfaceRequest* r, const char* header,
                      PagePolicy policy = PagePolicy::kOwnScripts);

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
// A counter as the pages show it. The stores' and the connection table's counters stop at their
// limit (the largest value of their width) instead of wrapping: a counter there is shown as "more
// than <limit - 1>", any other value as it is (never as a signed number).
constexpr size_t kCountTextSize = 32;
const char* CountText(ULONGLONG value, ULONGLONG limit, char (&out)[kCountTextSize]);
// CR LF and the start tag of the next data row; rs1 and rs2 alternate, a marked row is rs3.
void AppendRowStart(InterfaceRequest* r, int* row, bool marked = false);
