// Server data: every chunk on its way to the client. Holds the response in the object's memory
// buffer, keeps back from the client what the postpone size asks for, moves old body bytes to
// the temp file so that memory stays bounded, scans a held download once it is complete and
// releases it in order, with single keep-alive bytes while it is held.
#include <cstring>

#include "filter/pipeline/content_action.h"
#include "filter/pipeline/handlers.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/response_buffer.h"
#include "filter/pipeline/response_header.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/scan_client.h"
#include "filter/pipeline/status_window.h"
#include "filter/state/plugin_state.h"
#include "platform/time/systime.h"

namespace {

// Largest piece of a chunk that the frame handles at once.
constexpr DWORD kPieceSize = 65536;

// The buffer cannot hold the response (or the temp file cannot take its body): the request ends
// here and the proxy ends the connection.
HandlerResult FailStorage(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj) {
  PLOG("%u OBJECT STORAGE MEMORY enlargment FAILED!!! Returning error skipping object\r\n",
       static_cast<unsigned>(RequestNumber(obj)));
  DisableNotifications(pfc, kResponseNotifications);
  SetLastError(ERROR_ACCESS_DENIED);
  PLOG("ERROR NOT ENOUGH MEMORY 2\r\n");
  ReleaseRequest(obj);
  return HandlerResult::kError;
}

// Streaming responses keep only the newer half of a buffer that is more than half full; the
// older half goes to the temp file first. FALSE when the file could not take it.
BOOL DropOlderHalf(RequestObject* obj) {
  if (!obj->streaming || obj->held + 1 <= obj->capacity / 2) return TRUE;
  const DWORD count = obj->held / 2;
  PLOG("%u Memory old data size:%d bigger than half of allocated memory:%d copy size:%d mem "
       "pointer:%d\r\n",
       static_cast<unsigned>(RequestNumber(obj)), static_cast<int>(obj->held),
       static_cast<int>(obj->capacity), static_cast<int>(count),
       static_cast<int>(reinterpret_cast<uintptr_t>(obj->data)));
  // Unsent bytes must survive the drop whatever the scanning switch says, so the body part of
  // the dropped bytes is always saved (skipped requests never get here).
  if (!SaveBodyUpTo(obj, obj->memoryStart + count)) return FALSE;
  memmove(obj->data, obj->data + count, obj->held - count);
  obj->held -= count;
  obj->memoryStart += count;
  PLOG("%u DECREASED active data MEMORY SIZE. New active data chunk:%d allocated memory:%d "
       "MemBuff[0] Position in Object:%d Saved to disk:%d \r\n",
       static_cast<unsigned>(RequestNumber(obj)), static_cast<int>(obj->held),
       static_cast<int>(obj->capacity), static_cast<int>(obj->memoryStart),
       static_cast<int>(obj->savedPosition));
  return TRUE;
}

// Makes room for a chunk of length bytes. The capacity doubles plus twice the chunk, held below
// the growth limit: a chunk that fits under the limit is taken even when the doubled size would
// pass it. FALSE when the chunk cannot be held or the memory cannot be had.
BOOL Grow(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, DWORD length) {
  const unsigned long long needed = static_cast<unsigned long long>(obj->held) + length + 1;
  if (obj->capacity >= needed) return TRUE;
  unsigned long long size = 2ull * obj->capacity + 2ull * length;
  PLOG("%u ENLARGING OBJECT MEMORY buffer oldsize:%d to %d Bytes pointer old buff:%u\r\n",
       static_cast<unsigned>(RequestNumber(obj)), static_cast<int>(obj->capacity),
       static_cast<int>(size), static_cast<unsigned>(reinterpret_cast<uintptr_t>(obj->data)));
  if (size >= kGrowthLimit) size = kGrowthLimit - 1;
  if (size < needed) return FALSE;
  auto* data = static_cast<BYTE*>(pfc->AllocMem(pfc, static_cast<DWORD>(size), 0));
  if (data == nullptr) return FALSE;
  memcpy(data, obj->data, obj->held);
  obj->data = data;  // the old buffer is the proxy's to free with the connection
  obj->capacity = static_cast<DWORD>(size);
  PLOG("%u MEMORY enlarged to the size %d pointer:%u\r\n",
       static_cast<unsigned>(RequestNumber(obj)), static_cast<int>(size),
       static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)));
  return TRUE;
}

