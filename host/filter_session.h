// The filters of one client connection: a filter context per filter, the notification masks,
// AllocMem memory, and the calls through the filter chain in calling order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/filter_library.h"
#include "platform/isapi/httpfilt.h"

// What the connection offers its filters.
class FilterHost {
 public:
  virtual ~FilterHost() = default;
  // Writes bytes to the client socket; false once the client is gone.
  virtual bool SendToClient(const char* data, size_t len) = 0;
  // A server variable's value; false for a name the proxy does not know.
  virtual bool ServerVariable(const char* name, std::string* value) = 0;
  // Request header access for PREPROC_HEADERS and AUTH_COMPLETE ("Host:" or "method"...).
  virtual bool GetRequestHeader(const char* name, std::string* value) = 0;
  virtual bool SetRequestHeader(const char* name, const char* value, bool add) = 0;
  // A filter let the current response go to the client without its scan.
  virtual void NotePassedUnscanned() = 0;
  // A filter refused the current response in a page of its own, whose status stands.
  virtual void NoteRefusedOnPage() = 0;
  // The administrator stopped the current request through a filter.
  virtual void NoteStopped() = 0;
};

// What a walk through the filter chain answers, in rising order of weight: the worst answer of
// a walk and of the calls made inside it wins.
enum class FilterOutcome {
  kContinue,      // every filter let the notification go on
  kFinishedKeep,  // a filter finished the request; the connection may stay
  kFinished,      // a filter finished the request and the connection
  kError,         // a filter answered error (its last error in error())
};
const char* FilterOutcomeText(FilterOutcome outcome);

class FilterSession;

struct FilterSlot {
  HTTP_FILTER_CONTEXT context;  // ServerContext points at this slot
  FilterSession* session;
  size_t index;
  DWORD disabled;  // types held off until the current response is complete
};

class FilterSession {
 public:
  FilterSession(const std::vector<LoadedFilter>* filters, FilterGate* gate, FilterHost* host,
                uint64_t memory_limit, DWORD connection_id);
  ~FilterSession();
  FilterSession(const FilterSession&) = delete;
  FilterSession& operator=(const FilterSession&) = delete;

  // Whether some filter takes this notification type now.
  bool Wants(DWORD type) const;

  // READ_RAW_DATA through the chain: *data/*len/*capacity describe the chunk on entry and what
  // goes on on return.
  FilterOutcome ReadRaw(char** data, DWORD* len, DWORD* capacity);

  // Sends bytes to the client through SEND_RAW_DATA of the filters from first on. The bytes may
  // be changed in place up to capacity. A chain started by the proxy (first 0) marks the stream
  // altered only when a filter changed the chunk.
  FilterOutcome SendRaw(size_t first, char* data, size_t len, size_t capacity);

  // A notification without data (END_OF_REQUEST, END_OF_NET_SESSION) or with a header record.
  FilterOutcome Notify(DWORD type);
  FilterOutcome NotifyPreprocHeaders();
  FilterOutcome NotifyAuthComplete();

  // End of a response: every filter gets its full notification set back; altered is cleared.
  void ResetForNextRequest();

  void SetSecure(bool secure);
  bool altered() const { return altered_; }
  // A changed stream that still reached the client as the proxy offered it (the same head, byte
  // for byte, and the same number of bytes), so the client reads the response's framing right:
  // a filter that held bytes back and wrote them later itself.
  bool StreamIntact() const;
  bool client_gone() const { return client_gone_; }
  // The status of the response head the client got for this request, 0 when none went out.
  int DeliveredStatus() const;
  // The proxy's own write to the client failed: from now on WriteClient fails as well.
  void MarkClientGone() { client_gone_ = true; }
  DWORD error() const { return error_; }
  // Outcome of calls made inside filter callbacks (WriteClient's chain), worst first.
  FilterOutcome TakePending();
  // Header lines filters added with AddResponseHeaders, for the next head the proxy writes.
  std::string TakeAddedHeaders();
  DWORD connection_id() const { return connection_id_; }

  // Filter context callbacks.
  static BOOL GetServerVariable(HTTP_FILTER_CONTEXT* pfc, const char* name, void* buffer, DWORD* size);
  static BOOL AddResponseHeaders(HTTP_FILTER_CONTEXT* pfc, const char* headers, DWORD reserved);
  static BOOL WriteClient(HTTP_FILTER_CONTEXT* pfc, void* buffer, DWORD* bytes, DWORD reserved);
  static void* AllocMem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD reserved);
  static BOOL ServerSupportFunction(HTTP_FILTER_CONTEXT* pfc, SF_REQ_TYPE request, void* data,
                                    ULONG_PTR ul1, ULONG_PTR ul2);
  static BOOL GetHeader(HTTP_FILTER_CONTEXT* pfc, const char* name, void* buffer, DWORD* size);
  static BOOL SetHeader(HTTP_FILTER_CONTEXT* pfc, const char* name, const char* value);
  static BOOL AddHeader(HTTP_FILTER_CONTEXT* pfc, const char* name, const char* value);
  static BOOL GetUserToken(HTTP_FILTER_CONTEXT* pfc, void** token);

 private:
  bool Eligible(size_t index, DWORD type) const;
  // The chain walk of every notification: type to each eligible filter from first on, until one
  // answers other than "next notification" (or handled), or a raw chunk has no bytes left.
  // Once the gate is closed (shutdown) no filter is called and the request is finished.
  FilterOutcome Walk(size_t first, DWORD type, void* record, const HTTP_FILTER_RAW_DATA* raw);
  bool WriteFromFilter(size_t index, const char* data, size_t len);
  // Every write to the client goes through here, counted for StreamIntact.
  bool Deliver(const char* data, size_t len);
  void NotePending(FilterOutcome outcome);

  const std::vector<LoadedFilter>* filters_;
  FilterGate* gate_;
  FilterHost* host_;
  std::vector<FilterSlot> slots_;
  std::vector<void*> blocks_;
  uint64_t memory_used_ = 0;
  uint64_t memory_limit_;
  DWORD connection_id_;
  bool secure_ = false;
  bool altered_ = false;
  bool client_gone_ = false;
  DWORD error_ = 0;
  FilterOutcome pending_ = FilterOutcome::kContinue;
  std::string added_headers_;
  // The response as the proxy offered it to the filters, and as it reached the client: byte
  // counts and the head (up to its empty line, at most kHeadKept bytes).
  static constexpr size_t kHeadKept = 65536;
  uint64_t offered_ = 0;
  uint64_t delivered_ = 0;
  std::string offered_head_;
  std::string delivered_head_;
};

// Copies value (with its zero) into buffer following the GetServerVariable size rules.
BOOL CopyVariable(const std::string& value, void* buffer, DWORD* size);
