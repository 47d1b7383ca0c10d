// In-process host of one web filter connection, for unit tests of a filter: it implements the
// filter context the way vendrel-proxy does (server variables, WriteClient, AllocMem freed at
// connection end, the notification mask that SF_REQ_DISABLE_NOTIFICATIONS lowers until the
// response is complete) and collects what would reach the server and the client.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/isapi/httpfilt.h"

class FilterTestConnection {
 public:
  // flags: what the filter asked for in GetFilterVersion (the full per-request mask).
  FilterTestConnection(PFN_HTTPFILTERPROC proc, DWORD flags);
  ~FilterTestConnection();  // the connection ends: AllocMem memory is freed
  FilterTestConnection(const FilterTestConnection&) = delete;
  FilterTestConnection& operator=(const FilterTestConnection&) = delete;

  // Server variables; defaults REMOTE_ADDR "127.0.0.1", HTTPS "off", REMOTE_USER, URL and
  // CONTENT_TYPE "". Remove makes the variable unknown (ERROR_INVALID_INDEX).
  void SetVariable(const std::string& name, const std::string& value);
  void RemoveVariable(const std::string& name);
  // AllocMem returns null once the connection's memory would pass this many bytes.
  void SetMemoryLimit(size_t bytes) { memoryLimit_ = bytes; }
  // WriteClient fails from now on, as after the client went away.
  void SetClientGone(bool gone) { clientGone_ = gone; }
  void SetSecurePort(bool secure) { context_.fIsSecurePort = secure ? TRUE : FALSE; }
  // Called with the bytes of every successful WriteClient, after they were collected: a test
  // acts at a point of the filter's answer (the file vanishes while the page says "scanning").
  void OnWrite(std::function<void(std::string_view)> hook) { onWrite_ = std::move(hook); }

  // One READ_RAW_DATA / SEND_RAW_DATA notification with this chunk; what the filter passes on
  // is appended to ToServer() / ToClient(). A type outside the mask is not delivered and the
  // chunk goes on as it is. Returns the filter's status (NEXT_NOTIFICATION when not delivered).
  DWORD ClientChunk(std::string_view data);
  DWORD ServerChunk(std::string_view data);
  // The data cut at the given sizes (the rest in a last chunk); returns the last status that
  // was not NEXT_NOTIFICATION, or NEXT_NOTIFICATION. Stops once the connection ended.
  DWORD ClientData(std::string_view data, const std::vector<size_t>& sizes);
  DWORD ServerData(std::string_view data, const std::vector<size_t>& sizes);
  DWORD ClientData(std::string_view data, size_t chunk);
  DWORD ServerData(std::string_view data, size_t chunk);
  // END_OF_REQUEST; afterwards the next request starts with the full mask again.
  DWORD EndOfRequest();
  // Any notification with any record, delivered whatever the mask says.
  DWORD Notify(DWORD type, void* record);

  const std::string& ToServer() const { return toServer_; }
  const std::string& ToClient() const { return toClient_; }
  void ClearOutput() { toServer_.clear(); toClient_.clear(); }
  // Last error of the thread right after the last delivered notification.
  DWORD LastError() const { return lastError_; }
  // Notification types still delivered for the current request.
  DWORD Mask() const { return flags_ & ~disabled_; }
  // The filter said it passed a response unscanned (as the proxy's access log would show it).
  bool PassedUnscanned() const { return passedUnscanned_; }
  // The filter said it refused the response in a page of its own (SF_REQ_VENDREL_REFUSED_ON_PAGE).
  bool RefusedOnPage() const { return refusedOnPage_; }
  // The filter said the administrator stopped the request (SF_REQ_VENDREL_STOPPED).
  bool Stopped() const { return stopped_; }
  // The connection ended because the filter answered finished or error.
  bool Ended() const { return ended_; }
  // How many notifications reached the filter.
  size_t Delivered() const { return delivered_; }
  void* ContextWord() const { return context_.pFilterContext; }
  HTTP_FILTER_CONTEXT* Context() { return &context_; }
  size_t MemoryInUse() const { return memoryInUse_; }
  DWORD ConnectionId() const { return id_; }

 private:
  struct Wrapper {
    HTTP_FILTER_CONTEXT context;  // first: the callbacks cast back from the context
    FilterTestConnection* self;
  };
  static FilterTestConnection* Of(HTTP_FILTER_CONTEXT* pfc);
  static BOOL GetServerVariableCb(HTTP_FILTER_CONTEXT*, const char*, void*, DWORD*);
  static BOOL AddResponseHeadersCb(HTTP_FILTER_CONTEXT*, const char*, DWORD);
  static BOOL WriteClientCb(HTTP_FILTER_CONTEXT*, void*, DWORD*, DWORD);
  static void* AllocMemCb(HTTP_FILTER_CONTEXT*, DWORD, DWORD);
  static BOOL ServerSupportFunctionCb(HTTP_FILTER_CONTEXT*, SF_REQ_TYPE, void*, ULONG_PTR, ULONG_PTR);

  DWORD RawData(DWORD type, std::string_view data, std::string* out);
  DWORD Deliver(DWORD type, void* record);

  PFN_HTTPFILTERPROC proc_;
  DWORD flags_;
  DWORD disabled_ = 0;
  bool passedUnscanned_ = false;
  bool refusedOnPage_ = false;
  bool stopped_ = false;
  Wrapper wrapper_;
  HTTP_FILTER_CONTEXT& context_;
  std::map<std::string, std::string> variables_;
  std::vector<void*> blocks_;
  size_t memoryInUse_ = 0;
  size_t memoryLimit_ = 64u << 20;
  bool clientGone_ = false;
  bool ended_ = false;
  DWORD lastError_ = 0;
  size_t delivered_ = 0;
  DWORD id_;
  std::string toServer_;
  std::string toClient_;
  std::string addedHeaders_;
  std::function<void(std::string_view)> onWrite_;
};
