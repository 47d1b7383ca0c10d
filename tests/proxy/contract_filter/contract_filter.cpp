// A web filter that exercises the proxy's side of the filter contract for the end-to-end
// tests and the benchmark. Its behaviour is steered by the control file
// $VENDREL_ROOT/var/lib/contract-filter/control (lines "mode=<name>"), read when a connection
// starts; the mode holds for the whole connection.
//
// Modes:
//   record     pass everything, log every notification (the default)
//   pass       do nothing, log nothing: return "next notification" (benchmark)
//   replace    hold the request until its header is complete, then pass it with
//              "X-Contract: original" rewritten; rewrite the body marker in responses
//   hold-eor   pass the response header, hold the body, release it with WriteClient at
//              END_OF_REQUEST
//   hold-last  the same, released from SEND_RAW_DATA once Content-Length bytes are held
//              (at END_OF_REQUEST when the response has no Content-Length)
//   respond    answer the request itself (SF_REQ_SEND_RESPONSE_HEADER, WriteClient), finished
//   disable    on the first response of a connection lower SEND_RAW_DATA and END_OF_REQUEST
//   deny-read  fail READ_RAW_DATA with ERROR_ACCESS_DENIED
//   deny-send  fail the first SEND_RAW_DATA of a response with ERROR_ACCESS_DENIED
//   deny-late  fail SEND_RAW_DATA with ERROR_ACCESS_DENIED after body bytes went out
//   write-at-end  record, and try WriteClient twice at END_OF_NET_SESSION (the client is gone)
//   block      record, and hold the first READ_RAW_DATA of the connection until the file
//              "release" appears in the folder (at most 60 s), as a filter that waits for a scan
//   alloc      record, and take 4 KiB blocks from AllocMem at the connection's start until it
//              answers NULL
//
// Every mode but "pass" appends one line per notification to notifications.log (tab-separated
// key=value fields) and the first bytes each connection read and sent to conn-<n>.read and
// conn-<n>.send in the same folder.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/base/root.h"
#include "platform/base/wintypes.h"
#include "platform/isapi/httpfilt.h"

namespace {

enum Mode {
  kRecord,
  kPass,
  kReplace,
  kHoldEor,
  kHoldLast,
  kRespond,
  kDisable,
  kDenyRead,
  kDenySend,
  kDenyLate,
  kWriteAtEnd,
  kAlloc,
  kBlock
};

struct ModeName {
  const char* name;
  Mode mode;
};

constexpr ModeName kModes[] = {
    {"record", kRecord},       {"pass", kPass},           {"replace", kReplace},
    {"hold-eor", kHoldEor},    {"hold-last", kHoldLast},  {"respond", kRespond},
    {"disable", kDisable},     {"deny-read", kDenyRead},  {"deny-send", kDenySend},
    {"deny-late", kDenyLate},  {"write-at-end", kWriteAtEnd},
    {"alloc", kAlloc},         {"block", kBlock},
};

constexpr DWORD kMagic = 0x56434e54;
constexpr DWORD kHeaderCap = 64 * 1024;       // request or response header kept per connection
constexpr DWORD kHoldCap = 8 * 1024 * 1024;   // response body held per request
constexpr DWORD kDataCap = 1024 * 1024;       // bytes of each direction saved per connection

constexpr char kMarker[] = "VENDREL-CONTRACT-MARKER";
constexpr char kMarkerReplacement[] = "REPLACED-BY-THE-FILTER!";
static_assert(sizeof(kMarker) == sizeof(kMarkerReplacement));
constexpr char kRequestOriginal[] = "X-Contract: original";
constexpr char kRequestReplacement[] = "X-Contract: replaced-by-filter";
constexpr char kRespondStatus[] = "200 OK\r\nContent-Type: text/html";
constexpr char kRespondBody[] = "<html><body>answered by the contract filter</body></html>";

// Per-connection state, in memory from AllocMem; pFilterContext points at it.
struct ConnState {
  DWORD magic;
  DWORD id;
  Mode mode;
  int inside;  // set while a notification of this connection runs
  DWORD seq;
  DWORD read_saved, send_saved;
  // Request side.
  char* req_buf;
  DWORD req_len;
  bool req_header_done;
  // Response side.
  char* resp_buf;
  DWORD resp_len;
  bool resp_header_done;
  long long content_length;  // -1 when the header has none
  unsigned long long body_seen;
  char* hold_buf;
  DWORD hold_len;
  bool hold_released;
  bool disabled_once;
  bool denied;  // this request was failed once; the proxy's own page then passes
  DWORD requests_done;
};

struct FilterState {
  std::mutex log_lock;
  FILE* log = nullptr;
  std::string folder;
  std::atomic<DWORD> next_conn{0};
};

FilterState g_state;

const char* TypeName(DWORD type) {
  switch (type) {
    case SF_NOTIFY_READ_RAW_DATA: return "READ_RAW_DATA";
    case SF_NOTIFY_SEND_RAW_DATA: return "SEND_RAW_DATA";
    case SF_NOTIFY_END_OF_REQUEST: return "END_OF_REQUEST";
    case SF_NOTIFY_PREPROC_HEADERS: return "PREPROC_HEADERS";
    case SF_NOTIFY_AUTH_COMPLETE: return "AUTH_COMPLETE";
    case SF_NOTIFY_END_OF_NET_SESSION: return "END_OF_NET_SESSION";
    default: return "OTHER";
  }
}

void LogLine(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_state.log_lock);
  if (!g_state.log) return;
  fputs(line.c_str(), g_state.log);
  fputc('\n', g_state.log);
  fflush(g_state.log);
}

