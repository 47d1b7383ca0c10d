/*
 * Gives each proxy connection its one RequestObject and clears it between messages. Client data
 * and server data each enter through their own Acquire function, which finds the object through
 * the context word, makes one when there is none, and answers whether to collect, pass on or fail.
 * Client data puts a new or Idle object into Collecting, and server data puts it into Response.
 * The resets are layered: the one for a response calls the one for the next request, then puts the
 * request's fields back.
 */
#include "filter/pipeline/request_object.h"

#include <cassert>
#include <cstring>

#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/rt_data_table.h"

void DisableNotifications(HTTP_FILTER_CONTEXT* pfc, DWORD mask) {
  if (pfc != nullptr && pfc->ServerSupportFunction != nullptr)
    pfc->ServerSupportFunction(pfc, SF_REQ_DISABLE_NOTIFICATIONS, nullptr, mask, 0);
}

void ResetForNextRequest(RequestObject* obj) {
  BYTE* data = obj->data;
  DWORD capacity = obj->capacity;
  const uint64_t connectionKey = obj->connectionKey;
  BYTE* headCopy = obj->headCopy;
  DWORD headCopyCapacity = obj->headCopyCapacity;
  // This also sets state to 0, which is kStateResponse, so a caller that wants another state must
  // set it after the reset.
  memset(obj, 0, sizeof *obj);
  obj->data = data;
  obj->capacity = capacity;
  obj->connectionKey = connectionKey;
  obj->headCopy = headCopy;
  obj->headCopyCapacity = headCopyCapacity;
  obj->slot = kRtSlotCount;
  obj->tempFile = -1;
}

void ResetForResponse(RequestObject* obj) {
  const DWORD slot = obj->slot;
  const LONG hasReferer = obj->hasReferer;
  const BYTE sourceType = obj->sourceType;
  const ULONGLONG clientBytes = obj->clientBytes;
  const DWORD requestHeaderLength = obj->requestHeaderLength;
  const LONG acceptsHtml = obj->acceptsHtml;
  const LONG wholeFileAsked = obj->wholeFileAsked;
  // The URL needs a full copy because the reset wipes the array inside the object. A further field
  // that is to outlive the request must be both saved before the reset and restored after it.
  char url[sizeof obj->url];
  memcpy(url, obj->url, sizeof url);
  ResetForNextRequest(obj);
  obj->slot = slot;
  obj->hasReferer = hasReferer;
  obj->sourceType = sourceType;
  obj->clientBytes = clientBytes;
  obj->requestHeaderLength = requestHeaderLength;
  obj->acceptsHtml = acceptsHtml;
  obj->wholeFileAsked = wholeFileAsked;
  memcpy(obj->url, url, sizeof url);
}

void ClearStream(RequestObject* obj) {
  obj->lastChunkSize = 0;
  obj->held = 0;
  obj->savedPosition = 0;
  // sent and memoryStart keep their values, so sent may now exceed received; the counter rules
  // hold again only after a full reset.
  obj->received = 0;
  obj->postponeSize = 0;
  obj->unsent = 0;
  obj->contentLengthText[0] = '\0';
  obj->contentLength = 0;
  obj->headHeld = 0;
}

void CheckStreamCounters([[maybe_unused]] const RequestObject* obj) {
  if (obj->state != kStateResponse) return;
  assert(obj->sent <= obj->received);
  assert(obj->memoryStart + obj->held <= obj->received);
  assert(obj->held <= obj->capacity);
  // The subtraction is unsigned and relies on the first assertion: with received 1000 and sent
  // 600, unsent may be at most 400.
  assert(obj->unsent <= obj->received - obj->sent);
  assert(obj->savedPosition <= obj->memoryStart + obj->held);
}

namespace {

// Gives obj a request buffer from the connection's memory; capacity stays 0 when there is none.
void TakeBuffer(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj) {
  obj->data = static_cast<BYTE*>(pfc->AllocMem(pfc, kRequestBufferSize, 0));
  obj->capacity = obj->data != nullptr ? kRequestBufferSize : 0;
}

RequestObject* NewObject(HTTP_FILTER_CONTEXT* pfc) {
  auto* obj = static_cast<RequestObject*>(pfc->AllocMem(pfc, sizeof(RequestObject), 0));
  if (obj == nullptr) {
    DisableNotifications(pfc, kResponseNotifications);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    PLOG("ERROR NOT ENOUGH MEMORY ISAALLOC1\r\n");
    return nullptr;
  }
  // The connection's fields that ResetForNextRequest keeps start here: the memory the proxy
  // gives holds anything, and a key is drawn only while it is 0.
  obj->data = nullptr;
  obj->capacity = 0;
  obj->connectionKey = 0;
  obj->headCopy = nullptr;
  obj->headCopyCapacity = 0;
  ResetForNextRequest(obj);
  // The context word is set only once the fields are initialised; from here on ConnectionObject
  // finds this object.
  pfc->pFilterContext = obj;
  return obj;
}

}  // namespace

