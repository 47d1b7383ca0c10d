// The web interface dispatcher: the work area, the page head and end, the sending forms and the
// two path tables.
#include "array/shared_config.h"
#include "filter/webui/interface.h"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <strings.h>
#include <string>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/server_variables.h"
#include "filter/pipeline/text_helpers.h"
#include "filter/state/plugin_state.h"
#include "filter/webui/interface_files.h"
#include "filter/webui/pages.h"
#include "platform/base/text.h"

namespace {

constexpr char kNotInitialized[] =
    "<html><body>OrlenzVedra's memory is not initialized.</body></html>";
constexpr char kPageEnd[] =
    "</body><HEAD><META HTTP-EQUIV=\"PRAGMA\" CONTENT=\"NO-CACHE\"><META HTTP-EQUIV=\"Expires\" "
    "CONTENT=\"-1\"></HEAD></html>                             ";
static_assert(sizeof kPageEnd - 1 >= 29 && kPageEnd[sizeof kPageEnd - 30] == ' ');

// One round of percent unescaping.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                 : c >= 'A' && c <= 'F'             ? c - 'A' + 10
                                                                    : -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// UTF-8 sequences that encode an ASCII character (the overlong forms) become that character.
std::string FoldOverlong(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = c >= 0xC0 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF8 ? 3 : 0;
    if (extra == 0 || i + extra >= s.size()) {
      out += s[i];
      continue;
    }
    unsigned value = c & (0x3F >> extra);
    bool sequence = true;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) sequence = false;
      value = (value << 6) | (d & 0x3F);
    }
    if (sequence && value < 0x80) {
      out += static_cast<char>(value);
      i += extra;
    } else {
      out += s[i];
    }
  }
  return out;
}

// 128 bits from the system's random source, as hex.
void MakeNonce(char (&out)[33]) {
  std::random_device source;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; i += 8) {
    uint32_t v = source();
    for (int k = 0; k < 8; ++k, v >>= 4) out[i + k] = kHex[v & 15];
  }
  out[32] = '\0';
}

// An interface address may name a source in the policy when it is a plain scheme, host and port.
bool IsPolicySource(const char* address) {
  if (strncmp(address, "http://", 7) != 0 && strncmp(address, "https://", 8) != 0) return false;
  const char* host = strstr(address, "//") + 2;
  if (*host == '\0') return false;
  for (const char* c = host; *c; ++c)
    if (!isalnum(static_cast<unsigned char>(*c)) && strchr(".-:[]", *c) == nullptr) return false;
  return true;
}

void SendRefusedPath(InterfaceRequest* r) {
  PLOG("%d Monitor.isa request with a refused path:%.200s\r\n", RequestNumber(r->obj), r->url);
  SendRefusal(r, "400 Bad Request", "This address is not part of the web interface.");
}

// A page that is not built in: the head and the closing tag of the list pages.
void UnknownPage(InterfaceRequest* r) {
  Append(r, "</table>");
  SendPage(r);
}

using Page = void (*)(InterfaceRequest*);
struct Route {
  const char* prefix;
  Page page;
};

// Order 1 to 6: commands and internal links, answered without the page head.
constexpr Route kCommands[] = {
    {"/56058timeline.png", TimelinePicture},
    {"/8r8f898USER", UserDetailsPage},
    {"/8r8f898URLS", DestinationSetCommand},
    {"/8r8f898URLR", SiteDetailsPage},
    {"/8r8f898FLASH", ResetCommand},
    {"/8r8f898STOP", StopCommand},
};

// Order 7: pages under "/56058monitor.isa", after the page head.
constexpr Route kPages[] = {
    {"/56058monitor.isa_LAST", LastAccessPage},
    {"/56058monitor.isaUSERS", UsersPage},
    {"/56058monitor.isaSiteBlocked", SiteBlockedPage},
    {"/56058monitor.isaBLOCKED", BlockedPage},
    {"/56058monitor.isaCONFIG", ConfigPage},
    {"/56058monitor.isaMALWAREDS", UnsafeSitesPage},
    {"/56058monitor.isaURLS", UrlsPage},
    {"/56058monitor.isaSCANNER", ScannerPage},
    {"/56058monitor.isaAVBITDEFENDER", BitDefenderPage},
    {"/56058monitor.isaAVKASPERSKY", KasperskyPage},
    {"/56058monitor.isaNOW", ActiveConnectionsPage},
};
constexpr char kStaticPrefix[] = "/56058monitor.isa/";
constexpr Route kLaterPages[] = {
    {"/56058monitor.isaALLOWED", AllowedPage},
    {"/56058monitor.isaVERSION", VersionPage},
    {"/56058monitor.isaSITERATING", SiteRatingPage},
};