std::string Variable(HTTP_FILTER_CONTEXT* pfc, const char* name) {
  char buf[4096];
  DWORD size = sizeof(buf);
  if (!pfc->GetServerVariable(pfc, name, buf, &size)) {
    return "<error " + std::to_string(GetLastError()) + ">";
  }
  buf[sizeof(buf) - 1] = '\0';
  return buf;
}

Mode ReadMode() {
  Mode mode = kRecord;
  FILE* f = fopen((g_state.folder + "/control").c_str(), "r");
  if (!f) return mode;
  char line[256];
  while (fgets(line, sizeof(line), f)) {
    line[strcspn(line, "\r\n")] = '\0';
    if (strncmp(line, "mode=", 5) != 0) continue;
    for (const ModeName& m : kModes) {
      if (strcmp(line + 5, m.name) == 0) mode = m.mode;
    }
  }
  fclose(f);
  return mode;
}

void SaveData(ConnState* c, const char* suffix, DWORD* saved, const void* data, DWORD len) {
  DWORD n = len;
  if (*saved + n > kDataCap) n = kDataCap - *saved;
  if (n == 0) return;
  std::string path = g_state.folder + "/conn-" + std::to_string(c->id) + suffix;
  FILE* f = fopen(path.c_str(), "ab");
  if (!f) return;
  fwrite(data, 1, n, f);
  fclose(f);
  *saved += n;
}

const char* Find(const char* hay, DWORD hay_len, const char* needle) {
  size_t n = strlen(needle);
  if (n == 0 || hay_len < n) return nullptr;
  for (DWORD i = 0; i + n <= hay_len; i++) {
    if (memcmp(hay + i, needle, n) == 0) return hay + i;
  }
  return nullptr;
}

// Content-Length of a collected response header, -1 when absent.
long long ContentLength(const char* header, DWORD len) {
  for (DWORD i = 0; i + 16 <= len; i++) {
    if ((i == 0 || header[i - 1] == '\n') && strncasecmp(header + i, "Content-Length:", 15) == 0) {
      return strtoll(header + i + 15, nullptr, 10);
    }
  }
  return -1;
}

