#include "filter/pipeline/interface_access.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/markup_escape.h"
#include "filter/pipeline/client_answer.h"
#include "filter/pipeline/handlers.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/server_variables.h"
#include "filter/pipeline/text_helpers.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"

namespace {

constexpr char kStaticFilesPath[] = "/56058monitor.isa/";
constexpr char kSiteBlockedPath[] = "/56058monitor.isaSiteBlocked";
constexpr char kSavedFileMark[] = ".txt.binXMysM";

// The entries of the web interface and of saved-file delivery; installed before requests run.
struct InterfaceEntries {
  ServeInterfaceProc serveInterface = nullptr;
  ServeSavedFileProc serveSavedFile = nullptr;
};

InterfaceEntries& State() {
  static InterfaceEntries entries;
  return entries;
}

bool BeginsNoCase(const char* text, const char* word, DWORD tag) {
  DWORD n = static_cast<DWORD>(strlen(word));
  return strlen(text) >= n && FindNoCase(text, n, word, n, tag) == 0;
}

// An access list without any entry (nothing but ";").
bool ListEmpty(const char* list) { return list[strspn(list, ";")] == '\0'; }

// Until the web interface is built in: a short answer that says so.
void InterfaceNotAvailable(HTTP_FILTER_CONTEXT* pfc, const char*, RequestObject*, DWORD, DWORD) {
  const std::string page =
      AnswerHeadText({}) + "<html><body>The web interface is not available in this build.</body></html>";
  WriteAnswer(pfc, page.data(), page.size());
}

HandlerResult SavedFileNotAvailable(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, DWORD addressLength,
                            DWORD tag) {
  InterfaceNotAvailable(pfc, obj->url, obj, addressLength, tag);
  ReleaseRequest(obj);
  return HandlerResult::kFinished;
}

void ServeInterface(HTTP_FILTER_CONTEXT* pfc, const char* url, RequestObject* obj,
                    DWORD addressLength, DWORD tag) {
  ServeInterfaceProc proc = State().serveInterface;
  (proc != nullptr ? proc : InterfaceNotAvailable)(pfc, url, obj, addressLength, tag);
}

HandlerResult ServeSavedFile(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, DWORD addressLength,
                             DWORD tag) {
  ServeSavedFileProc proc = State().serveSavedFile;
  return (proc != nullptr ? proc : SavedFileNotAvailable)(pfc, obj, addressLength, tag);
}

// A saved, scanned download's link: served before any access check (its name is the secret).
bool IsSavedFileUrl(const char* url) {
  return FindBytes(kSavedFileMark, url, sizeof kSavedFileMark - 1, static_cast<DWORD>(strlen(url))) != 0;
}

// Static interface files sit right under the address; the start page is the address and "/".
// Both are open to every client.
bool IsOpenPath(const char* path, DWORD tag) {
  return BeginsNoCase(path, kStaticFilesPath, tag) || strcmp(path, "/") == 0;
}

// Whether the proxy authenticates every request (and so the interface's users too).
bool ProxyAuthenticates(HTTP_FILTER_CONTEXT* pfc) {
  char value[16];
  return ReadServerVariable(pfc, VENDREL_PROXY_AUTH_VARIABLE, value, sizeof value) &&
         strcmp(value, "basic") == 0;
}

// A name shown on the page (the proxy's user names may hold any character), as markup text.
std::string Escaped(const char* text) { return ::Escaped(Markup::kHtmlText, text); }

std::string AccessDeniedPage(const char* address, const char* user) {
  std::string page =
      AnswerHeadText({.status = "403 Forbidden",
                      .policy = "script-src 'none'; object-src 'none'; base-uri 'none'"}) +
      "<html><head><META HTTP-EQUIV=\"Pragma\" CONTENT=\"no-cache\"><META "
      "HTTP-EQUIV=\"Expires\" CONTENT=\"-1\"><title>Access DENIED</title><style "
      "type=text/css>td,body {font-family:Arial;font-size:12px;}</style></head><body><br><div "
      "align=\"center\"><b>";
  page += Escaped(address);
  page += " ";
  page += Escaped(user);
  page +=
      " Access to the Vendrel web interface of vendrel-proxy was DENIED.<br></b><br></div>"
      "<table align=\"center\" width=\"600\" border=\"1\" cellspacing=\"0\" cellpadding=\"6\">"
      "<tbody><tr><th>Description</th></tr><tr><td>Access to this web interface is allowed by "
      "client IP address or by the user name with which the proxy authenticated you. The allowed "
      "addresses and users are set in the web interface itself by a user or from an address that "
      "is already allowed, or by editing the file VedraCfg.txt in the product's main folder. "
      "Please consult your administrator.</td></tr></tbody></table><br></body></html>";
  return page;
}

}  // namespace

