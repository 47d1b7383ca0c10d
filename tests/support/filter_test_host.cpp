/*
 * Plays the web server for one connection of a filter: it hands the filter notifications and
 * records what the filter writes, adds, disables or reports through the context's callbacks. Data
 * given to ClientData or ServerData is cut into pieces, and each goes through RawData and Deliver
 * to the filter; what the filter lets through is collected in toServer_ or toClient_. Once the
 * filter answers finished or error, ended_ stops further data. Notifications the filter disables
 * stay off until EndOfRequest.
 */
#include "tests/support/filter_test_host.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Atomic, so connections made on several threads at once still get different numbers.
std::atomic<DWORD> gNextConnection{1};

// AllocMem memory starts with this byte, so a filter that trusts it to be zero shows up.
constexpr int kFreshMemoryByte = 0xA5;

}  // namespace

FilterTestConnection::FilterTestConnection(PFN_HTTPFILTERPROC proc, DWORD flags)
    : proc_(proc), flags_(flags), wrapper_(), context_(wrapper_.context), id_(gNextConnection++) {
  // The callbacks receive only the context pointer; this back pointer is how Of gets from it to
  // the connection.
  wrapper_.self = this;
  context_.cbSize = sizeof(HTTP_FILTER_CONTEXT);
  context_.Revision = HTTP_FILTER_REVISION;
  context_.ServerContext = this;
  context_.pFilterContext = nullptr;
  context_.GetServerVariable = GetServerVariableCb;
  context_.AddResponseHeaders = AddResponseHeadersCb;
  context_.WriteClient = WriteClientCb;
  context_.AllocMem = AllocMemCb;
  context_.ServerSupportFunction = ServerSupportFunctionCb;
  // A variable that is present but empty differs from one taken out by RemoveVariable: the first
  // is returned as an empty string, the second fails with ERROR_INVALID_INDEX.
  variables_ = {{"REMOTE_USER", ""}, {"REMOTE_ADDR", "127.0.0.1"}, {"URL", ""},
                {"CONTENT_TYPE", ""}, {"HTTPS", "off"}, {"SERVER_PROTOCOL", "HTTP/1.1"}};
}

FilterTestConnection::~FilterTestConnection() {
  // AllocMem blocks live as long as the connection and are freed here, so a filter must neither
  // free them nor use them afterwards.
  for (void* block : blocks_) free(block);
}

FilterTestConnection* FilterTestConnection::Of(HTTP_FILTER_CONTEXT* pfc) {
  // Works only while the context is the first member of Wrapper, so that both have the same
  // address.
  return reinterpret_cast<Wrapper*>(pfc)->self;
}

void FilterTestConnection::SetVariable(const std::string& name, const std::string& value) {
  variables_[name] = value;
}

void FilterTestConnection::RemoveVariable(const std::string& name) { variables_.erase(name); }