void ResetRequest(ConnState* c) {
  c->req_len = 0;
  c->req_header_done = false;
  c->resp_len = 0;
  c->resp_header_done = false;
  c->content_length = -1;
  c->body_seen = 0;
  c->hold_len = 0;
  c->hold_released = false;
  c->denied = false;
}

ConnState* StartConnection(HTTP_FILTER_CONTEXT* pfc) {
  auto* c = static_cast<ConnState*>(pfc->AllocMem(pfc, sizeof(ConnState), 0));
  if (!c) return nullptr;
  memset(c, 0, sizeof(*c));
  c->magic = kMagic;
  c->id = ++g_state.next_conn;
  c->mode = ReadMode();
  ResetRequest(c);
  pfc->pFilterContext = c;
  return c;
}

// Writes held bytes to the client and logs the outcome.
void Release(HTTP_FILTER_CONTEXT* pfc, ConnState* c, const char* where) {
  DWORD bytes = c->hold_len;
  BOOL ok = bytes ? pfc->WriteClient(pfc, c->hold_buf, &bytes, 0) : TRUE;
  c->hold_released = true;
  LogLine("conn=" + std::to_string(c->id) + "\tevent=writeclient\twhere=" + where +
          "\tbytes=" + std::to_string(c->hold_len) + "\tok=" + (ok ? "1" : "0"));
}

// Checks the failure rules of GetServerVariable once per request.
void CheckVariables(HTTP_FILTER_CONTEXT* pfc, ConnState* c) {
  std::string url = Variable(pfc, "URL");
  char tiny[1];
  DWORD size = sizeof(tiny);
  SetLastError(0);
  BOOL ok = pfc->GetServerVariable(pfc, "URL", tiny, &size);
  std::string small = (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER && size == url.size() + 1)
                          ? "ok"
                          : "bad(ok=" + std::to_string(ok) + ",error=" + std::to_string(GetLastError()) +
                                ",size=" + std::to_string(size) + ")";
  char buf[64];
  size = sizeof(buf);
  SetLastError(0);
  ok = pfc->GetServerVariable(pfc, "NO_SUCH_VARIABLE", buf, &size);
  std::string unknown = (!ok && GetLastError() == ERROR_INVALID_INDEX)
                            ? "ok"
                            : "bad(ok=" + std::to_string(ok) + ",error=" + std::to_string(GetLastError()) + ")";
  LogLine("conn=" + std::to_string(c->id) + "\tevent=varcheck\tsmall=" + small + "\tunknown=" + unknown);
}

DWORD Deny(ConnState* c) {
  c->denied = true;
  SetLastError(ERROR_ACCESS_DENIED);
  return SF_STATUS_REQ_ERROR;
}