// The start page: the URL is one character longer than an interface address.
bool IsStartPage(const InterfaceRequest* r) {
  const size_t length = strlen(r->url);
  const DownloadPage& page = g_plugin.downloadPage;
  return length == strlen(page.interfaceAddress) + 1 || length == strlen(page.linkBackAddress) + 1;
}

void RunPage(InterfaceRequest* r, Page page) { page(r); }

// "/56058monitor.isa" and "/56058monitor.isa/" name the interface itself, not a page or a file:
// people write them for the start page, which is the address and "/" (where the start page's
// relative links resolve).
bool IsInterfaceRoot(const char* path) {
  return strcasecmp(path, "/56058monitor.isa") == 0 || strcasecmp(path, kStaticPrefix) == 0;
}

}  // namespace

bool BeginsNoCase(const char* text, const char* word) {
  const DWORD n = static_cast<DWORD>(strlen(word));
  return strlen(text) >= n && FindNoCase(text, n, word, n, 0) == 0;
}

void ShownText(const char* text, size_t limit, char* out, size_t size) {
  EscapeInto(Markup::kHtmlAttribute, FieldText(text, limit), out, size);
}

std::string LongTextCell(const char* cls, std::string_view text, size_t shown) {
  std::string cell = std::string("<td class=\"") + cls + "\"";
  if (text.size() <= shown) {
    cell += ">";
    AppendEscaped(&cell, Markup::kHtmlAttribute, text);
    return cell + "</td>";
  }
  size_t cut = shown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  cell += " title=\"";
  AppendEscaped(&cell, Markup::kHtmlAttribute, text);
  cell += "\">";
  AppendEscaped(&cell, Markup::kHtmlAttribute, text.substr(0, cut));
  return cell + "...</td>";
}

void AppendTableHeader(InterfaceRequest* r, const char* filler, const char* const* columns) {
  AppendF(r,
          "<table class=\"report\" width=\"100%%\" cellspacing=\"0\" cellpadding=\"3\">\r\n"
          "<tr class=\"reportHeader\"><td width=\"%s\">&nbsp</td>",
          filler);
  for (const char* const* c = columns; *c != nullptr; ++c) AppendF(r, "<td>%s</td>", *c);
}

void Append(InterfaceRequest* r, const char* text) { r->out.Append(text); }

void AppendBytes(InterfaceRequest* r, const char* text, size_t length) {
  r->out.AppendBytes(text, length);
}

void AppendF(InterfaceRequest* r, const char* format, ...) {
  va_list args;
  va_start(args, format);
  r->out.AppendV(format, args);
  va_end(args);
}

void AppendShown(InterfaceRequest* r, const char* text, size_t limit, Markup context) {
  r->out.AppendEscaped(context, FieldText(text, limit));
}

void AppendScriptStart(InterfaceRequest* r) { AppendF(r, "<script nonce=\"%s\">", r->nonce); }

std::string PolicyText(const char* scriptSources) {
  std::string policy = std::string("script-src 'self'") + scriptSources +
                       "; object-src 'none'; base-uri 'none'; frame-ancestors 'self'";
  // The site details page frames the destination-set form under the other interface address.
  const DownloadPage& page = g_plugin.downloadPage;
  for (const char* address : {page.interfaceAddress, page.linkBackAddress})
    if (IsPolicySource(address)) policy += std::string(" ") + address;
  return policy;
}

void AppendAnswerHead(InterfaceRequest* r, AnswerHead head, PagePolicy policy) {
  std::string text;
  if (policy == PagePolicy::kOwnScripts) {
    MakeNonce(r->nonce);
    text = PolicyText((std::string(" 'nonce-") + r->nonce + "'").c_str());
  } else if (policy == PagePolicy::kScriptOutput) {
    text = PolicyText(" 'unsafe-inline'");
  } else if (policy == PagePolicy::kFiles) {
    text = PolicyText("");
  }
  if (policy != PagePolicy::kNone) head.policy = text.c_str();
  const std::string bytes = AnswerHeadText(head);
  AppendBytes(r, bytes.data(), bytes.size());
}

void RestartAnswer(InterfaceRequest* r) {
  if (!r->out.Restart()) PLOG("%d Monitor.isa answer restarted after it was sent\r\n", RequestNumber(r->obj));
}

