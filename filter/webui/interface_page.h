// The web interface's work area and the ways an answer reaches the client. Every interface
// request builds its answer in one work area taken from the proxy's per-request memory: the
// 128 KB buffer of the answer's writer (page_writer.h), which goes to the client whenever it
// fills, and scratch areas for the pages (data block, texts, lists, sort arrays).
#pragma once

#include <cstddef>
#include <string>

#include "common/markup_escape.h"
#include "filter/pipeline/client_answer.h"
#include "filter/pipeline/request_object.h"
#include "filter/webui/page_writer.h"
#include "platform/isapi/httpfilt.h"

constexpr DWORD kWorkAreaSize = 261120;
constexpr size_t kAnswerSize = 131072;
constexpr size_t kDataBlockSize = 20480;
constexpr size_t kTextAreaSize = 20480;
constexpr size_t kListAreaSize = 51100;
// The most one write to the client carries: the writer sends what it gathered when it would
// pass this.
constexpr size_t kChunkLimit = 130047;
static_assert(kChunkLimit < kAnswerSize);
constexpr size_t kHeaderFileLimit = 12000;  // read into the text area
static_assert(kHeaderFileLimit <= kTextAreaSize);
constexpr DWORD kSiteSortSize = 3072;
constexpr DWORD kUserSortSize = 512;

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
  PageWriter out;        // the answer, over work->answer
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
// A cell of outside text that can be long (a URL, a user name): at most shown bytes of it, cut
// before a character's start and followed by "...", with the whole text in the cell's title,
// both escaped; the class names the column's style (Hdr.htm: "url" wraps anywhere, "who" keeps
// its line). A list keeps readable columns however long one request's URL was.
std::string LongTextCell(const char* cls, std::string_view text, size_t shown);
constexpr size_t kUrlShownChars = 160;
constexpr size_t kWhoShownChars = 40;
// The header row of a list page's table: a filler cell of the given width, then the columns
// (a null-terminated array). The row is left open for a last cell.
void AppendTableHeader(InterfaceRequest* r, const char* filler, const char* const* columns);

// Appends to the answer (r->out): nothing is cut, a full buffer goes to the client first.
void Append(InterfaceRequest* r, const char* text);
void AppendBytes(InterfaceRequest* r, const char* text, size_t length);
void AppendF(InterfaceRequest* r, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends outside text as ShownText writes it (at most limit bytes of it, up to its first NUL),
// or by another context's rules.
void AppendShown(InterfaceRequest* r, const char* text, size_t limit = 0xFFFFFFFF,
                 Markup context = Markup::kHtmlAttribute);
// The start tag of an inline script of a page, with the answer's nonce: the policy of the
// interface's pages lets no other inline script run, and no inline event handler at all.
void AppendScriptStart(InterfaceRequest* r);
// The Content-Security-Policy of an answer, the last line of its head. Every page allows
// scripts from the interface's own files and its nonce (made once per answer), and forbids
// inline event handlers, plugins, <base> and framing by other sites. The interface's files run
// no inline script. The destination-set form, which is the administrator's script's HTML by
// design, may carry the script's inline handlers. Refusals, redirects and the picture carry none.
enum class PagePolicy { kNone, kFiles, kOwnScripts, kScriptOutput };
// The policy's text, with the script sources beside 'self' (" 'nonce-...'", or "" for the
// interface's files, which run no inline script).
std::string PolicyText(const char* scriptSources);
// Appends the answer's head with the policy's line.
void AppendAnswerHead(InterfaceRequest* r, AnswerHead head = {},
                      PagePolicy policy = PagePolicy::kOwnScripts);
// Drops the answer gathered so far (the page head of the pages that have a head of their own),
// before anything of it went out.
void RestartAnswer(InterfaceRequest* r);
// A refusal ("400 Bad Request", "403 Forbidden") with its one-line page, instead of anything
// gathered so far.
void SendRefusal(InterfaceRequest* r, const char* status, const char* text);

// The page head of the pages under "/56058monitor.isa": the HTTP header and "Hdr.htm". False
// (the answer is then the "memory is not initialized" page) when the table or the file is
// missing.
bool AppendPageHead(InterfaceRequest* r);
// The page head for the answers outside "/56058monitor.isa" (the details pages): the answer's
// head with the given status and "Hdr.htm" (menu and styles); without the file a plain document
// start that still loads the interface's script.
void AppendMenuHead(InterfaceRequest* r, const char* status = "200 OK");
// The sending forms; the page with a template is ServeWithTemplate (interface_files.h).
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