DWORD OnRead(HTTP_FILTER_CONTEXT* pfc, ConnState* c, HTTP_FILTER_RAW_DATA* raw) {
  if (c->mode == kDenyRead && !c->denied) return Deny(c);
  if (c->mode == kBlock && c->seq == 1) {
    LogLine("conn=" + std::to_string(c->id) + "\tevent=blocked");
    std::string release = g_state.folder + "/release";
    struct stat st;
    for (int i = 0; i < 6000 && stat(release.c_str(), &st) != 0; i++) usleep(10000);
    LogLine("conn=" + std::to_string(c->id) + "\tevent=released");
  }
  if (c->mode != kReplace && c->mode != kRespond) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  if (c->req_header_done) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  if (!c->req_buf) c->req_buf = static_cast<char*>(pfc->AllocMem(pfc, kHeaderCap, 0));
  if (!c->req_buf || c->req_len + raw->cbInData > kHeaderCap) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return SF_STATUS_REQ_ERROR;
  }
  memcpy(c->req_buf + c->req_len, raw->pvInData, raw->cbInData);
  c->req_len += raw->cbInData;
  if (!Find(c->req_buf, c->req_len, "\r\n\r\n")) {
    raw->cbInData = 0;  // nothing goes on until the header is complete
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  c->req_header_done = true;
  if (c->mode == kRespond) {
    BOOL sent = pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER,
                                           const_cast<char*>(kRespondStatus), 0, 0);
    DWORD bytes = sizeof(kRespondBody) - 1;
    BOOL wrote = pfc->WriteClient(pfc, const_cast<char*>(kRespondBody), &bytes, 0);
    LogLine("conn=" + std::to_string(c->id) + "\tevent=respond\theader=" + (sent ? "1" : "0") +
            "\tbody=" + (wrote ? "1" : "0"));
    return SF_STATUS_REQ_FINISHED;
  }
  // Replace: pass the whole collected header (and what followed it) with the header rewritten.
  DWORD extra = sizeof(kRequestReplacement) - sizeof(kRequestOriginal);
  char* out = static_cast<char*>(pfc->AllocMem(pfc, c->req_len + extra, 0));
  if (!out) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return SF_STATUS_REQ_ERROR;
  }
  DWORD n = 0;
  const char* at = Find(c->req_buf, c->req_len, kRequestOriginal);
  if (at) {
    DWORD head = static_cast<DWORD>(at - c->req_buf);
    DWORD orig = sizeof(kRequestOriginal) - 1;
    memcpy(out, c->req_buf, head);
    n = head;
    memcpy(out + n, kRequestReplacement, sizeof(kRequestReplacement) - 1);
    n += sizeof(kRequestReplacement) - 1;
    memcpy(out + n, at + orig, c->req_len - head - orig);
    n += c->req_len - head - orig;
  } else {
    memcpy(out, c->req_buf, c->req_len);
    n = c->req_len;
  }
  raw->pvInData = out;
  raw->cbInData = n;
  raw->cbInBuffer = c->req_len + extra;
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

DWORD OnSend(HTTP_FILTER_CONTEXT* pfc, ConnState* c, HTTP_FILTER_RAW_DATA* raw) {
  const char* data = static_cast<const char*>(raw->pvInData);
  DWORD len = raw->cbInData;
  DWORD header_part = 0;  // bytes of this chunk that belong to the response header
  if (c->mode == kAlloc) return SF_STATUS_REQ_NEXT_NOTIFICATION;  // its memory is all taken
  if (!c->resp_header_done) {
    if (c->mode == kDenySend && !c->denied) return Deny(c);
    if (!c->resp_buf) c->resp_buf = static_cast<char*>(pfc->AllocMem(pfc, kHeaderCap, 0));
    if (!c->resp_buf) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return SF_STATUS_REQ_ERROR;
    }
    DWORD room = kHeaderCap - c->resp_len;
    DWORD take = len < room ? len : room;
    DWORD before = c->resp_len;
    memcpy(c->resp_buf + c->resp_len, data, take);
    c->resp_len += take;
    const char* end = Find(c->resp_buf, c->resp_len, "\r\n\r\n");
    if (end) {
      c->resp_header_done = true;
      DWORD header_len = static_cast<DWORD>(end - c->resp_buf) + 4;
      c->content_length = ContentLength(c->resp_buf, header_len);
      header_part = header_len - before;
    } else {
      header_part = len;
    }
  }
  DWORD body_len = len - header_part;
  c->body_seen += body_len;

  switch (c->mode) {
    case kDisable:
      if (!c->disabled_once) {
        c->disabled_once = true;
        BOOL ok = pfc->ServerSupportFunction(pfc, SF_REQ_DISABLE_NOTIFICATIONS, nullptr,
                                             SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST, 0);
        LogLine("conn=" + std::to_string(c->id) + "\tevent=disable\tok=" + (ok ? "1" : "0"));
      }
      break;
    case kDenyLate:
      // Body bytes of earlier chunks went out.
      if (!c->denied && c->body_seen > body_len) return Deny(c);
      break;
    case kReplace:
      if (Find(data, len, kMarker)) {
        char* out = static_cast<char*>(pfc->AllocMem(pfc, len, 0));
        if (!out) break;
        memcpy(out, data, len);
        char* at;
        while ((at = const_cast<char*>(Find(out, len, kMarker))) != nullptr) {
          memcpy(at, kMarkerReplacement, sizeof(kMarkerReplacement) - 1);
        }
        raw->pvInData = out;
        raw->cbInBuffer = len;
      }
      break;
    case kHoldEor:
    case kHoldLast: {
      if (body_len == 0) break;
      if (!c->hold_buf) c->hold_buf = static_cast<char*>(pfc->AllocMem(pfc, kHoldCap, 0));
      if (!c->hold_buf || c->hold_len + body_len > kHoldCap) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return SF_STATUS_REQ_ERROR;
      }
      memcpy(c->hold_buf + c->hold_len, data + header_part, body_len);
      c->hold_len += body_len;
      bool last = c->mode == kHoldLast && c->content_length >= 0 &&
                  c->body_seen == static_cast<unsigned long long>(c->content_length);
      if (last && header_part) {
        // What WriteClient writes goes out before this chunk: send the header part first.
        DWORD bytes = header_part;
        pfc->WriteClient(pfc, const_cast<char*>(data), &bytes, 0);
        header_part = 0;
      } else if (header_part) {
        // Only the header part of this chunk goes on, from a buffer of our own.
        char* out = static_cast<char*>(pfc->AllocMem(pfc, header_part, 0));
        if (!out) {
          SetLastError(ERROR_NOT_ENOUGH_MEMORY);
          return SF_STATUS_REQ_ERROR;
        }
        memcpy(out, data, header_part);
        raw->pvInData = out;
        raw->cbInBuffer = header_part;
      }
      raw->cbInData = header_part;
      if (last) Release(pfc, c, "last-chunk");
      break;
    }
    default:
      break;
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

