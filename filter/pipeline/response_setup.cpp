// Response setup: run on the first server bytes of a response, after the object was acquired.
#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/scanning_folder.h"
#include "filter/pipeline/server_variables.h"
#include "filter/pipeline/text_helpers.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/mime/mime.h"
#include "platform/time/systime.h"

namespace {

constexpr WORD kNotSet = 65535;

// Reads the URL variable into obj->url, cutting an over-long URL to 1024 characters.
BOOL ReadUrl(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj) {
  DWORD needed = 0;
  if (ReadServerVariable(pfc, "URL", obj->url, sizeof obj->url, &needed)) return TRUE;
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= sizeof obj->url) return FALSE;
  PLOG("URL over limit. Size: %d. Cutting end of url\r\n", static_cast<int>(needed));
  std::vector<char> longUrl(needed);
  if (!ReadServerVariable(pfc, "URL", longUrl.data(), needed)) return FALSE;
  CopyText(obj->url, longUrl.data());
  return TRUE;
}

// A number nobody can guess: saved downloads are later offered under a name made from it. The
// kernel's generator fills a pool of each thread 512 numbers at a time: one call per number cost
// a fifth of a passed request's time.
uint64_t Unpredictable() {
  constexpr size_t kPool = 512;
  thread_local uint64_t pool[kPool];
  thread_local size_t left = 0;
  if (left == 0) {
    size_t got = 0;
    while (got < sizeof pool) {
      const ssize_t n = getrandom(reinterpret_cast<char*>(pool) + got, sizeof pool - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < sizeof pool) {  // no getrandom: the library's source, number by number
      thread_local std::random_device device;
      for (uint64_t& v : pool) v = (static_cast<uint64_t>(device()) << 32) | device();
    }
    left = kPool;
  }
  return pool[--left];
}

// "<scanning folder>/<process>/<connection>/<object>T<yymmddhhmmss>.txt" (scanning_folder.h); the
// two numbers are random, the first chosen once per connection, so that its requests share one
// folder (made once, not per download). Stays empty without a scanning folder or when the name
// would not fit (a cut name is another file).
void FormTempFilePath(RequestObject* obj) {
  obj->tempFilePath[0] = '\0';
  const char* folder = g_plugin.settings.scanningDirectory;
  if (folder[0] == '\0') return;
  if (obj->connectionKey == 0) obj->connectionKey = Unpredictable() | 1;
  SYSTEMTIME now;
  GetLocalTime(&now);
  // Put together by hand: formatting it cost a tenth of a passed request.
  char path[sizeof obj->tempFilePath];
  size_t n = 0;
  path[0] = '\0';
  bool whole = AppendConnectionFolder(path, sizeof path, &n, obj->connectionKey) &&
               AppendText(path, sizeof path, &n, "/") &&
               AppendDecimal(path, sizeof path, &n, Unpredictable()) &&
               AppendText(path, sizeof path, &n, "T");
  for (const WORD part : {static_cast<WORD>(now.wYear % 100), now.wMonth, now.wDay, now.wHour,
                          now.wMinute, now.wSecond})
    whole = whole && AppendDecimal(path, sizeof path, &n, part, 2);
  if (!(whole && AppendText(path, sizeof path, &n, ".txt"))) return;
  // Two 64-bit random numbers name no file that exists: no look for an old one to delete (an
  // open and a stat cost a quarter of a passed request's time).
  CopyText(obj->tempFilePath, path);
}

}  // namespace

HandlerResult SetUpResponse(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, DWORD tag) {
  if (obj->slot >= kRtSlotCount) {
    if (ClaimRecord(obj)) {
      RtDataRecord* r = RecordOf(obj);
      CopyText(r->statusText, "...Entering...");
      r->serverBytes = 0;
      PLOG("MMFposition assigned:%d\r\n", static_cast<int>(obj->slot));
    }
    obj->sourceType = kSourceHttp;
  }
  obj->responseStartTick = GetTickCount();
  obj->lastStatusUpdate.wHour = kNotSet;
  obj->lastStatusUpdate.wYear = kNotSet;
  obj->downloadStart.wHour = kNotSet;
  obj->downloadStart.wYear = kNotSet;

  if (strlen(obj->url) < 5 && !ReadUrl(pfc, obj)) {
    obj->skip = 1;
    PLOG("URL getting error:%d !!!Leaving url empty and removing resources Disabling "
         "notifications returning call \r\n",
         static_cast<int>(GetLastError()));
    DisableNotifications(pfc, kAllNotifications);
    ReleaseRequest(obj);
    return HandlerResult::kNextNotification;
  }

  CopyText(obj->decodedUrl, obj->url);
  if (FindNoCase(obj->url, 4, "http", 4, tag + 0x101) != 0) {
    obj->sourceType = kSourceOther;
    char https[4];
    if (ReadServerVariable(pfc, "HTTPS", https, sizeof https) && https[0] != '\0' &&
        FindNoCase(obj->url, 6, "ftp://", 6, tag + 0x102) != 0) {
      obj->skip = 1;
      obj->sourceType = kSourceTunnel;
      PLOG("%u SSL connection (%d)\r\n", static_cast<unsigned>(RequestNumber(obj)),
           static_cast<int>(obj->sourceType));
    }
  } else {
    UrlUnescape(obj->url, obj->decodedUrl, sizeof obj->decodedUrl);
  }

  RtDataRecord* r = RecordOf(obj);
  if (r != nullptr) CopyText(r->url, obj->url);
  CopyText(obj->clientAddress, kClientAddressPlaceholder);
  char address[255];
  if (ReadServerVariable(pfc, "REMOTE_ADDR", address, sizeof address)) {
    TrimEnds(address, " ");
    CopyText(obj->clientAddress, address);
  }
  if (r != nullptr) CopyText(r->clientAddress, obj->clientAddress);
  FormTempFilePath(obj);

  if (ReadServerVariable(pfc, "CONTENT_TYPE", obj->contentType, sizeof obj->contentType)) {
    for (char* c = obj->contentType; *c; ++c)
      if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c + 32);
  }
  char user[257];
  if (ReadServerVariable(pfc, "REMOTE_USER", user, sizeof user)) {
    TrimEnds(user, " \r\n");
    CopyText(obj->userName, user);
  }
  if (r != nullptr) CopyText(r->userName, obj->userName);

  PLOG("\r\n%d New Mem object created %s \r\nURL:%s\r\nUrl decoded:%s\r\nMime Content Type:%s\r\n"
       "Content length:%s\r\nLogged user:%s\r\nFrom computer:%s\r\n Skipped:%d  MMFposition:%d "
       "HTTP code:%d\r\n",
       RequestNumber(obj), obj->host, obj->url, obj->decodedUrl, obj->contentType,
       obj->contentLengthText, obj->userName, obj->clientAddress, static_cast<int>(obj->skip),
       static_cast<int>(obj->slot), static_cast<int>(obj->httpStatus));
  if (r != nullptr) CopyText(r->statusText, obj->skip ? "Receiving  " : "Receiving http header ...");
  return HandlerResult::kGoOn;
}
