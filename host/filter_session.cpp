/*
 * Runs one connection's notifications through the filter chain and answers the calls that filters
 * make back. Walk is the core: the Notify methods, ReadRaw and SendRaw build a record and pass it
 * down the chain until a filter ends the walk. Callbacks are static functions that find their
 * session through the context's slot, and a write made inside a callback starts a nested walk over
 * the later filters. The result of that nested walk waits in pending_ until the outer walk
 * collects it. Beside this the session keeps the heads and byte counts offered to the chain and
 * delivered to the client, so that the two can be compared.
 */
#include "host/filter_session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/base/wintypes.h"

namespace {

constexpr DWORD kPortFlags = SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT;

// The larger enumerator wins, so the declaration order of FilterOutcome decides which result
// prevails.
FilterOutcome Worst(FilterOutcome a, FilterOutcome b) { return a > b ? a : b; }

// ServerContext was pointed at the slot by the constructor. A null context gives null, which the
// callbacks turn into a failure.
FilterSlot* SlotOf(HTTP_FILTER_CONTEXT* pfc) {
  return pfc ? static_cast<FilterSlot*>(pfc->ServerContext) : nullptr;
}

// Null becomes "", and only line ends at the very end go: "A: 1\r\nB: 2\r\n\r\n" becomes "A:
// 1\r\nB: 2".
std::string StripLineEnds(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

}  // namespace

const char* FilterOutcomeText(FilterOutcome outcome) {
  switch (outcome) {
    case FilterOutcome::kContinue: return "continue";
    case FilterOutcome::kFinishedKeep: return "finished, keep connection";
    case FilterOutcome::kFinished: return "finished";
    case FilterOutcome::kError: return "error";
  }
  return "?";
}

// Follows the two-call pattern: a null or short buffer fails but leaves the needed size in *size,
// terminator included. For "abc" with *size 3, the call fails and sets *size to 4; a second call
// with 4 bytes succeeds.
BOOL CopyVariable(const std::string& value, void* buffer, DWORD* size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD needed = static_cast<DWORD>(value.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(buffer, value.c_str(), needed);
  *size = needed;
  return TRUE;
}

FilterSession::FilterSession(const std::vector<LoadedFilter>* filters, FilterGate* gate,
                             FilterHost* host, uint64_t memory_limit, DWORD connection_id)
    : filters_(filters), gate_(gate), host_(host), memory_limit_(memory_limit), connection_id_(connection_id) {
  // Sized once and not again: each context holds the address of its own slot, which a reallocation
  // would leave dangling.
  slots_.resize(filters->size());
  for (size_t i = 0; i < slots_.size(); ++i) {
    FilterSlot& s = slots_[i];
    memset(&s.context, 0, sizeof s.context);
    s.context.cbSize = sizeof(HTTP_FILTER_CONTEXT);
    s.context.Revision = HTTP_FILTER_REVISION;
    s.context.ServerContext = &s;
    s.context.fIsSecurePort = FALSE;
    // Left to the filter for its own per-connection data; the session never reads it.
    s.context.pFilterContext = nullptr;
    s.context.GetServerVariable = &FilterSession::GetServerVariable;
    s.context.AddResponseHeaders = &FilterSession::AddResponseHeaders;
    s.context.WriteClient = &FilterSession::WriteClient;
    s.context.AllocMem = &FilterSession::AllocMem;
    s.context.ServerSupportFunction = &FilterSession::ServerSupportFunction;
    s.session = this;
    s.index = i;
    s.disabled = 0;
  }
}

FilterSession::~FilterSession() {
  // Memory from AllocMem lives as long as the session, so filters have no call to free it.
  for (void* block : blocks_) free(block);
}

// index addresses filters_ and slots_ alike, so both must keep the same length and order.
bool FilterSession::Eligible(size_t index, DWORD type) const {
  DWORD flags = (*filters_)[index].flags;
  if (!(flags & type) || (slots_[index].disabled & type)) return false;
  // A filter that names neither kind of port is called on both. One that names only the nonsecure
  // port is left out once secure_ is set.
  if ((flags & kPortFlags) == 0) return true;
  return (flags & (secure_ ? SF_NOTIFY_SECURE_PORT : SF_NOTIFY_NONSECURE_PORT)) != 0;
}

bool FilterSession::Wants(DWORD type) const {
  for (size_t i = 0; i < slots_.size(); ++i)
    if (Eligible(i, type)) return true;
  return false;
}

// Calls the eligible filters from first onwards, for as long as the outcome stays kContinue. raw
// is the same object as record for raw data and null for other notifications; it lets the loop see
// what the previous filter left in the buffer.
FilterOutcome FilterSession::Walk(size_t first, DWORD type, void* record,
                                  const HTTP_FILTER_RAW_DATA* raw) {
  FilterOutcome outcome = FilterOutcome::kContinue;
  for (size_t i = first; i < slots_.size() && outcome == FilterOutcome::kContinue; ++i) {
    // Once a filter has swallowed all the bytes, the later ones have nothing to look at.
    if (raw && raw->cbInData == 0) break;
    if (!Eligible(i, type)) continue;
    // A closed gate ends the walk as finished, without calling the filter. A nested walk enters
    // the same shard again, so that shard then counts this thread twice.
    if (!gate_->Enter(connection_id_)) {
      outcome = FilterOutcome::kFinished;
      break;
    }
    // Clears any older error, so that error_ below cannot pick up a value left from before this
    // call.
    SetLastError(ERROR_SUCCESS);
    DWORD status = (*filters_)[i].proc(&slots_[i].context, type, record);
    gate_->Leave(connection_id_);
    // The outcome stays kContinue here: only the chain ends early, and the caller carries on as
    // usual.
    if (status == SF_STATUS_REQ_HANDLED_NOTIFICATION) break;  // the rest of the chain is skipped
    if (status == SF_STATUS_REQ_FINISHED) outcome = FilterOutcome::kFinished;
    else if (status == SF_STATUS_REQ_FINISHED_KEEP_CONN) outcome = FilterOutcome::kFinishedKeep;
    else if (status == SF_STATUS_REQ_ERROR) {
      error_ = GetLastError();
      outcome = FilterOutcome::kError;
    }
  }
  // Adds what nested writes reported during the calls above. A filter may return normally while a
  // later filter, reached by its WriteClient, asked to finish; the worse of the two results
  // counts.
  return Worst(outcome, TakePending());
}

void FilterSession::NotePending(FilterOutcome outcome) { pending_ = Worst(pending_, outcome); }

// Reading also clears, so one nested result is acted on by one walk.
FilterOutcome FilterSession::TakePending() {
  FilterOutcome p = pending_;
  pending_ = FilterOutcome::kContinue;
  return p;
}

std::string FilterSession::TakeAddedHeaders() {
  std::string h;
  // The swap empties the member, so the same lines are not handed out twice.
  h.swap(added_headers_);
  return h;
}

FilterOutcome FilterSession::ReadRaw(char** data, DWORD* len, DWORD* capacity) {
  // Filters may change the bytes, the length or the buffer itself, so all three are copied back to
  // the caller afterwards. A null buffer counts as length 0.
  HTTP_FILTER_RAW_DATA raw{*data, *len, *capacity, 0};
  FilterOutcome outcome = Walk(0, SF_NOTIFY_READ_RAW_DATA, &raw, &raw);
  *data = static_cast<char*>(raw.pvInData);
  *len = raw.pvInData ? raw.cbInData : 0;
  *capacity = raw.cbInBuffer;
  return outcome;
}

namespace {

bool HeadComplete(const std::string& head) {
  return head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0;
}

// Appends the part of data that belongs to a response head not yet complete in head (up to its
// empty line, at most limit bytes). The empty line may begin in the bytes kept before.
void KeepHead(std::string* head, const char* data, size_t len, size_t limit) {
  // A head that is complete or has reached the limit takes no more bytes, so body data never
  // enters it.
  if (HeadComplete(*head) || head->size() >= limit) return;
  size_t take = std::min(len, limit - head->size());
  // Where the head ends, counted in data: first across the seam, then inside data.
  size_t end = 0;
  // An empty line split between two pieces has at most 3 of its 4 bytes on either side, so 3 from
  // each are enough to find it.
  size_t had = std::min<size_t>(head->size(), 3);
  char seam[6];
  size_t seam_len = had + std::min<size_t>(take, 3);
  // With head ending in "\r\n" and data "\r\nabc", had is 2 and the seam holds 5 bytes. The match
  // is at 0, so end is 0 + 4 - 2 = 2 and just the "\r\n" of data is appended.
  memcpy(seam, head->data() + head->size() - had, had);
  memcpy(seam + had, data, seam_len - had);
  if (const void* at = memmem(seam, seam_len, "\r\n\r\n", 4))
    end = static_cast<const char*>(at) - seam + 4 - had;
  else if (const void* in = memmem(data, take, "\r\n\r\n", 4))
    end = static_cast<const char*>(in) - data + 4;
  // end of 0 means no empty line was found: a match always ends at least one byte into data.
  head->append(data, end ? end : take);
}

}  // namespace

// True when the client got as many bytes as were offered and an identical, complete head. A head
// that did not end within kHeadKept gives false.
bool FilterSession::StreamIntact() const {
  return !client_gone_ && offered_ == delivered_ && HeadComplete(offered_head_) &&
         offered_head_ == delivered_head_;
}

int FilterSession::DeliveredStatus() const {
  const std::string& h = delivered_head_;
  // The three digits sit at 9 to 11, as in "HTTP/1.1 404", hence the minimum of 12 characters.
  // Anything of another shape gives 0.
  if (h.size() < 12 || h.compare(0, 7, "HTTP/1.") != 0 || h[8] != ' ') return 0;
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (h[i] < '0' || h[i] > '9') return 0;
    // For "404" the value grows 4, 40, 404.
    status = status * 10 + (h[i] - '0');
  }
  return status;
}

// Counts the bytes before the send is known to work. Both callers set client_gone_ on failure, and
// that alone makes StreamIntact false.
bool FilterSession::Deliver(const char* data, size_t len) {
  KeepHead(&delivered_head_, data, len, kHeadKept);
  delivered_ += len;
  return host_->SendToClient(data, len);
}

FilterOutcome FilterSession::SendRaw(size_t first, char* data, size_t len, size_t capacity) {
  // Only bytes that start at the head of the chain count as offered. A larger first means a filter
  // wrote them, through WriteFromFilter.
  if (first == 0) {
    KeepHead(&offered_head_, data, len, kHeadKept);
    offered_ += len;
  }
  HTTP_FILTER_RAW_DATA raw{data, static_cast<DWORD>(len), static_cast<DWORD>(capacity), 0};
  // Runs even when the client is gone: the filters still see the stream, and only the send below
  // is skipped.
  FilterOutcome outcome = Walk(first, SF_NOTIFY_SEND_RAW_DATA, &raw, &raw);
  if (first > 0 || raw.pvInData != data || raw.cbInData != len) altered_ = true;
  // After kFinished or kError the bytes are dropped; after kFinishedKeep they are still sent,
  // since the connection goes on.
  if (outcome == FilterOutcome::kContinue || outcome == FilterOutcome::kFinishedKeep) {
    if (raw.pvInData && raw.cbInData > 0 && !client_gone_ &&
        !Deliver(static_cast<const char*>(raw.pvInData), raw.cbInData))
      client_gone_ = true;
  }
  return outcome;
}

FilterOutcome FilterSession::Notify(DWORD type) { return Walk(0, type, nullptr, nullptr); }

FilterOutcome FilterSession::NotifyPreprocHeaders() {
  // Spares building the record when no filter would get it.
  if (!Wants(SF_NOTIFY_PREPROC_HEADERS)) return FilterOutcome::kContinue;
  HTTP_FILTER_PREPROC_HEADERS record{};
  // These take the filter's context as their first argument and find the session through it, so
  // the record itself carries no state.
  record.GetHeader = &FilterSession::GetHeader;
  record.SetHeader = &FilterSession::SetHeader;
  record.AddHeader = &FilterSession::AddHeader;
  return Walk(0, SF_NOTIFY_PREPROC_HEADERS, &record, nullptr);
}

FilterOutcome FilterSession::NotifyAuthComplete() {
  if (!Wants(SF_NOTIFY_AUTH_COMPLETE)) return FilterOutcome::kContinue;
  HTTP_FILTER_AUTH_COMPLETE_INFO record{};
  record.GetHeader = &FilterSession::GetHeader;
  record.SetHeader = &FilterSession::SetHeader;
  record.AddHeader = &FilterSession::AddHeader;
  record.GetUserToken = &FilterSession::GetUserToken;
  return Walk(0, SF_NOTIFY_AUTH_COMPLETE, &record, nullptr);
}

// Clears what belongs to a single request. Memory blocks and their total remain, so the limit in
// AllocMem spans all requests of the session, and a client that is gone stays gone.
void FilterSession::ResetForNextRequest() {
  // Notifications a filter switched off come back with the next request.
  for (FilterSlot& s : slots_) s.disabled = 0;
  altered_ = false;
  offered_ = delivered_ = 0;
  offered_head_.clear();
  delivered_head_.clear();
  added_headers_.clear();
  error_ = 0;
}

// The flag is kept twice, for Eligible and for the filters' own view in each context; both must
// change together.
void FilterSession::SetSecure(bool secure) {
  secure_ = secure;
  for (FilterSlot& s : slots_) s.context.fIsSecurePort = secure ? TRUE : FALSE;
}

// Sends bytes that the filter at index produced itself. They pass only the filters after it, so a
// writer is never notified of its own output. The result tells whether the client is still there,
// not whether the bytes got through the later filters.
bool FilterSession::WriteFromFilter(size_t index, const char* data, size_t len) {
  if (client_gone_) return false;
  altered_ = true;
  // An empty write sends nothing but has already marked the response as altered.
  if (len == 0) return true;
  bool later = false;
  for (size_t i = index + 1; i < slots_.size() && !later; ++i)
    later = Eligible(i, SF_NOTIFY_SEND_RAW_DATA);
  if (later) {
    // The filters after the writer may change the bytes in place: give them a copy.
    std::string copy(data, len);
    // The outcome cannot be returned through the filter's callback, so it is noted for the walk
    // that called the writer.
    NotePending(SendRaw(index + 1, copy.data(), copy.size(), copy.size()));
  } else if (!Deliver(data, len)) {
    client_gone_ = true;
  }
  return !client_gone_;
}

BOOL FilterSession::GetServerVariable(HTTP_FILTER_CONTEXT* pfc, const char* name, void* buffer,
                                      DWORD* size) {
  FilterSlot* slot = SlotOf(pfc);
  if (!slot || !name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string value;
  // An unknown name and a short buffer give different errors, so a filter can tell a missing
  // variable from one that needs more room.
  if (!slot->session->host_->ServerVariable(name, &value)) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  return CopyVariable(value, buffer, size);
}

BOOL FilterSession::AddResponseHeaders(HTTP_FILTER_CONTEXT* pfc, const char* headers, DWORD) {
  FilterSlot* slot = SlotOf(pfc);
  if (!slot || !headers) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Trailing line ends are cut and one is put back, so each addition ends in exactly one "\r\n"
  // however the filter wrote it. An empty text succeeds and adds nothing.
  std::string lines = StripLineEnds(headers);
  if (!lines.empty()) slot->session->added_headers_ += lines + "\r\n";
  return TRUE;
}

BOOL FilterSession::WriteClient(HTTP_FILTER_CONTEXT* pfc, void* buffer, DWORD* bytes, DWORD) {
  FilterSlot* slot = SlotOf(pfc);
  // A null buffer is accepted when the byte count is 0.
  if (!slot || !bytes || (!buffer && *bytes)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!slot->session->WriteFromFilter(slot->index, static_cast<const char*>(buffer), *bytes)) {
    // Tells the filter that the client is gone and further writes are pointless.
    SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
  }
  return TRUE;
}

void* FilterSession::AllocMem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
  FilterSlot* slot = SlotOf(pfc);
  if (!slot) return nullptr;
  FilterSession* s = slot->session;
  // Checked before allocating, so a refused request uses up nothing. With a limit of 100 and 90
  // used, 10 more bytes pass and 11 do not.
  if (s->memory_used_ + size > s->memory_limit_) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A request for 0 bytes still gets a real block, so null always means failure; it adds nothing
  // to the total.
  void* block = malloc(size ? size : 1);
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  s->blocks_.push_back(block);
  s->memory_used_ += size;
  return block;
}

BOOL FilterSession::ServerSupportFunction(HTTP_FILTER_CONTEXT* pfc, SF_REQ_TYPE request,
                                          void* data, ULONG_PTR ul1, ULONG_PTR) {
  FilterSlot* slot = SlotOf(pfc);
  if (!slot) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  FilterSession* s = slot->session;
  switch (request) {
    case SF_REQ_DISABLE_NOTIFICATIONS:
      // Bits only accumulate within a request: a later call cannot switch a notification back on.
      // Eligible reads them before each call, so this takes effect in the walk already running.
      slot->disabled |= static_cast<DWORD>(ul1);
      return TRUE;
    case SF_REQ_SEND_RESPONSE_HEADER: {
      // Status "403 Forbidden" with extra "A: 1\r\n" gives "HTTP/1.1 403 Forbidden\r\nA:
      // 1\r\n\r\n". A null or empty status becomes "200 OK".
      std::string status = StripLineEnds(data ? static_cast<const char*>(data) : "200 OK");
      std::string head = "HTTP/1.1 " + (status.empty() ? std::string("200 OK") : status) + "\r\n";
      // ul1 carries a pointer to header lines here; 0 means there are none.
      std::string extra = StripLineEnds(reinterpret_cast<const char*>(ul1));
      if (!extra.empty()) head += extra + "\r\n";
      head += "\r\n";
      // Sent as raw data, so later filters see this head just as they see the filter's other
      // writes.
      if (!s->WriteFromFilter(slot->index, head.data(), head.size())) {
        SetLastError(ERROR_HANDLE_EOF);
        return FALSE;
      }
      return TRUE;
    }
    // This request and the next two only pass a note to the host; the session's own state stays
    // unchanged.
    case SF_REQ_VENDREL_PASSED_UNSCANNED:
      s->host_->NotePassedUnscanned();
      return TRUE;
    case SF_REQ_VENDREL_REFUSED_ON_PAGE:
      s->host_->NoteRefusedOnPage();
      return TRUE;
    case SF_REQ_VENDREL_STOPPED:
      s->host_->NoteStopped();
      return TRUE;
    case SF_REQ_GET_CONNID:
      if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      *static_cast<DWORD*>(data) = s->connection_id_;
      return TRUE;
    default:
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
  }
}

BOOL FilterSession::GetHeader(HTTP_FILTER_CONTEXT* pfc, const char* name, void* buffer, DWORD* size) {
  FilterSlot* slot = SlotOf(pfc);
  if (!slot || !name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string value;
  // Asks the host each time, so a filter sees header changes made by those called before it, as
  // far as the host applied them.
  if (!slot->session->host_->GetRequestHeader(name, &value)) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  return CopyVariable(value, buffer, size);
}

BOOL FilterSession::SetHeader(HTTP_FILTER_CONTEXT* pfc, const char* name, const char* value) {
  FilterSlot* slot = SlotOf(pfc);
  // A refusal by the host is reported like a null argument, so the filter cannot tell the two
  // apart.
  if (!slot || !name || !value || !slot->session->host_->SetRequestHeader(name, value, false)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL FilterSession::AddHeader(HTTP_FILTER_CONTEXT* pfc, const char* name, const char* value) {
  FilterSlot* slot = SlotOf(pfc);
  // Differs from SetHeader only in the last argument, which asks the host to add rather than set.
  if (!slot || !name || !value || !slot->session->host_->SetRequestHeader(name, value, true)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL FilterSession::GetUserToken(HTTP_FILTER_CONTEXT*, void** token) {
  // Clears the caller's variable before failing, so a filter that ignores the result finds null
  // and not a stray value.
  if (token) *token = nullptr;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}