DWORD Dispatch(HTTP_FILTER_CONTEXT* pfc, ConnState* c, DWORD type, void* pv) {
  switch (type) {
    case SF_NOTIFY_READ_RAW_DATA:
      return OnRead(pfc, c, static_cast<HTTP_FILTER_RAW_DATA*>(pv));
    case SF_NOTIFY_SEND_RAW_DATA:
      return OnSend(pfc, c, static_cast<HTTP_FILTER_RAW_DATA*>(pv));
    case SF_NOTIFY_END_OF_REQUEST:
      // hold-last without a Content-Length also ends here.
      if ((c->mode == kHoldEor || c->mode == kHoldLast) && !c->hold_released && c->hold_len) {
        Release(pfc, c, "end-of-request");
      }
      CheckVariables(pfc, c);
      c->requests_done++;
      ResetRequest(c);
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    case SF_NOTIFY_END_OF_NET_SESSION:
      if (c->mode == kWriteAtEnd) {
        std::string line = "conn=" + std::to_string(c->id) + "\tevent=write-at-end";
        for (int i = 0; i < 2; i++) {
          char text[] = "late";
          DWORD bytes = sizeof(text) - 1;
          SetLastError(0);
          BOOL ok = pfc->WriteClient(pfc, text, &bytes, 0);
          line += "\tok" + std::to_string(i) + "=" + (ok ? "1" : "0") + "\terror" + std::to_string(i) +
                  "=" + std::to_string(GetLastError());
        }
        LogLine(line);
      }
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    default:
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
}

}  // namespace

