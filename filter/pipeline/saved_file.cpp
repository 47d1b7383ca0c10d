// Saved-file delivery: the clean download that a status window offered, served from the
// scanning folder under the MIME type and file name that its link carries.
#include "filter/pipeline/saved_file.h"

#include <cstdio>
#include <cstring>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/scanning_folder.h"
#include "filter/pipeline/text_helpers.h"
#include "filter/state/plugin_state.h"
#include "platform/fs/fs.h"

namespace {

constexpr char kSavedSuffix[] = ".txt.bin";
constexpr char kNameMark[] = "///////";
constexpr char kMimeOpen[] = "XMysM0d";
constexpr char kMimeClose[] = "XsysM0d";
constexpr DWORD kSearchedPart = 255;   // markers are looked for in the URL's first characters
constexpr size_t kAskedNameMax = 258;
constexpr size_t kAskedNameEnd = 1024;
constexpr size_t kFileNameMax = 259;
constexpr char kDefaultMime[] = "application/octet-stream";
constexpr char kPageHeader[] =
    "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\nPragma: "
    "no-cache\r\nConnection: close\r\n\r\n";
// A saved file is somebody's download served under the interface's own address: it must never
// run there as a page or a script.
constexpr char kContainment[] = "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox";

// The name part of a link as the status window makes it: "/[<process folder>/]<number>/<number>T<12
// digits>.txt.bin" (the temp file's folders and name below the scanning folder), followed by the
// MIME mark.
bool IsLinkName(const char* name, size_t length) {
  size_t at = 0;
  auto digits = [&](size_t least, size_t most) {
    size_t n = 0;
    while (at < length && name[at] >= '0' && name[at] <= '9' && n < most) ++at, ++n;
    return n >= least && (at >= length || name[at] < '0' || name[at] > '9');
  };
  if (at < length && name[at] == '/') ++at;
  // The folder of the process that saved it, when it had one.
  if (const char* slash = static_cast<const char*>(memchr(name + at, '/', length - at));
      slash != nullptr && IsProcessFolderName(name + at, static_cast<size_t>(slash - name - at)))
    at = static_cast<size_t>(slash - name) + 1;
  if (!digits(1, 20) || at >= length || name[at++] != '/') return false;
  if (!digits(1, 20) || at >= length || name[at++] != 'T') return false;
  if (!digits(12, 12)) return false;
  return length - at == strlen(kSavedSuffix) && memcmp(name + at, kSavedSuffix, length - at) == 0 &&
         strncmp(name + length, kMimeOpen, strlen(kMimeOpen)) == 0;
}

DWORD Find(const char* needle, const char* text, DWORD length) {
  return FindBytes(needle, text, static_cast<DWORD>(strlen(needle)), length);
}

// A MIME type that can only name a type: token characters and one "/". Types that a browser
// would run (markup, scripts, style sheets) are served as plain data.
std::string ServedMime(const std::string& asked) {
  if (asked.empty() || asked.size() > 127) return kDefaultMime;
  int slashes = 0;
  for (char c : asked) {
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       strchr("!#$&^_.+-", c) != nullptr;
    if (c == '/') ++slashes;
    else if (!token) return kDefaultMime;
  }
  if (slashes != 1) return kDefaultMime;
  std::string lower = asked;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* active : {"html", "xml", "script", "css", "svg", "multipart/x-mixed-replace"})
    if (lower.find(active) != std::string::npos) return kDefaultMime;
  return asked;
}

// The suggested name as a header parameter: printable characters without quotes, separators or
// parameter delimiters.
std::string HeaderFileName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || strchr("\"\\;/,", c) != nullptr) c = '_';
  }
  return out;
}

void Send(HTTP_FILTER_CONTEXT* pfc, const char* text) {
  DWORD n = static_cast<DWORD>(strlen(text));
  pfc->WriteClient(pfc, const_cast<char*>(text), &n, 0);
}