void SendRefusal(InterfaceRequest* r, const char* status, const char* text) {
  RestartAnswer(r);
  AppendAnswerHead(r, {.status = status}, PagePolicy::kNone);
  AppendF(r, "<html><body>%s</body></html>", text);
  r->out.Flush();
}

bool AppendPageHead(InterfaceRequest* r) {
  AppendAnswerHead(r);
  // The head file is read into a scratch area: the answer's buffer belongs to its writer.
  const DWORD got =
      RtData() != nullptr ? ReadInterfaceFile("Hdr.htm", r->work->text, kHeaderFileLimit) : 0;
  if (got == 0) {
    Append(r, kNotInitialized);
    return false;
  }
  AppendBytes(r, r->work->text, got);
  return true;
}

void AppendMenuHead(InterfaceRequest* r, const char* status) {
  RestartAnswer(r);
  AppendAnswerHead(r, {.status = status});
  const DWORD got = ReadInterfaceFile("Hdr.htm", r->work->text, kHeaderFileLimit);
  if (got != 0) {
    AppendBytes(r, r->work->text, got);
    return;
  }
  Append(r, "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script "
            "src=\"56058monitor.isa/page.js\" defer></script></head><body>");
}

void SendPage(InterfaceRequest* r) {
  Append(r, kPageEnd);
  r->out.Flush();
}

void SendAnswerAsIs(InterfaceRequest* r) { r->out.Flush(); }

void SendRedirect(InterfaceRequest* r, const char* path) {
  RestartAnswer(r);
  // A member of an array whose change etcd did not take says so instead of showing the page
  // as if it had been made.
  if (const std::string refusal = TakeSharedConfigRefusal(); !refusal.empty()) {
    PLOG("%d Monitor.isa change refused by the array: %s\r\n", RequestNumber(r->obj), refusal.c_str());
    AppendAnswerHead(r, {.status = "409 Conflict"}, PagePolicy::kNone);
    Append(r, "<html><body><p>");
    AppendShown(r, refusal.c_str());
    Append(r, "</p><p><a href=\"");
    AppendShown(r, path);
    Append(r, "\">Back to the page</a></p></body></html>");
    r->out.Flush();
    return;
  }
  // Every redirect follows a change that was taken; the cookie lets the page it leads to say
  // "Saved" once (page.js reads and clears it). The start page's redirect changes nothing.
  const bool saved = strcmp(path, "/") != 0;
  const std::string fields = std::string("Content-Length: 0\r\n") +
                             (saved ? "Set-Cookie: vendrelSaved=1; Max-Age=60; Path=/; SameSite=Strict\r\n" : "") +
                             "Location: " + std::string(r->url, r->addressLength) + path + "\r\n";
  AppendAnswerHead(r, {.status = "302 Found", .cache = nullptr, .fields = fields.c_str(), .close = false},
                   PagePolicy::kNone);
  r->out.Flush();
}

void AppendTitle(InterfaceRequest* r, const char* title, const char* explanation, bool reset) {
  AppendF(r,
          "<div class=\"pageTitle\"><b style=\"font-size:14pt\">%s</b><hr>%s</div>\r\n"
          "<div class=\"pageButtons\"><button class=\"Button_Text\" style=\"width:72px\" "
          "type=\"button\" data-reload=\"\">Refresh</button>",
          title, explanation);
  if (reset)
    Append(r, " <button class=\"Button_Text\" type=\"button\" data-confirm=\"Reset the data of the "
              "monitoring period? The counts of every site and user are lost.\" "
              "data-go=\"8r8f898FLASH\">Reset data</button>");
  Append(r, "</div>\r\n");
}

void AppendPeriodLine(InterfaceRequest* r) {
  const SYSTEMTIME& s = g_plugin.stores.periodStart;
  // Year first: "5/1/2027" reads as May to half of the world.
  AppendF(r, "<div class=\"period\">Data collected from: %.4d-%.2d-%.2d %.2d:%.2d <br></div>\r\n",
          s.wYear, s.wMonth, s.wDay, s.wHour, s.wMinute);
}

const char* CountText(ULONGLONG value, ULONGLONG limit, char (&out)[kCountTextSize]) {
  if (value >= limit)
    snprintf(out, sizeof out, "more than %llu", static_cast<unsigned long long>(limit - 1));
  else
    snprintf(out, sizeof out, "%llu", static_cast<unsigned long long>(value));
  return out;
}

void AppendRowStart(InterfaceRequest* r, int* row, bool marked) {
  if (marked) {
    Append(r, "\r\n<tr class=\"rs3\">");
    *row = 0;
    return;
  }
  Append(r, *row % 2 == 0 ? "\r\n<tr class=\"rs1\">" : "\r\n<tr class=\"rs2\">");
  ++*row;
}