// A skipped request: the chunk passes as it came, after whatever was held back before the
// request turned skipped, so that the stream keeps its order.
HandlerResult PassSkipped(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, RequestObject* obj) {
  const DWORD length = raw->cbInData;
  const ULONGLONG before = obj->received;
  obj->received += length;
  if (RtDataRecord* r = RecordOf(obj)) r->serverBytes = SaturatedDword(obj->received);
  if (StopRequested(obj)) return StopRequest(pfc, raw, obj);
  PLOG("\r\n%d Got Skipped object pcontext:%u mmf pos:%d\r\n", RequestNumber(obj),
       static_cast<unsigned>(reinterpret_cast<uintptr_t>(pfc->pFilterContext)),
       static_cast<int>(obj->slot));
  if (obj->sent < before && obj->data != nullptr) {
    obj->received = before;
    SendToClient(pfc, obj, before - obj->sent);
    if (obj->state != kStateResponse) {
      raw->cbInData = 0;
      return HandlerResult::kNextNotification;
    }
    obj->received += length;
  }
  obj->sent += length;
  return HandlerResult::kNextNotification;
}

// The finding of a held download that the scanning folder may not take whole.
constexpr char kTooLargeToScan[] = "too large to scan";

// A held download (action 1 or the status window) larger than the hold limit, by its length or
// by what came of it: refused, or, with the administrator's PassTooLarge, passed unscanned and
// logged as such; a status window cannot turn into the file, so it is refused either way.
// kGoOn when the download is within the limit or was let go.
HandlerResult CheckHoldLimit(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, RequestObject* obj) {
  const Settings& s = g_plugin.settings;
  const bool held = !obj->skip && obj->typeChecked && obj->responseHeaderLength != 0 &&
                    (obj->postponeSize == kPostponeEverything || obj->statusWindow != kStatusWindowNone);
  if (!held) return HandlerResult::kGoOn;
  const ULONGLONG body = obj->received - obj->responseHeaderLength;
  if (body <= s.holdLimitBytes && obj->contentLength <= s.holdLimitBytes) return HandlerResult::kGoOn;
  const int n = RequestNumber(obj);
  if (s.passTooLarge == 0 || obj->statusWindow != kStatusWindowNone) {
    PLOG("%d Held download over the hold limit of %llu bytes: refused\r\n", n,
         static_cast<unsigned long long>(s.holdLimitBytes));
    return BlockRequest(pfc, raw, obj, kTooLargeToScan);
  }
  PLOG("%d Held download over the hold limit of %llu bytes: PASSED UNSCANNED\r\n", n,
       static_cast<unsigned long long>(s.holdLimitBytes));
  NotePassedUnscanned(pfc, obj, kTooLargeToScan);
  obj->skip = 1;  // what was held back goes out below, then the rest as it comes
  obj->postponeSize = 0;
  return HandlerResult::kGoOn;
}

bool KeepAliveDue(const RequestObject* obj) {
  const bool waited = GetTickCount() - obj->lastSendTick >= kKeepAliveTime;
  const bool grown = obj->received - obj->receivedAtKeepAlive >= kKeepAliveVolume;
  return (waited || grown) && obj->unsent >= kKeepAliveMinimum && obj->streaming &&
         !obj->headHeld && obj->statusWindow == kStatusWindowNone;
}