BOOL FilterTestConnection::GetServerVariableCb(HTTP_FILTER_CONTEXT* pfc, const char* name,
                                               void* buffer, DWORD* size) {
  FilterTestConnection* self = Of(pfc);
  if (name == nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto it = self->variables_.find(name);
  if (it == self->variables_.end()) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  DWORD need = static_cast<DWORD>(it->second.size() + 1);
  if (buffer == nullptr || *size < need) {
    *size = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(buffer, it->second.c_str(), need);
  *size = need;
  return TRUE;
}

BOOL FilterTestConnection::AddResponseHeadersCb(HTTP_FILTER_CONTEXT* pfc, const char* headers,
                                                DWORD) {
  // Joined as given, with no line ends added, and kept apart from toClient_.
  if (headers != nullptr) Of(pfc)->addedHeaders_ += headers;
  return TRUE;
}

BOOL FilterTestConnection::WriteClientCb(HTTP_FILTER_CONTEXT* pfc, void* buffer, DWORD* bytes,
                                         DWORD) {
  FilterTestConnection* self = Of(pfc);
  if (self->clientGone_) {
    SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
  }
  if (bytes == nullptr || (buffer == nullptr && *bytes != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Goes straight to the client's stream, not back through the filter. The append comes before
  // onWrite_, so that callback finds the piece already in toClient_.
  self->toClient_.append(static_cast<const char*>(buffer), *bytes);
  if (self->onWrite_) self->onWrite_(std::string_view(static_cast<const char*>(buffer), *bytes));
  return TRUE;
}

void* FilterTestConnection::AllocMemCb(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
  FilterTestConnection* self = Of(pfc);
  // The limit is on the sum of the connection's blocks, as none is given back early. Reaching it
  // exactly is allowed; one byte more gives null.
  if (self->memoryInUse_ + size > self->memoryLimit_) return nullptr;
  void* block = malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  memset(block, kFreshMemoryByte, size);
  self->blocks_.push_back(block);
  self->memoryInUse_ += size;
  return block;
}

BOOL FilterTestConnection::ServerSupportFunctionCb(HTTP_FILTER_CONTEXT* pfc, SF_REQ_TYPE request,
                                                   void* data, ULONG_PTR ul1, ULONG_PTR) {
  FilterTestConnection* self = Of(pfc);
  switch (request) {
    case SF_REQ_DISABLE_NOTIFICATIONS:
      // Adds to what is already disabled; nothing here turns a notification back on before
      // EndOfRequest.
      self->disabled_ |= static_cast<DWORD>(ul1);
      return TRUE;
    case SF_REQ_SEND_RESPONSE_HEADER: {
      if (self->clientGone_) {
        SetLastError(ERROR_HANDLE_EOF);
        return FALSE;
      }
      std::string head = "HTTP/1.1 ";
      head += data != nullptr ? static_cast<const char*>(data) : "200 OK";
      // Line ends are added only where missing: "403 Forbidden" with "Content-Length: 0" becomes
      // "HTTP/1.1 403 Forbidden", the header line and one blank line.
      if (head.size() < 2 || head.compare(head.size() - 2, 2, "\r\n") != 0) head += "\r\n";
      if (ul1 != 0) {
        std::string lines = reinterpret_cast<const char*>(ul1);
        // An empty header text stays empty; a line end added to it would close the head early and
        // push the final one into the body.
        if (!lines.empty() && (lines.size() < 2 || lines.compare(lines.size() - 2, 2, "\r\n") != 0))
          lines += "\r\n";
        head += lines;
      }
      head += "\r\n";
      self->toClient_ += head;
      return TRUE;
    }
    case SF_REQ_VENDREL_PASSED_UNSCANNED:
      self->passedUnscanned_ = true;
      return TRUE;
    case SF_REQ_VENDREL_REFUSED_ON_PAGE:
      self->refusedOnPage_ = true;
      return TRUE;
    case SF_REQ_VENDREL_STOPPED:
      self->stopped_ = true;
      return TRUE;
    case SF_REQ_GET_CONNID:
      if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      *static_cast<DWORD*>(data) = self->id_;
      return TRUE;
    default:
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
  }
}

DWORD FilterTestConnection::Deliver(DWORD type, void* record) {
  // Cleared first and read right after the call, so lastError_ holds what the filter set and not
  // something older.
  SetLastError(0);
  DWORD status = proc_(&context_, type, record);
  lastError_ = GetLastError();
  ++delivered_;
  if (status == SF_STATUS_REQ_FINISHED || status == SF_STATUS_REQ_ERROR) ended_ = true;
  return status;
}

// Delivers whatever the mask says and even after the connection has ended, unlike the data
// functions and EndOfRequest.
DWORD FilterTestConnection::Notify(DWORD type, void* record) { return Deliver(type, record); }

DWORD FilterTestConnection::RawData(DWORD type, std::string_view data, std::string* out) {
  if (ended_) return SF_STATUS_REQ_ERROR;
  // The filter does not want this type: the data passes unchanged and does not count as delivered.
  if ((Mask() & type) == 0) {
    out->append(data);
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  // The chunk lives in a buffer of the host's, as the proxy's read buffer would.
  std::vector<char> buffer(data.begin(), data.end());
  // The spare byte keeps the buffer from being empty, so even an empty chunk has a valid pointer;
  // 100 bytes of data give a buffer size of 101.
  buffer.resize(data.size() + 1);
  HTTP_FILTER_RAW_DATA raw{};
  raw.pvInData = buffer.data();
  raw.cbInData = static_cast<DWORD>(data.size());
  raw.cbInBuffer = static_cast<DWORD>(buffer.size());
  DWORD status = Deliver(type, &raw);
  // The filter may have changed the length or pointed pvInData at memory of its own, so the result
  // is read from the record and not from the buffer. After an error or a finished request the
  // chunk is dropped.
  if (status != SF_STATUS_REQ_ERROR && status != SF_STATUS_REQ_FINISHED && raw.pvInData != nullptr)
    out->append(static_cast<const char*>(raw.pvInData), raw.cbInData);
  return status;
}

DWORD FilterTestConnection::ClientChunk(std::string_view data) {
  return RawData(SF_NOTIFY_READ_RAW_DATA, data, &toServer_);
}

DWORD FilterTestConnection::ServerChunk(std::string_view data) {
  return RawData(SF_NOTIFY_SEND_RAW_DATA, data, &toClient_);
}

namespace {

template <typename Feed>
DWORD FeedPieces(std::string_view data, const std::vector<size_t>& sizes, const Feed& feed,
                 const bool& ended) {
  DWORD last = SF_STATUS_REQ_NEXT_NOTIFICATION;
  size_t at = 0;
  // One round more than there are sizes, for the rest: 10 bytes with sizes 4 and 3 go out as 4, 3
  // and 3. A size past the end is cut to what is left. A zero among the sizes is fed as an empty
  // piece, but an empty rest is not. The flag ended is a reference, so the loop sees when a piece
  // ends the connection.
  for (size_t i = 0; i <= sizes.size() && !ended; ++i) {
    size_t n = i < sizes.size() ? sizes[i] : data.size() - at;
    if (n > data.size() - at) n = data.size() - at;
    if (n == 0 && i == sizes.size()) break;
    DWORD status = feed(data.substr(at, n));
    // Keeps the last status that was not the plain "next", so a later ordinary piece does not hide
    // it.
    if (status != SF_STATUS_REQ_NEXT_NOTIFICATION) last = status;
    at += n;
  }
  return last;
}

std::vector<size_t> EvenCuts(size_t total, size_t chunk) {
  std::vector<size_t> sizes;
  if (chunk == 0) return sizes;
  // The last piece is left to FeedPieces: 10 bytes in chunks of 4 give 4 and 4, with a rest of 2;
  // 8 bytes give a single 4, with a rest of 4. A chunk of 0 gives no cuts, so the data goes in one
  // piece.
  for (size_t at = 0; at + chunk < total; at += chunk) sizes.push_back(chunk);
  return sizes;
}

}  // namespace

DWORD FilterTestConnection::ClientData(std::string_view data, const std::vector<size_t>& sizes) {
  return FeedPieces(data, sizes, [this](std::string_view p) { return ClientChunk(p); }, ended_);
}

DWORD FilterTestConnection::ServerData(std::string_view data, const std::vector<size_t>& sizes) {
  return FeedPieces(data, sizes, [this](std::string_view p) { return ServerChunk(p); }, ended_);
}

DWORD FilterTestConnection::ClientData(std::string_view data, size_t chunk) {
  return ClientData(data, EvenCuts(data.size(), chunk));
}

DWORD FilterTestConnection::ServerData(std::string_view data, size_t chunk) {
  return ServerData(data, EvenCuts(data.size(), chunk));
}

DWORD FilterTestConnection::EndOfRequest() {
  if (ended_) return SF_STATUS_REQ_ERROR;
  DWORD status = SF_STATUS_REQ_NEXT_NOTIFICATION;
  // A filter that did not ask for this notification is not called, but the disabled set is still
  // cleared below. On a connection that has ended, neither happens.
  if (Mask() & SF_NOTIFY_END_OF_REQUEST) status = Deliver(SF_NOTIFY_END_OF_REQUEST, nullptr);
  disabled_ = 0;  // the response is complete: the next request starts with the full set
  return status;
}