bool ChangeAllowed(InterfaceRequest* r) {
  const RequestObject* obj = r->obj;
  DWORD length = 0;
  const BYTE* value = nullptr;
  // The request header is still in the object's buffer while the request is being answered
  // early; once the answer came back from the network (always so behind the proxy's
  // authentication) the proxy still has the header it parsed.
  char parsed[1025];
  if (obj->data != nullptr && obj->requestHeaderLength != 0 && obj->state != kStateResponse &&
      obj->requestHeaderLength <= obj->capacity) {
    value = FindHeaderField(obj->data, obj->requestHeaderLength, "Referer", &length);
  } else if (ReadServerVariable(r->pfc, "HTTP_REFERER", parsed, sizeof parsed)) {
    value = reinterpret_cast<const BYTE*>(parsed);
    length = static_cast<DWORD>(strlen(parsed));
  }
  const DownloadPage& page = g_plugin.downloadPage;
  for (const char* address : {page.interfaceAddress, page.linkBackAddress}) {
    const DWORD n = static_cast<DWORD>(strlen(address));
    if (value != nullptr && n != 0 && length > n && value[n] == '/' &&
        FindNoCase(value, n, address, n, 0) == 0)
      return true;
  }
  PLOG("%d Monitor.isa change refused: not asked from the interface's pages:%.200s\r\n",
       RequestNumber(obj), r->url);
  SendRefusal(r, "403 Forbidden",
              "Changes are only taken from the pages of the web interface itself. Please open the "
              "page again and use its buttons.");
  return false;
}

bool InterfacePathRefused(const char* path) {
  std::string s = path;
  for (int round = 0; round < 4; ++round) {
    std::string next = FoldOverlong(Unescape(s));
    if (next == s) break;
    s = next;
  }
  // A backslash is data in the query (the list forms send DOMAIN%5Cuser), never in the path.
  const size_t query = s.find('?');
  if (s.find('\0') != std::string::npos || s.substr(0, query).find('\\') != std::string::npos)
    return true;
  // Any ".." segment, wherever it stands (the query too: a page may take it as a name).
  size_t from = 0;
  for (;;) {
    const size_t end = s.find_first_of("/?&=", from);
    if (s.compare(from, end == std::string::npos ? std::string::npos : end - from, "..") == 0)
      return true;
    if (end == std::string::npos) return false;
    from = end + 1;
  }
}

void ServeInterface(HTTP_FILTER_CONTEXT* pfc, const char* url, RequestObject* obj,
                    DWORD addressLength, DWORD tag) {
  (void)tag;
  void* memory = pfc->AllocMem(pfc, kWorkAreaSize, 0);
  if (memory == nullptr) return;
  memset(memory, 0, kWorkAreaSize);
  InterfaceRequest request{};
  InterfaceRequest* r = &request;
  r->pfc = pfc;
  r->obj = obj;
  r->url = url;
  r->addressLength = addressLength;
  r->path = url + addressLength;
  r->work = static_cast<WorkArea*>(memory);
  r->out = PageWriter{pfc, r->work->answer, kChunkLimit, 0, 0, false};
  PLOG("Getting user ip\r\n");
  if (ReadServerVariable(pfc, "REMOTE_ADDR", r->client, sizeof r->client))
    TrimEnds(r->client, " ");
  PLOG("%d Monitor.isa Request getting from client:%s request:%.200s\r\n", RequestNumber(obj),
       r->client, url);

  TakeSharedConfigRefusal();  // a refusal this thread left unreported belongs to nobody now
  if (InterfacePathRefused(r->path)) return SendRefusedPath(r);
  if (IsInterfaceRoot(r->path)) return SendRedirect(r, "/");
  for (const Route& route : kCommands)
    if (BeginsNoCase(r->path, route.prefix)) return route.page(r);

  if (!AppendPageHead(r)) return SendAnswerAsIs(r);
  for (const Route& route : kPages)
    if (BeginsNoCase(r->path, route.prefix)) return RunPage(r, route.page);
  if (BeginsNoCase(r->path, kStaticPrefix)) {
    ServeInterfaceFile(pfc, obj, kStaticFolder, r->path + strlen(kStaticPrefix));
    return;
  }
  for (const Route& route : kLaterPages)
    if (BeginsNoCase(r->path, route.prefix)) return RunPage(r, route.page);
  if (IsStartPage(r)) {
    StartPage(r);
    return;
  }
  UnknownPage(r);
}
