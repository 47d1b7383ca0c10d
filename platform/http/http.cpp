#include "platform/http/http.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

enum class HandleType { Session, Connection, Request };

struct Handle {
  HandleType type;
};

struct Session : Handle {
  std::string agent;
  DWORD accessType = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  std::string proxy;
  std::string bypass;
  long connectMs = 60000;
  long receiveMs = 30000;
};

struct Connection : Handle {
  Session* session;
  std::string server;
  WORD port;
};

// One request; its transfer runs on a multi handle driven by the calls that wait for it, and
// its body waits in `body` until it is read (the transfer pauses while too much waits).
struct Request : Handle {
  Connection* connection;
  std::string verb;
  std::string path;
  bool secure = false;
  std::string user, password;
  bool credentials = false;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool sent = false;
  bool headerDone = false;  // the final (non-1xx) response header has arrived
  bool done = false;
  bool paused = false;
  CURLcode result = CURLE_OK;
  DWORD status = 0;
  std::string body;
  size_t bodyStart = 0;
};

constexpr size_t kPauseAbove = 256 * 1024;

std::mutex trustLock;
std::string trustFile;  // tests only (WinHttpTestTrustFile); empty: the system store

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

template <typename T>
T* As(HINTERNET h, HandleType type) {
  Handle* handle = static_cast<Handle*>(h);
  if (!handle || handle->type != type) {
    SetLastError(handle ? ERROR_WINHTTP_INCORRECT_HANDLE_TYPE : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<T*>(handle);
}

DWORD ErrorOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT: return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_WINHTTP_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_URL_MALFORMAT: return ERROR_WINHTTP_INVALID_URL;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return ERROR_WINHTTP_SECURE_FAILURE;
    default: return ERROR_WINHTTP_INTERNAL_ERROR;
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* context) {
  Request* r = static_cast<Request*>(context);
  const size_t n = size * count;
  unsigned status = 0;
  if (n > 9 && memcmp(data, "HTTP/", 5) == 0) {
    const char* blank = static_cast<const char*>(memchr(data, ' ', n));
    if (blank && sscanf(blank, " %3u", &status) == 1) r->status = status;
  } else if ((n == 2 && data[0] == '\r') || (n == 1 && data[0] == '\n')) {
    if (r->status >= 200) r->headerDone = true;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* context) {
  Request* r = static_cast<Request*>(context);
  if (r->body.size() - r->bodyStart > kPauseAbove) {
    r->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  r->body.append(data, size * count);
  return size * count;
}

void EndTransfer(Request* r) {
  if (r->easy) {
    if (r->multi) curl_multi_remove_handle(r->multi, r->easy);
    curl_easy_cleanup(r->easy);
    r->easy = nullptr;
  }
  if (r->multi) {
    curl_multi_cleanup(r->multi);
    r->multi = nullptr;
  }
}

// Runs the transfer until until() holds or it has ended.
template <typename Until>
void Drive(Request* r, Until until) {
  while (!r->done && !until()) {
    int running = 0;
    if (curl_multi_perform(r->multi, &running) != CURLM_OK) {
      r->done = true;
      r->result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(r->multi, &left))
      if (m->msg == CURLMSG_DONE) {
        r->done = true;
        r->result = m->data.result;
      }
    if (r->done || until()) break;
    if (running) curl_multi_poll(r->multi, nullptr, 0, 100, nullptr);
  }
}

std::string ProxyBypass(const std::string& bypass) {
  std::string list;
  for (char c : bypass) list += (c == ';' || c == ' ') ? ',' : c;
  return list;
}

}  // namespace

HINTERNET WinHttpOpen(const char* userAgent, DWORD accessType, const char* proxy,
                      const char* bypass, DWORD) {
  InitCurl();
  Session* s = new Session();
  s->type = HandleType::Session;
  s->agent = userAgent ? userAgent : "";
  s->accessType = accessType;
  s->proxy = proxy ? proxy : "";
  s->bypass = bypass ? bypass : "";
  return s;
}

HINTERNET WinHttpConnect(HINTERNET session, const char* server, WORD port, DWORD) {
  Session* s = As<Session>(session, HandleType::Session);
  if (!s) return nullptr;
  if (!server || !*server || strpbrk(server, "/?#@ \t\r\n")) {
    SetLastError(ERROR_WINHTTP_INVALID_URL);
    return nullptr;
  }
  Connection* c = new Connection();
  c->type = HandleType::Connection;
  c->session = s;
  c->server = server;
  c->port = port ? port : INTERNET_DEFAULT_HTTP_PORT;
  return c;
}

HINTERNET WinHttpOpenRequest(HINTERNET connect, const char* verb, const char* objectName,
                             const char*, const char*, const char**, DWORD flags) {
  Connection* c = As<Connection>(connect, HandleType::Connection);
  if (!c) return nullptr;
  if (flags & ~WINHTTP_FLAG_SECURE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string path = objectName && *objectName ? objectName : "/";
  if (path[0] != '/' || path.find_first_of(" \t\r\n") != std::string::npos) {
    SetLastError(ERROR_WINHTTP_INVALID_URL);
    return nullptr;
  }
  Request* r = new Request();
  r->type = HandleType::Request;
  r->connection = c;
  r->verb = verb && *verb ? verb : "GET";
  r->path = path;
  r->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
  return r;
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, void* buffer, DWORD length) {
  Session* s = As<Session>(handle, HandleType::Session);
  if (!s) return FALSE;
  if (option != WINHTTP_OPTION_PROXY || !buffer || length < sizeof(WINHTTP_PROXY_INFO)) {
    SetLastError(ERROR_WINHTTP_INVALID_OPTION);
    return FALSE;
  }
  const WINHTTP_PROXY_INFO* info = static_cast<const WINHTTP_PROXY_INFO*>(buffer);
  s->accessType = info->dwAccessType;
  s->proxy = info->lpszProxy ? info->lpszProxy : "";
  s->bypass = info->lpszProxyBypass ? info->lpszProxyBypass : "";
  return TRUE;
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int, int connect, int, int receive) {
  Session* s = As<Session>(handle, HandleType::Session);
  if (!s) return FALSE;
  if (connect < -1 || receive < -1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  s->connectMs = connect <= 0 ? 0 : connect;
  s->receiveMs = receive <= 0 ? 0 : receive;
  return TRUE;
}

BOOL WinHttpSetCredentials(HINTERNET request, DWORD targets, DWORD scheme, const char* user,
                           const char* password, void*) {
  Request* r = As<Request>(request, HandleType::Request);
  if (!r) return FALSE;
  if (targets != WINHTTP_AUTH_TARGET_SERVER || scheme != WINHTTP_AUTH_SCHEME_BASIC || !user) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  r->user = user;
  r->password = password ? password : "";
  r->credentials = true;
  return TRUE;
}

BOOL WinHttpSendRequest(HINTERNET request, const char* headers, DWORD headersLength,
                        void* optional, DWORD optionalLength, DWORD, uintptr_t) {
  Request* r = As<Request>(request, HandleType::Request);
  if (!r) return FALSE;
  if ((headers && headersLength) || (optional && optionalLength)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  EndTransfer(r);
  r->sent = r->headerDone = r->done = r->paused = false;
  r->result = CURLE_OK;
  r->status = 0;
  r->body.clear();
  r->bodyStart = 0;

  const Connection* c = r->connection;
  const Session* s = c->session;
  const bool v6 = c->server.find(':') != std::string::npos;
  std::string url = std::string(r->secure ? "https://" : "http://") +
                    (v6 ? "[" + c->server + "]" : c->server) + ":" + std::to_string(c->port) +
                    r->path;
  r->multi = curl_multi_init();
  r->easy = curl_easy_init();
  if (!r->multi || !r->easy) {
    EndTransfer(r);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  CURL* e = r->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, r->secure ? "https" : "http");
  if (r->secure) {
    // Verified always (libcurl's defaults, set again so that no default can change it): the
    // chain against the system store, the name against the certificate. Through a proxy
    // libcurl opens a CONNECT tunnel for it.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // The proxy's answer to the CONNECT is not the server's: the status is the server's only.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    std::lock_guard<std::mutex> lock(trustLock);
    if (!trustFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, trustFile.c_str());
  }
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r->verb == "GET" ? nullptr : r->verb.c_str());
  if (!s->agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, s->agent.c_str());
  // Only the session's setting counts: an empty proxy also keeps curl from the environment's.
  if (s->accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !s->proxy.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, ("http://" + s->proxy).c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, ProxyBypass(s->bypass).c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  if (r->credentials) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(e, CURLOPT_USERNAME, r->user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, r->password.c_str());
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, s->connectMs);
  if (s->receiveMs > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, (s->receiveMs + 999) / 1000);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, r);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, r);
  if (curl_multi_add_handle(r->multi, e) != CURLM_OK) {
    EndTransfer(r);
    SetLastError(ERROR_WINHTTP_INTERNAL_ERROR);
    return FALSE;
  }
  r->sent = true;
  return TRUE;
}

BOOL WinHttpReceiveResponse(HINTERNET request, void*) {
  Request* r = As<Request>(request, HandleType::Request);
  if (!r) return FALSE;
  if (!r->sent) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  Drive(r, [r] { return r->headerDone; });
  if (r->headerDone) return TRUE;
  SetLastError(r->result == CURLE_OK ? ERROR_WINHTTP_INVALID_SERVER_RESPONSE : ErrorOf(r->result));
  return FALSE;
}

BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, const char*, void* buffer,
                         DWORD* bufferLength, DWORD*) {
  Request* r = As<Request>(request, HandleType::Request);
  if (!r) return FALSE;
  if (!r->headerDone) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  if (infoLevel != (WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER)) {
    SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
    return FALSE;
  }
  if (!buffer || !bufferLength || *bufferLength < sizeof(DWORD)) {
    if (bufferLength) *bufferLength = sizeof(DWORD);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(buffer, &r->status, sizeof(DWORD));
  *bufferLength = sizeof(DWORD);
  return TRUE;
}

BOOL WinHttpQueryDataAvailable(HINTERNET request, DWORD* available) {
  Request* r = As<Request>(request, HandleType::Request);
  if (!r) return FALSE;
  if (!r->headerDone) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  if (r->body.size() == r->bodyStart) {
    r->body.clear();
    r->bodyStart = 0;
    if (r->paused) {
      r->paused = false;
      curl_easy_pause(r->easy, CURLPAUSE_CONT);
    }
    Drive(r, [r] { return r->body.size() > r->bodyStart; });
  }
  const size_t waiting = r->body.size() - r->bodyStart;
  if (waiting == 0 && r->result != CURLE_OK) {
    SetLastError(ErrorOf(r->result));
    return FALSE;
  }
  if (available) *available = waiting > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(waiting);
  return TRUE;
}

BOOL WinHttpReadData(HINTERNET request, void* buffer, DWORD toRead, DWORD* read) {
  Request* r = As<Request>(request, HandleType::Request);
  if (!r) return FALSE;
  if (read) *read = 0;
  DWORD available = 0;
  if (!WinHttpQueryDataAvailable(request, &available)) return FALSE;
  const DWORD n = available < toRead ? available : toRead;
  if (n) memcpy(buffer, r->body.data() + r->bodyStart, n);
  r->bodyStart += n;
  if (read) *read = n;
  return TRUE;
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
  Handle* h = static_cast<Handle*>(handle);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  switch (h->type) {
    case HandleType::Session: delete static_cast<Session*>(h); break;
    case HandleType::Connection: delete static_cast<Connection*>(h); break;
    case HandleType::Request: {
      Request* r = static_cast<Request*>(h);
      EndTransfer(r);
      delete r;
      break;
    }
  }
  return TRUE;
}

void WinHttpTestTrustFile(const char* caFile) {
  std::lock_guard<std::mutex> lock(trustLock);
  trustFile = caFile ? caFile : "";
}
