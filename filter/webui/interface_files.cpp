// Reading and sending the interface files.
#include "filter/webui/interface_files.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "filter/pipeline/pipeline_log.h"
#include "filter/state/plugin_state.h"
#include "filter/webui/interface_page.h"
#include "platform/fs/fs.h"

namespace {

constexpr char kRestricted[] = "$<>%;?! ";

std::string InterfaceFolder() {
  return std::string(g_plugin.settings.path) + "/" + kInterfaceFolder;
}

// Opens a file of the interface folder for reading; never through a link or out of the folder.
int OpenInterfaceFile(const char* name) {
  if (g_plugin.settings.path[0] == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  return FsOpenBeneath(InterfaceFolder().c_str(), name);
}

HandlerResult WrongRequest(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj) {
  const unsigned error = static_cast<unsigned>(GetLastError());
  const std::string text = AnswerHeadText({.version = "HTTP/1.0", .fields = "Pragma: no-cache\r\n"}) +
                           "Wrong or expired request. Error:" + std::to_string(error);
  WriteAnswer(pfc, text.data(), text.size());
  ReleaseRequest(obj);
  return HandlerResult::kFinished;
}

// A file answer: the buffer, the head (or the answer built in front of the file), the blocks.
HandlerResult SendFile(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, int fd, PageWriter* answer) {
  const int n = RequestNumber(obj);
  BYTE* buffer = obj->data;
  DWORD size = obj->capacity;
  if (buffer == nullptr || size == 0) {
    buffer = static_cast<BYTE*>(pfc->AllocMem(pfc, kFileSendBuffer, 0));
    size = buffer != nullptr ? kFileSendBuffer : 0;
    obj->data = buffer;
    obj->capacity = size;
    PLOG("%d allocated buffer for sending size:%d pointer:%d\r\n", n, static_cast<int>(size),
         static_cast<int>(reinterpret_cast<uintptr_t>(buffer)));
  } else {
    PLOG("%d Reusing  buffer for sending size:%d pointer:%d \r\n", n, static_cast<int>(size),
         static_cast<int>(reinterpret_cast<uintptr_t>(buffer)));
  }
  if (buffer == nullptr) {
    FsClose(fd);
    return WrongRequest(pfc, obj);
  }
  DisableNotifications(pfc, kAllNotifications);
  const LONGLONG fileSize = FsSize(fd);
  if (answer == nullptr) {
    // The files are pages too (the start page, help): the policy of the pages, without inline
    // script. Their length is known, so the head says it.
    const std::string length = "Content-Length: " + std::to_string(static_cast<unsigned>(fileSize)) + "\r\n";
    const std::string policy = PolicyText("");
    const std::string header = AnswerStatusAndFields(
        {.cache = nullptr, .fields = length.c_str(), .close = false, .policy = policy.c_str()});
    pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER, const_cast<char*>(header.c_str()), 0, 0);
  } else {
    PLOG("%d Sending monitor header buffer before file tail. Size:%u\r\n", n,
         static_cast<unsigned>(answer->length));
    answer->Flush();
  }
  long long sent = 0, read = 0;
  DWORD last = 0;
  for (;;) {
    DWORD got = 0;
    if (!FsRead(fd, buffer, size, &got)) {
      PLOG("\r\nMONITOR: FAILED TO READ FILE!!!\r\n");
      FsClose(fd);
      ReleaseRequest(obj);
      return HandlerResult::kError;
    }
    read += got;
    last = got;
    const bool ok = got == 0 || WriteAnswer(pfc, buffer, got);
    if (ok) sent += got;
    PLOG("%d Sending file chunk of size:%u sent already:%d read already:%d lastclientwrite:%d\r\n",
         n, static_cast<unsigned>(got), static_cast<int>(sent), static_cast<int>(read),
         static_cast<int>(last));
    if (!ok || got < size) break;
  }
  PLOG("%d Sending file END sent already:%d read already:%d lastclientwrite:%d\r\n", n,
       static_cast<int>(sent), static_cast<int>(read), static_cast<int>(last));
  FsClose(fd);
  ReleaseRequest(obj);
  return HandlerResult::kFinished;
}

}  // namespace

DWORD ReadInterfaceFile(const char* name, char* buffer, DWORD count) {
  const int fd = OpenInterfaceFile(name);
  if (fd < 0) return 0;
  DWORD got = 0;
  if (!FsRead(fd, buffer, count, &got)) {
    PLOG("\r\nMONITOR: FAILED TO READ hdr FILE!!!\r\n");
    got = 0;
  }
  FsClose(fd);
  return got;
}

HandlerResult ServeInterfaceFile(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, const char* folder,
                                 const char* name) {
  const int n = RequestNumber(obj);
  PLOG("%d M0nitor.Isa file request serving:%.250s\r\n", n, name);
  if (strpbrk(name, kRestricted) != nullptr || strstr(name, "..") != nullptr) {
    PLOG("%d M0nitor.Isa file serving request found restricted characters\r\n", n);
    return HandlerResult::kFinished;
  }
  if (strlen(name) >= kInterfaceNameLimit) {
    PLOG("%d M0nitor.Isa file serving request found too long reques\r\n", n);
    return HandlerResult::kFinished;
  }
  const std::string relative = folder[0] != '\0' ? std::string(folder) + "/" + name : name;
  const int fd = OpenInterfaceFile(relative.c_str());
  if (fd < 0) {
    PLOG("%d File not found\r\n", n);
    return WrongRequest(pfc, obj);
  }
  return SendFile(pfc, obj, fd, nullptr);
}

HandlerResult ServeWithTemplate(InterfaceRequest* r, const char* name,
                                void (*appendData)(InterfaceRequest*)) {
  const int fd = OpenInterfaceFile(name);
  if (fd < 0) {
    PLOG("\r\nfile not found\r\n");
    const DWORD error = GetLastError();
    RestartAnswer(r);
    SetLastError(error);
    return WrongRequest(r->pfc, r->obj);
  }
  if (appendData != nullptr) appendData(r);
  return SendFile(r->pfc, r->obj, fd, &r->out);
}
