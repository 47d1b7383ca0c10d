// Sending held bytes to the client and saving body bytes to the temp file.
#include "filter/pipeline/response_buffer.h"

#include <cstring>
#include <vector>

#include "filter/pipeline/coded_type.h"
#include "filter/pipeline/content_action.h"
#include "filter/pipeline/detect_real_type.h"
#include "filter/pipeline/file_helpers.h"
#include "filter/pipeline/handlers.h"
#include "filter/pipeline/header_fields.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/scan_client.h"
#include "filter/pipeline/server_variables.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/time/systime.h"

namespace {

// The counters after count bytes reached the client.
void CountSent(RequestObject* obj, ULONGLONG count) {
  obj->sent += count;
  obj->lastSendTick = GetTickCount();
  if (obj->received < obj->sent) {
    PLOG("\r\nMem Corruption!!!Error Failure!!!\r\n");
    obj->received = obj->sent;
    obj->unsent = 0;
  } else {
    obj->unsent = obj->received - obj->sent;
  }
}

// The client is gone or the bytes cannot be had: nothing more of this request reaches the
// filter.
void GiveUp(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj) {
  DisableNotifications(pfc, kAllNotifications);
  ReleaseRequest(obj);
}

}  // namespace

HandlerResult SendFromMemory(HTTP_FILTER_CONTEXT* pfc, DWORD offset, DWORD count) {
  RequestObject* obj = ConnectionObject(pfc);
  if (obj == nullptr) {
    DisableNotifications(pfc, kAllNotifications);
    return HandlerResult::kNextNotification;
  }
  DWORD written = count;
  if (pfc->WriteClient(pfc, obj->data + offset, &written, 0)) {
    CountSent(obj, written);
    PLOG("%d Data sent OK from:MemBuf[%d] %dBytes Postponed data For next sending%d Postpone "
         "size for next postponing:%d\r\n",
         RequestNumber(obj), static_cast<int>(offset), static_cast<int>(written),
         static_cast<int>(obj->unsent), static_cast<int>(obj->postponeSize));
  } else {
    PLOG("%d DATA SENDING TO CLIENT FAILED\r\nALL NEXT NOTIFICATIONS ARE DISABLED.\r\n",
         RequestNumber(obj));
    GiveUp(pfc, obj);
  }
  return HandlerResult::kNextNotification;
}

HandlerResult SendFromFile(ULONGLONG count, HTTP_FILTER_CONTEXT* pfc, ULONGLONG fileOffset) {
  RequestObject* obj = ConnectionObject(pfc);
  if (obj == nullptr) {
    DisableNotifications(pfc, kAllNotifications);
    return HandlerResult::kNextNotification;
  }
  const int n = RequestNumber(obj);
  int fd = FsOpen(obj->tempFilePath, FS_READ, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_EXISTING,
                  FS_ATTR_NORMAL);
  PLOG("%d Sending %llu Bytes from filepos:%llu (size:%lld). FromFile:%.255s\r\n", n,
       static_cast<unsigned long long>(count), static_cast<unsigned long long>(fileOffset),
       static_cast<long long>(fd >= 0 ? FsSize(fd) : -1), obj->tempFilePath);
  if (fd < 0) {
    PLOG("%d Failed to open file for data sending. Error:%d\r\n", n,
         static_cast<int>(GetLastError()));
    GiveUp(pfc, obj);
    return HandlerResult::kNextNotification;
  }
  // One block per proxy thread, kept for the thread's life: sends from the file come often
  // (every keep-alive byte of a held download) and need no allocation each.
  static thread_local std::vector<BYTE> block(kFileSendBlock);
  bool failed = FsSeek(fd, static_cast<LONGLONG>(fileOffset), FS_BEGIN) < 0;
  if (failed)
    PLOG("%d SendFromFile FAILED TO READ FILE. Error:%d\r\n", n, static_cast<int>(GetLastError()));
  while (!failed && count > 0) {
    DWORD got = 0;
    const DWORD want = count < kFileSendBlock ? static_cast<DWORD>(count) : kFileSendBlock;
    // A file that ends before the bytes it should hold fails like a read error: the client must
    // not get a stream with a hole in it.
    if (!FsRead(fd, block.data(), want, &got) || got == 0) {
      PLOG("%d SendFromFile FAILED TO READ FILE. Error:%d\r\n", n,
           static_cast<int>(GetLastError()));
      failed = true;
      break;
    }
    DWORD written = got;
    if (!pfc->WriteClient(pfc, block.data(), &written, 0)) {
      PLOG("%d Failed to send data from file. (Client disconnected)\r\n", n);
      failed = true;
      break;
    }
    CountSent(obj, written);
    count -= got;
    PLOG("%d Sent %d Bytes from file.Remaining:%llu.\r\n", n, static_cast<int>(got),
         static_cast<unsigned long long>(count));
  }
  FsClose(fd);
  if (failed) GiveUp(pfc, obj);
  return HandlerResult::kNextNotification;
}