extern "C" BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer) {
  g_state.folder = RootPath("/var/lib/contract-filter");
  for (size_t i = 1; i <= g_state.folder.size(); i++) {
    if (i == g_state.folder.size() || g_state.folder[i] == '/') {
      mkdir(g_state.folder.substr(0, i).c_str(), 0755);
    }
  }
  {
    std::lock_guard<std::mutex> hold(g_state.log_lock);
    if (!g_state.log) g_state.log = fopen((g_state.folder + "/notifications.log").c_str(), "a");
  }
  char line[128];
  snprintf(line, sizeof(line), "event=getfilterversion\tserver=%#x", pVer->dwServerFilterVersion);
  LogLine(line);
  pVer->dwFilterVersion = HTTP_FILTER_REVISION;
  snprintf(pVer->lpszFilterDesc, sizeof(pVer->lpszFilterDesc), "Contract test filter");
  pVer->dwFlags = SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT | SF_NOTIFY_READ_RAW_DATA |
                  SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_PREPROC_HEADERS |
                  SF_NOTIFY_AUTH_COMPLETE | SF_NOTIFY_END_OF_NET_SESSION | SF_NOTIFY_ORDER_HIGH;
  return TRUE;
}

extern "C" DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD type, void* pv) {
  auto* c = static_cast<ConnState*>(pfc->pFilterContext);
  const char* ctx = "kept";
  if (!c) {
    c = StartConnection(pfc);
    if (!c) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return SF_STATUS_REQ_ERROR;
    }
    ctx = "new";
    if (c->mode == kAlloc) {
      // Each block is written to, so the memory is real; the loop ends at the proxy's limit.
      unsigned long long total = 0;
      for (int i = 0; i < 16384; i++) {  // at most 64 MiB when the proxy sets no limit
        void* block = pfc->AllocMem(pfc, 4096, 0);
        if (!block) break;
        memset(block, 0xA5, 4096);
        total += 4096;
      }
      LogLine("conn=" + std::to_string(c->id) + "\tevent=alloc\tbytes=" + std::to_string(total) +
              "\tstate=" + std::to_string(sizeof(ConnState)));
    }
  } else if (c->magic != kMagic) {
    ctx = "bad";
  }
  if (c->mode == kPass) return SF_STATUS_REQ_NEXT_NOTIFICATION;

  int overlap = __atomic_exchange_n(&c->inside, 1, __ATOMIC_ACQ_REL);
  c->seq++;
  DWORD len = 0;
  if (type == SF_NOTIFY_READ_RAW_DATA || type == SF_NOTIFY_SEND_RAW_DATA) {
    auto* raw = static_cast<HTTP_FILTER_RAW_DATA*>(pv);
    len = raw->cbInData;
    if (type == SF_NOTIFY_READ_RAW_DATA) {
      SaveData(c, ".read", &c->read_saved, raw->pvInData, len);
    } else {
      SaveData(c, ".send", &c->send_saved, raw->pvInData, len);
    }
  }
  LogLine("conn=" + std::to_string(c->id) + "\tseq=" + std::to_string(c->seq) + "\ttype=" +
          TypeName(type) + "\tlen=" + std::to_string(len) + "\tctx=" + ctx + "\toverlap=" +
          std::to_string(overlap) + "\tsecure=" + std::to_string(pfc->fIsSecurePort ? 1 : 0) +
          "\tuser=" + Variable(pfc, "REMOTE_USER") + "\taddr=" + Variable(pfc, "REMOTE_ADDR") +
          "\turl=" + Variable(pfc, "URL") + "\thttps=" + Variable(pfc, "HTTPS") +
          "\tctype=" + Variable(pfc, "CONTENT_TYPE") + "\tref=" +
          Variable(pfc, VENDREL_REFERENCE_VARIABLE));
  DWORD status = Dispatch(pfc, c, type, pv);
  __atomic_store_n(&c->inside, 0, __ATOMIC_RELEASE);
  return status;
}

extern "C" BOOL TerminateFilter(DWORD) {
  LogLine("event=terminate");
  std::lock_guard<std::mutex> hold(g_state.log_lock);
  if (g_state.log) {
    fclose(g_state.log);
    g_state.log = nullptr;
  }
  return TRUE;
}