// One chunk (or piece of one) of a response that is set up: buffering, typing, the final chunk
// and delivery.
HandlerResult HandleChunk(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, RequestObject* obj,
                  DWORD tag) {
  const int n = RequestNumber(obj);
  const DWORD length = raw->cbInData;

  if (obj->skip) return PassSkipped(pfc, raw, obj);
  PLOG("%d URL:%s|File:%s| POINTERTOISAOBJECT:%d Buffer Size Entering:%d with DataSize:%d\r\n",
       n, obj->url, obj->tempFilePath, static_cast<int>(reinterpret_cast<uintptr_t>(pfc)),
       static_cast<int>(obj->capacity), static_cast<int>(length));
  if (obj->data == nullptr) return FailStorage(pfc, obj);
  if (!DropOlderHalf(obj)) return FailStorage(pfc, obj);
  if (!Grow(pfc, obj, length)) {
    if (!obj->typeChecked) {
      // Held back only to be inspected: like a header outgrowing the postpone cap, the request
      // is no longer inspected: it passes, what was held back first, unless traffic is scanned.
      obj->typeChecked = 1;
      if (g_plugin.settings.trafficScanOn != 0) return BlockRequest(pfc, raw, obj);
      obj->skip = 1;
      PLOG("SKIPPING turned on as postponed data bigger than allowed!\r\n");
      return PassSkipped(pfc, raw, obj);
    }
    PLOG("MEMORY enlargment EXCEPTION!!!\r\n");
    return FailStorage(pfc, obj);
  }

  memcpy(obj->data + obj->held, raw->pvInData, length);
  obj->held += length;
  obj->received += length;
  obj->lastChunkSize = static_cast<LONG>(length);
  PLOG("%u [%d] Mem-part:%d including new data chunk:%d File-part:%d Allocated buffer:%d \r\n",
       static_cast<unsigned>(n), static_cast<int>(obj->received), static_cast<int>(obj->held),
       static_cast<int>(length), static_cast<int>(obj->savedPosition),
       static_cast<int>(obj->capacity));
  if (RtDataRecord* r = RecordOf(obj)) r->serverBytes = SaturatedDword(obj->received);
  if (StopRequested(obj)) return StopRequest(pfc, raw, obj);

  // Header, type and action.
  if (obj->responseHeaderLength == 0) {
    HandlerResult result = CollectResponseHeader(pfc, raw, obj, tag + 0x10);
    if (result != HandlerResult::kGoOn) return result;
  }
  if (obj->responseHeaderLength != 0 && !obj->typeChecked) {
    HandlerResult result = CheckResponseType(pfc, raw, obj, tag + 0x20);
    if (result != HandlerResult::kGoOn) return result;
  }

  if (HandlerResult result = CheckHoldLimit(pfc, raw, obj); result != HandlerResult::kGoOn) return result;

  // The whole response is here: save it, type it if it never was, scan it.
  // (Compared as a body length: header + length may pass 64 bits for a length the origin made up.)
  if (!obj->finalChunk && obj->contentLength != 0 && obj->responseHeaderLength != 0 &&
      obj->received >= obj->responseHeaderLength &&
      obj->received - obj->responseHeaderLength >= obj->contentLength) {
    obj->finalChunk = 1;
    obj->postponeSize = 0;
    PLOG("%d Final chunk. SKIPPED:%d Already file saved:%d Header Data:%d Used memorybuffer "
         "size:%d file handle:%d\r\n",
         n, static_cast<int>(obj->skip), static_cast<int>(obj->savedPosition),
         static_cast<int>(obj->responseHeaderLength), static_cast<int>(obj->held), obj->tempFile);
    char finding[kVerdictSize];
    if (!FinishDownload(pfc, obj, tag + 0x30, DownloadEnd::kFinalChunk, finding))
      return BlockRequest(pfc, raw, obj, finding);
  }

  // A status window download reaches the client only as its page.
  if (obj->statusWindow != kStatusWindowNone) return RunStatusWindow(pfc, obj, raw, tag + 0x40);

  // Delivery.
  if (obj->unsent == 0 && obj->postponeSize == 0 && obj->sent + obj->lastChunkSize == obj->received) {
    PLOG("%d Sending original data to client:%d\r\n", n, static_cast<int>(obj->lastChunkSize));
    obj->sent += obj->lastChunkSize;
    // Nothing of it is held back any more (its type check was given up or it is complete):
    // memory that filled up with sent bytes is let go, so that such a response is not limited
    // by the buffer.
    if (!obj->streaming && obj->held + 1 > obj->capacity / 2) {
      obj->memoryStart += obj->held;
      obj->held = 0;
    }
    return HandlerResult::kNextNotification;
  }
  PLOG("%d Postponed data from last sending (or changed data):%d Total data unsent:%d Postponing "
       "size for this object:%d\r\n",
       n, static_cast<int>(obj->lastChunkSize), static_cast<int>(obj->unsent),
       static_cast<int>(obj->postponeSize));
  // A request that turned skipped while bytes were held back releases them all now.
  const ULONGLONG postpone = obj->skip ? 0 : obj->postponeSize;
  const ULONGLONG pending = obj->received - obj->sent;
  ULONGLONG sendable = pending > postpone ? pending - postpone : 0;
  if (!obj->streaming && obj->typeChecked && obj->responseHeaderLength != 0 &&
      sendable < obj->responseHeaderLength) {
    obj->streaming = 1;
    const bool inMemory = obj->memoryStart == 0 && obj->held >= obj->responseHeaderLength &&
                          obj->sent < obj->responseHeaderLength;
    if (inMemory && obj->postponeSize == kPostponeEverything && !obj->skip) {
      // A held download: its header waits for the verdict (or its time).
      if (!KeepHeadAside(pfc, obj)) return FailStorage(pfc, obj);
    } else if (inMemory) {
      sendable = obj->responseHeaderLength - obj->sent;
      PLOG("%d Releasing collected HTTP header data for immediate sending. Header to send:%d "
           "Memory Data colelcted till now:%d\r\n",
           n, static_cast<int>(sendable), static_cast<int>(obj->held));
    } else {
      PLOG("%d !!! releasing all collected HTTP header data for immediate sending from postponed "
           "data failed!!!. headerLength:%d cbInData:%d\r\n",
           n, static_cast<int>(obj->responseHeaderLength), static_cast<int>(length));
    }
  }
  raw->cbInData = 0;
  if (sendable > 0) {
    PLOG("%d Sending:%d Bytes to client already sent:%d SavedtoDisk:%d ABSMemDataStartPos:%d "
         "TotalDataReceivedForClient:%d\r\n",
         n, static_cast<int>(sendable), static_cast<int>(obj->sent),
         static_cast<int>(obj->savedPosition), static_cast<int>(obj->memoryStart),
         static_cast<int>(obj->received));
    return SendToClient(pfc, obj, sendable);
  }
  obj->unsent = obj->received - obj->sent;
  if (HeadDue(obj)) {
    PLOG("%d No verdict within %u s: the HTTP header goes ahead\r\n", n,
         static_cast<unsigned>(g_plugin.settings.headAfterSeconds));
    return SendToClient(pfc, obj, obj->responseHeaderLength - obj->sent);
  }
  if (KeepAliveDue(obj)) {
    PLOG("%d Sending KEEP ALIVE byte. Time from last keep alive:%u Size received from last keep "
         "alive:%u\r\n",
         n, static_cast<unsigned>(GetTickCount() - obj->lastSendTick),
         static_cast<unsigned>(obj->received - obj->receivedAtKeepAlive));
    obj->receivedAtKeepAlive = obj->received;
    return SendToClient(pfc, obj, 1);
  }
  PLOG("%d Sending skipped-postponing data For next sending:%dBytes. Next postpone size:%d "
       "Already sent to client:%d FileSaved:%d TotalData:%d\r\n",
       n, static_cast<int>(obj->unsent), static_cast<int>(obj->postponeSize),
       static_cast<int>(obj->sent), static_cast<int>(obj->savedPosition),
       static_cast<int>(obj->received));
  return HandlerResult::kNextNotification;
}

}  // namespace