namespace {

// The length of the empty line that ends a header block (CR LF or a bare LF).
DWORD EmptyLineLength(const BYTE* head, DWORD length) {
  return length >= 2 && head[length - 2] == '\r' ? 2 : 1;
}

// Writes the header kept aside. A download that is whole and whose header frames nothing (no
// Content-Length, no Transfer-Encoding) gets its length, so that the client can tell the whole
// file from a cut one. True when it went out; the stream counts it as the header it stands for.
bool SendHeldHead(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj) {
  const DWORD length = obj->responseHeaderLength;
  DWORD first = length;
  char field[64] = "";
  HeaderField found;
  if (obj->finalChunk && !FindHeaderField(obj->headCopy, length, "Content-Length", &found) &&
      !FindHeaderField(obj->headCopy, length, "Transfer-Encoding", &found)) {
    first = length - EmptyLineLength(obj->headCopy, length);
    size_t at = 0;
    AppendText(field, sizeof field, &at, "Content-Length: ");
    AppendDecimal(field, sizeof field, &at, obj->received - length);
    AppendText(field, sizeof field, &at, "\r\n");
  }
  DWORD written = first;
  if (!pfc->WriteClient(pfc, obj->headCopy, &written, 0)) return false;
  if (first != length) {
    DWORD rest = static_cast<DWORD>(strlen(field));
    if (!pfc->WriteClient(pfc, field, &rest, 0)) return false;
    rest = length - first;
    if (!pfc->WriteClient(pfc, obj->headCopy + first, &rest, 0)) return false;
  }
  obj->headHeld = 0;
  CountSent(obj, length - obj->sent);
  obj->receivedAtKeepAlive = obj->received;
  PLOG("%d Held HTTP header sent:%d Bytes%s\r\n", RequestNumber(obj), static_cast<int>(length),
       first != length ? " with the length of the whole body" : "");
  return true;
}

// Whether a client of this protocol ("HTTP/1.1") would see a cut: from HTTP/1.1 on the proxy
// frames every body by its length or by chunks; an HTTP/1.0 client reads to the close.
bool ProtocolShowsCuts(const char* protocol) {
  if (strncmp(protocol, "HTTP/", 5) != 0) return false;
  const char* p = protocol + 5;
  unsigned major = 0, minor = 0;
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') major = major * 10 + static_cast<unsigned>(*p++ - '0');
  if (*p++ != '.' || *p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') minor = minor * 10 + static_cast<unsigned>(*p++ - '0');
  return major > 1 || (major == 1 && minor >= 1);
}

}  // namespace

BOOL KeepHeadAside(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj) {
  const DWORD length = obj->responseHeaderLength;
  if (obj->headCopyCapacity < length) {
    const DWORD size = length > 4096 ? length : 4096;
    auto* copy = static_cast<BYTE*>(pfc->AllocMem(pfc, size, 0));
    if (copy == nullptr) return FALSE;
    obj->headCopy = copy;  // a smaller one before is the proxy's to free with the connection
    obj->headCopyCapacity = size;
  }
  memcpy(obj->headCopy, obj->data, length);
  obj->headHeld = 1;
  char protocol[32];
  obj->cutVisible = ReadServerVariable(pfc, "SERVER_PROTOCOL", protocol, sizeof protocol) &&
                    ProtocolShowsCuts(protocol);
  PLOG("%d HTTP header of %d Bytes held until the verdict%s\r\n", RequestNumber(obj),
       static_cast<int>(length),
       obj->cutVisible ? " or the time for a keep-alive" : " (the client cannot be told of a cut)");
  return TRUE;
}

bool HeadDue(const RequestObject* obj) {
  return obj->headHeld && obj->cutVisible &&
         static_cast<ULONGLONG>(GetTickCount() - obj->responseStartTick) >=
             static_cast<ULONGLONG>(g_plugin.settings.headAfterSeconds) * 1000;
}

void SendHeadWhenDue(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj) {
  if (pfc != nullptr && HeadDue(obj)) SendHeldHead(pfc, obj);
}

HandlerResult SendToClient(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, ULONGLONG count) {
  if (obj->headHeld && count > 0) {
    const ULONGLONG head = obj->responseHeaderLength - obj->sent;
    if (!SendHeldHead(pfc, obj)) {
      PLOG("%d DATA SENDING TO CLIENT FAILED\r\nALL NEXT NOTIFICATIONS ARE DISABLED.\r\n",
           RequestNumber(obj));
      GiveUp(pfc, obj);
      return HandlerResult::kNextNotification;
    }
    count = count > head ? count - head : 0;
    if (count == 0) return HandlerResult::kNextNotification;
  }
  const ULONGLONG start = obj->sent;
  const ULONGLONG end = start + count;
  const ULONGLONG memoryEnd = obj->memoryStart + obj->held;
  const ULONGLONG header = obj->responseHeaderLength;
  // What lies in memory is at most the buffer's size: the offsets and counts there fit 32 bits.
  if (start >= obj->memoryStart && memoryEnd >= end)
    return SendFromMemory(pfc, static_cast<DWORD>(start - obj->memoryStart), static_cast<DWORD>(count));
  if (end > memoryEnd || start < header || obj->savedPosition < obj->memoryStart) {
    // Bytes neither in memory nor in the file: the stream cannot go on whole.
    PLOG("%d DATA SENDING TO CLIENT FAILED\r\nALL NEXT NOTIFICATIONS ARE DISABLED.\r\n",
         RequestNumber(obj));
    GiveUp(pfc, obj);
    return HandlerResult::kNextNotification;
  }
  if (obj->savedPosition >= end) return SendFromFile(count, pfc, start - header);
  const ULONGLONG fromFile = obj->savedPosition - start;
  SendFromFile(fromFile, pfc, start - header);
  if (obj->state != kStateResponse || obj->sent != start + fromFile)
    return HandlerResult::kNextNotification;  // released meanwhile
  return SendFromMemory(pfc, static_cast<DWORD>(obj->sent - obj->memoryStart),
                        static_cast<DWORD>(count - fromFile));
}

BOOL SaveBodyUpTo(RequestObject* obj, ULONGLONG end) {
  if (obj->skip) return TRUE;
  ULONGLONG from = obj->responseHeaderLength;
  if (obj->savedPosition > from) from = obj->savedPosition;
  if (obj->memoryStart > from) from = obj->memoryStart;
  if (end <= from) return TRUE;
  if (obj->savedPosition == 0) TakeOverSpareFile(obj->tempFilePath);
  if (!AppendToFile(obj->tempFilePath, obj->data + (from - obj->memoryStart), static_cast<DWORD>(end - from)))
    return FALSE;
  obj->savedPosition = end;
  return TRUE;
}

BOOL SpoolBody(RequestObject* obj) { return SaveBodyUpTo(obj, obj->memoryStart + obj->held); }

// Types a request that reached its end untyped (with traffic scanning on) and chooses its
// action; false when the action blocks it.
static bool TypeAtEnd(RequestObject* obj, DWORD tag) {
  if (g_plugin.settings.trafficScanOn == 0 || obj->typeChecked) return true;
  if (DetectBodyType(obj, tag, true) == CodedTypeResult::kBomb) return false;
  obj->typeChecked = 1;
  if (ChooseAction(obj, tag + 1) == SCANNER_BLOCK) {
    PLOG("%d BLOCKED.\r\n", RequestNumber(obj));
    return false;
  }
  return true;
}

bool FinishDownload(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, DWORD tag, DownloadEnd end,
                    char* finding) {
  memset(finding, 0, kVerdictSize);
  const int n = RequestNumber(obj);
  if (!obj->skip && !TypeAtEnd(obj, tag)) return false;
  obj->postponeSize = 0;
  // A response that ended without a body (the answer to a HEAD request, an empty file) goes to
  // the client as the server sent it: no file was written, so there is nothing to scan.
  if (obj->responseHeaderLength != 0 && obj->received <= obj->responseHeaderLength) {
    obj->statusWindow = kStatusWindowNone;
    PLOG("%d No body: nothing to scan\r\n", n);
    return true;
  }
  if (end == DownloadEnd::kEndOfRequest)
    PLOG("%d End request file finish. SKIPPED:%d Already file saved:%d Header Data:%d Used "
         "memorybuffer size:%d file handle:%d\r\n",
         n, static_cast<int>(obj->skip), static_cast<int>(obj->savedPosition),
         static_cast<int>(obj->responseHeaderLength), static_cast<int>(obj->held), obj->tempFile);
  // A status window download is scanned by the window, which shows the scan.
  const bool pending = obj->statusWindow == kStatusWindowNone &&
                       (end == DownloadEnd::kFinalChunk || obj->unsent != 0);
  const bool scan = g_plugin.settings.trafficScanOn != 0 && !obj->skip && pending;
  // A body the file could not take whole is not scanned in part, and not delivered.
  if (!SpoolBody(obj) && scan) {
    CopyText(finding, kVerdictSize, kNotSavedForScanning);
    obj->gatewayCause = GatewayCause::kCannotSave;
    return false;
  }
  if (!scan) return true;
  char* verdict = finding;
  if (ScanFile(obj, pfc, verdict, FALSE) == ScanVerdict::kClean) {
    verdict[0] = '\0';
    return true;
  }
  if (end == DownloadEnd::kFinalChunk)
    PLOG("%d %s Antivirus Blocked download. Reason:%.240s\r\n", n, obj->url, verdict);
  else
    PLOG("%d %s Antivirus Blocked download on END request. Reason:%.240s\r\n", n, obj->url,
         verdict);
  return false;
}