HandlerResult Answer(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, const char* body) {
  DisableNotifications(pfc, kAllNotifications);
  char text[512];
  snprintf(text, sizeof text, "%s%s", kPageHeader, body);
  Send(pfc, text);
  ReleaseRequest(obj);
  return HandlerResult::kFinished;
}

HandlerResult NotFound(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj) {
  PLOG("\r\nfile not found\r\n");
  char body[64];
  snprintf(body, sizeof body, "Wrong or expired request. Error:%u",
           static_cast<unsigned>(GetLastError()));
  return Answer(pfc, obj, body);
}

}  // namespace

bool ParseSavedFileUrl(const char* url, DWORD addressLength, SavedFileRequest* out) {
  const DWORD urlLength = static_cast<DWORD>(strlen(url));
  const DWORD searched = urlLength < kSearchedPart ? urlLength : kSearchedPart;
  const DWORD at = Find(kSavedSuffix, url, searched);  // 1-based
  if (at == 0 || at - 1 <= addressLength) return false;
  const size_t end = at - 1 + strlen(kSavedSuffix);
  const size_t nameLength = end - addressLength;
  if (nameLength > kAskedNameMax || end > kAskedNameEnd) {
    PLOG("!!!Asked name TOO LONG.\r\n");
    return false;
  }
  // Saved files are open to every client: only a link of the status window's own form names one.
  if (!IsLinkName(url + addressLength, nameLength)) return false;

  // The suggested name: after the last name mark (the link puts it last) up to " HTTP/" or the
  // line end, trimmed.
  out->fileName.clear();
  const char* mark = nullptr;
  for (const char* at = strstr(url + end, kNameMark); at != nullptr; at = strstr(at + 1, kNameMark))
    mark = at;
  if (mark != nullptr) {
    const char* from = mark + strlen(kNameMark);
    size_t length = strcspn(from, "\r\n");
    if (const char* http = strstr(from, " HTTP/"); http != nullptr && http < from + length)
      length = static_cast<size_t>(http - from);
    if (length > kFileNameMax) length = kFileNameMax;
    std::string name(from, length);
    const char* trim = " \"\r\n";
    name.erase(0, name.find_first_not_of(trim));
    const size_t last = name.find_last_not_of(trim);
    name.erase(last == std::string::npos ? 0 : last + 1);
    out->fileName = name;
    PLOG("\r\nRealfilename found:\r\n");
  }

  // The name below the scanning folder; it can only name something inside it.
  std::string asked(url + addressLength, nameLength);
  for (char& c : asked)
    if (c == '\\') c = '/';
  for (size_t dots; (dots = asked.find("..")) != std::string::npos;) asked[dots] = '!';
  for (char& c : asked)
    if (c == '%' || c == '<') c = '!';
  asked.erase(0, asked.find_first_not_of('/'));
  out->askedName = asked;

  const DWORD open = Find(kMimeOpen, url, searched);
  const DWORD close = Find(kMimeClose, url, searched);
  if (open != 0 && close != 0 && close > open + strlen(kMimeOpen)) {
    const size_t from = open - 1 + strlen(kMimeOpen);
    out->mimeType.assign(url + from, close - 1 - from);
    PLOG("\r\nRealcontentype found:\r\n");
  } else {
    out->mimeType = kDefaultMime;
    PLOG("\r\nRealcontentype NOT found:\r\n");
  }
  return true;
}