void ServeBlockNotice(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, DWORD tag) {
  const char* address = g_plugin.downloadPage.interfaceAddress;
  std::string url = std::string(address) + kSiteBlockedPath;
  ServeInterface(pfc, url.c_str(), obj, static_cast<DWORD>(strlen(address)), tag);
}

DWORD InterfaceAddressLength(const char* url) {
  const DownloadPage& page = g_plugin.downloadPage;
  for (const char* address : {page.interfaceAddress, page.linkBackAddress}) {
    DWORD n = static_cast<DWORD>(strlen(address));
    if (n != 0 && strlen(url) > n && url[n] == '/' && FindNoCase(url, n, address, n, 0) == 0)
      return n;
  }
  return 0;
}

bool InterfaceClientAllowed(HTTP_FILTER_CONTEXT* pfc, const char* address, const char* user) {
  const char* list = g_plugin.settings.allowedIPs;
  if (InList(list, address, FALSE) || (user[0] != '\0' && InList(list, user, TRUE))) return true;
  return ListEmpty(list) && !ProxyAuthenticates(pfc);
}

void SetInterfaceEntries(ServeInterfaceProc serveInterface, ServeSavedFileProc serveSavedFile) {
  State().serveInterface = serveInterface;
  State().serveSavedFile = serveSavedFile;
}

HandlerResult HandleEarlyInterfaceRequest(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj,
                                  DWORD addressLength, DWORD tag) {
  const int n = RequestNumber(obj);
  if (ProxyAuthenticates(pfc)) {
    // The request is not authenticated yet: it is answered once the proxy has done that, on
    // the late path, with the user the proxy authenticated.
    PLOG("%d monitor.isa request left to the proxy's authentication\r\n", n);
    return HandlerResult::kGoOn;
  }
  const char* list = g_plugin.settings.allowedIPs;
  char address[24];
  if (ReadServerVariable(pfc, "REMOTE_ADDR", address, sizeof address)) TrimEnds(address, " ");
  char user[257];
  if (ReadServerVariable(pfc, "REMOTE_USER", user, sizeof user)) TrimEnds(user, " \r\n");
  PLOG("%d Monitor.isa IDLen:%d Request getting from client:%s AllowedIps:%s\r\n", n,
       static_cast<int>(addressLength), address, list);
  PLOG("%d Reading data from proxy client logged as:%s\r\n", n, user);

  if (IsSavedFileUrl(obj->url)) return ServeSavedFile(pfc, obj, addressLength, tag + 1);
  if (IsOpenPath(obj->url + addressLength, tag + 2)) {
    PLOG("%d monitor.isa request serving authentication not required %s\r\n", n, obj->url);
  } else if (!ListEmpty(list)) {
    PLOG("%d EARLY Comparing Proxy User:|;%s;| from IP:|;%s;| against list:%s\r\n", n, user,
         address, list);
    if (!InList(list, address, FALSE) && !InList(list, user, TRUE)) return HandlerResult::kGoOn;
  }
  ServeInterface(pfc, obj->url, obj, addressLength, tag + 3);
  obj->slot = kRtSlotCount;
  ReleaseRequest(obj);
  return HandlerResult::kFinished;
}

HandlerResult HandleLateInterfaceRequest(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj,
                                 DWORD addressLength, DWORD tag) {
  // With the proxy's authentication every interface request comes this way, the files and
  // pages that need no access check included.
  if (IsSavedFileUrl(obj->url)) return ServeSavedFile(pfc, obj, addressLength, tag + 3);
  const char* list = g_plugin.settings.allowedIPs;
  PLOG("Comparing Proxy User:|;%s;| from IP:|;%s;| against list:%s\r\n", obj->userName,
       obj->clientAddress, list);
  const bool allowed = IsOpenPath(obj->url + addressLength, tag + 4) ||
                       InList(list, obj->clientAddress, FALSE) ||
                       (strlen(obj->userName) >= 1 && InList(list, obj->userName, TRUE));
  if (!allowed && !BeginsNoCase(obj->url + addressLength, kSiteBlockedPath, tag + 1)) {
    PLOG("Got Late monitor.isa request sending denied message\r\n");
    const std::string page = AccessDeniedPage(obj->clientAddress, obj->userName);
    WriteAnswer(pfc, page.data(), page.size());
    ReleaseRequest(obj);
    return HandlerResult::kFinished;
  }
  PLOG("%d Got Late monitor.isa Allowing request.\r\n", RequestNumber(obj));
  ServeInterface(pfc, obj->url, obj, addressLength, tag + 2);
  PLOG("%d Late monitor.isa Removing resources.\r\n", RequestNumber(obj));
  ReleaseRequest(obj);
  return HandlerResult::kFinished;
}