Acquired AcquireForClientData(HTTP_FILTER_CONTEXT* pfc, RequestObject** out) {
  RequestObject* obj = ConnectionObject(pfc);
  *out = nullptr;
  // ConnectionObject gives null for a dropped connection as well as for one without an object.
  // Dropped ones must leave here, or the code below would make a new object and overwrite the drop
  // mark.
  if (pfc == nullptr || pfc->pFilterContext == kDropContext) return Acquired::kPassOn;
  if (obj == nullptr) {
    obj = NewObject(pfc);
    if (obj == nullptr) return Acquired::kFailed;
    obj->state = kStateCollecting;
    // Without a request buffer the request is not collected: its first chunk overflows the
    // (empty) buffer and passes on untracked.
    TakeBuffer(pfc, obj);
    if (obj->data == nullptr) PLOG("Exception in memory creation for new object!!!");
  } else if (obj->state == kStateIdle) {
    // Logged before the reset, which clears the former URL.
    PLOG("%d New object on HTTP REQUEST via same channel Reusing data object buffer:%u size:%d "
         "former url:%s\r\n",
         RequestNumber(obj), static_cast<unsigned>(reinterpret_cast<uintptr_t>(obj->data)),
         static_cast<int>(obj->capacity), obj->url);
    ResetForNextRequest(obj);
    obj->state = kStateCollecting;
  } else if (obj->state != kStateCollecting) {
    PLOG("%d Object already initiated sending data from client to server>\r\n"
         "===================================\r\n",
         RequestNumber(obj));
    *out = obj;
    return Acquired::kPassOn;
  }
  *out = obj;
  return Acquired::kCollect;
}

Acquired AcquireForServerData(HTTP_FILTER_CONTEXT* pfc, RequestObject** out, bool* setUp) {
  *out = nullptr;
  *setUp = false;
  if (pfc == nullptr || pfc->pFilterContext == kDropContext) return Acquired::kPassOn;
  RequestObject* obj = ConnectionObject(pfc);
  // Later chunks of a response leave here with *setUp false. An object in Response without a
  // buffer goes on instead, so an allocation that failed before is tried again.
  if (obj != nullptr && obj->data != nullptr && obj->state == kStateResponse) {
    *out = obj;
    return Acquired::kCollect;
  }
  if (obj == nullptr) {
    obj = NewObject(pfc);
    if (obj == nullptr) return Acquired::kFailed;
    obj->state = kStateIdle;  // nothing to carry over
  }
  const LONG was = obj->state;
  // These states mean a request is waiting for its answer. kStateOtherMethod is not among them, so
  // such a request's URL and slot are cleared like those of a finished one.
  if (was == kStateGet || was == kStatePost || was == kStateCollecting || was == kStateConnect) {
    PLOG("%u Object initiated on same channel during client http REQUEST. Object buffer:%u "
         "size:%d url:%s\r\n",
         static_cast<unsigned>(RequestNumber(obj)),
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(obj->data)),
         static_cast<int>(obj->capacity), obj->url);
    ResetForResponse(obj);
  } else {
    PLOG("%u New object on same channel Reusing:%d data object buffer:%u size:%d former url:%s\r\n",
         static_cast<unsigned>(RequestNumber(obj)), was == kStateIdle ? 1 : 0,
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(obj->data)),
         static_cast<int>(obj->capacity), obj->url);
    ResetForNextRequest(obj);
  }
  obj->state = kStateResponse;
  obj->httpStatus = 0;
  // Both resets keep the buffer, so it is allocated only when the connection has none yet.
  if (obj->data == nullptr) TakeBuffer(pfc, obj);
  *out = obj;
  // *out is already set, so the caller gets the object even with kFailed; when NewObject fails,
  // *out stays null.
  if (obj->data == nullptr) {
    DisableNotifications(pfc, kResponseNotifications);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    PLOG("!!!ERROR NOT ENOUGH MEMORY 1\r\n");
    return Acquired::kFailed;
  }
  *setUp = true;
  return Acquired::kCollect;
}