HandlerResult ServerDataHandler(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, DWORD tag) {
  if (pfc == nullptr) return HandlerResult::kNextNotification;
  if (pfc->pFilterContext == kDropContext) {
    if (raw != nullptr) raw->cbInData = 0;
    return HandlerResult::kNextNotification;
  }
  if (PipelineLogOn()) {
    RequestObject* current = ConnectionObject(pfc);
    if (current != nullptr && raw != nullptr)
      PLOG("%d <<<<<<<<  <<<<<<<< Reading %d bytes FROM WEB SERVER processing...\r\n",
           RequestNumber(current), static_cast<int>(raw->cbInData));
    else
      PipelineLogText("000000 <<<<<<<<  <<<<<<<< Reading even FROM WEB SERVER processing...\r\n");
    PipelineLogText("__________________________________________________B\r\n");
  }

  RequestObject* obj = nullptr;
  bool setUp = false;
  const HandlerResult acquired = AcquiredAnswer(AcquireForServerData(pfc, &obj, &setUp));
  if (acquired != HandlerResult::kGoOn) return acquired;
  if (setUp) {
    HandlerResult result = SetUpResponse(pfc, obj, tag);
    if (result != HandlerResult::kGoOn) return result;
  }
  if (raw == nullptr || raw->pvInData == nullptr) {
    PLOG("!!!ERROR pInRawData->pvInData NULL\r\n");
    obj->skip = 1;
    return HandlerResult::kNextNotification;
  }
  if (obj->skip || raw->cbInData <= kPieceSize) {
    const HandlerResult result = HandleChunk(pfc, raw, obj, tag);
    CheckStreamCounters(obj);
    return result;
  }

  // A chunk larger than a piece goes through the frame piece by piece, so that the memory
  // buffer stays bounded whatever the proxy hands over at once; what the frame would let pass
  // as it came is written to the client here, in order.
  BYTE* const base = static_cast<BYTE*>(raw->pvInData);
  const DWORD total = raw->cbInData;
  raw->cbInData = 0;
  for (DWORD at = 0; at < total;) {
    const DWORD count = total - at < kPieceSize ? total - at : kPieceSize;
    HTTP_FILTER_RAW_DATA piece{base + at, count, count, 0};
    at += count;
    const HandlerResult result = HandleChunk(pfc, &piece, obj, tag);
    CheckStreamCounters(obj);
    if (result != HandlerResult::kNextNotification) return result;
    if (piece.cbInData != 0) {
      DWORD written = piece.cbInData;
      if (!pfc->WriteClient(pfc, piece.pvInData, &written, 0)) {
        PLOG("%d DATA SENDING TO CLIENT FAILED\r\nALL NEXT NOTIFICATIONS ARE DISABLED.\r\n",
             RequestNumber(obj));
        DisableNotifications(pfc, kAllNotifications);
        ReleaseRequest(obj);
        return HandlerResult::kNextNotification;
      }
      obj->lastSendTick = GetTickCount();
    }
    if (obj->state != kStateResponse) break;  // released on the way
  }
  return HandlerResult::kNextNotification;
}