HandlerResult ServeSavedFile(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj,
                             DWORD addressLength, DWORD tag) {
  (void)tag;
  if (obj == nullptr) {
    PLOG("Couldnt map file\r\n");
    DisableNotifications(pfc, kAllNotifications);
    char text[256];
    snprintf(text, sizeof text, "%sInternal error. PRD.:%u GLE.:%u", kPageHeader, 0u,
             static_cast<unsigned>(GetLastError()));
    Send(pfc, text);
    return HandlerResult::kFinished;
  }
  const int n = RequestNumber(obj);
  PLOG("%d Monitor  file request serving:\r\n", n);
  SavedFileRequest request;
  if (!ParseSavedFileUrl(obj->url, addressLength, &request)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return NotFound(pfc, obj);
  }
  const char* folder = g_plugin.settings.scanningDirectory;
  PLOG("%d Asked filename:%s/%s\r\n", n, folder, request.askedName.c_str());

  const int fd = FsOpenBeneath(folder, request.askedName.c_str());
  if (fd < 0) return NotFound(pfc, obj);
  obj->tempFile = fd;
  const LONGLONG size = FsSize(fd);

  BYTE* buffer = obj->data;
  DWORD bufferSize = obj->capacity;
  if (buffer == nullptr || bufferSize == 0) {
    buffer = static_cast<BYTE*>(pfc->AllocMem(pfc, kSavedFileBuffer, 0));
    bufferSize = kSavedFileBuffer;
    PLOG("%d allocated buffer for sending size:%d pointer:%d\r\n", n, static_cast<int>(bufferSize),
         static_cast<int>(reinterpret_cast<uintptr_t>(buffer)));
  } else {
    PLOG("%d Reusing  buffer for sending size:%d pointer:%d \r\n", n, static_cast<int>(bufferSize),
         static_cast<int>(reinterpret_cast<uintptr_t>(buffer)));
  }
  if (buffer == nullptr) {
    PLOG("Couldnt map file\r\n");
    FsClose(fd);
    obj->tempFile = -1;
    char body[96];
    snprintf(body, sizeof body, "Internal error. PRD.:%u GLE.:%u", static_cast<unsigned>(n),
             static_cast<unsigned>(GetLastError()));
    return Answer(pfc, obj, body);
  }

  DisableNotifications(pfc, kAllNotifications);
  const std::string mime = ServedMime(request.mimeType);
  char status[512];
  if (request.fileName.size() >= 3)
    snprintf(status, sizeof status,
             "200 OK\r\nContent-Type: %s\r\nContent-Disposition: \"attachment\";\tfilename=%s\r\n"
             "Content-Length: %lld",
             mime.c_str(), HeaderFileName(request.fileName).c_str(), static_cast<long long>(size));
  else
    snprintf(status, sizeof status, "200 OK\r\nContent-Type: %s\r\nContent-Length: %lld",
             mime.c_str(), static_cast<long long>(size));
  PLOG("%d Sending Header:%s\r\nMemory pointer:%u size:%u\r\n", n, status,
       static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)), static_cast<unsigned>(bufferSize));
  pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER, status,
                             reinterpret_cast<ULONG_PTR>(kContainment), 0);

  long long sent = 0, read = 0;
  DWORD lastWrite = 0;
  for (;;) {
    DWORD got = 0;
    if (!FsRead(fd, buffer, bufferSize, &got)) {
      PLOG("\r\nMONITOR: FAILED TO READ FILE!!!\r\n");
      FsClose(fd);
      obj->tempFile = -1;
      ReleaseRequest(obj);
      return HandlerResult::kError;
    }
    read += got;
    if (got > 0) {
      lastWrite = got;
      const BOOL ok = pfc->WriteClient(pfc, buffer, &lastWrite, 0);
      if (ok) sent += lastWrite;
      PLOG("%d Sending file chunk of size:%u sent already:%d read already:%d lastclientwrite:%d\r\n",
           n, static_cast<unsigned>(got), static_cast<int>(sent), static_cast<int>(read),
           static_cast<int>(lastWrite));
      if (!ok) break;
    }
    if (got < bufferSize) break;
  }
  PLOG("%d Sending file END sent already:%d read already:%d lastclientwrite:%d\r\n", n,
       static_cast<int>(sent), static_cast<int>(read), static_cast<int>(lastWrite));
  FsClose(fd);
  obj->tempFile = -1;
  ReleaseRequest(obj);
  return HandlerResult::kFinished;
}
