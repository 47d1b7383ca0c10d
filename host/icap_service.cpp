#include "host/icap_service.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "host/access_log.h"
#include "host/access_rules.h"
#include "host/error_pages.h"
#include "host/filter_session.h"
#include "host/http_message.h"
#include "host/icap_message.h"
#include "host/icap_tag.h"
#include "host/net.h"
#include "platform/base/wintypes.h"

namespace {

constexpr size_t kReadBlock = 64 * 1024;
constexpr uint32_t kThreadStack = 512 * 1024;

// How a transaction ended, for the access log; a later end of higher rank replaces an earlier one.
enum class IcapEnd {
  kNormal,
  kUnscanned,     // a filter passed the response without its scan
  kClientGone,    // the ICAP client left inside the transaction
  kBadRequest,    // the ICAP message was malformed: nothing passed
  kRuleDenied,    // a deny rule answered
  kFilterFailed,  // a filter answered error (not a refusal): 500
  kStopped,       // the administrator stopped it through a filter: the status the client got
  kRefused,       // a filter refused it: the refusal page
};

const char* IcapEndText(IcapEnd end) {
  switch (end) {
    case IcapEnd::kNormal: return "-";
    case IcapEnd::kUnscanned: return "unscanned";
    case IcapEnd::kClientGone: return "client-gone";
    case IcapEnd::kBadRequest: return "bad-icap";
    case IcapEnd::kRuleDenied: return "rule-denied";
    case IcapEnd::kFilterFailed: return "filter-failed";
    case IcapEnd::kStopped: return "stopped";
    case IcapEnd::kRefused: return "refused";
  }
  return "-";
}

// How reading an ICAP body ended.
enum class BodyRead { kDone, kBad, kGone };

// The encapsulated HTTP messages of one transaction and what became of them.
struct Transaction {
  IcapHead icap;
  IcapSections sections;
  bool allow_204 = false;
  bool has_preview = false;
  uint64_t preview = 0;
  std::string req_raw, res_raw;  // the encapsulated heads as the client sent them
  RequestHead req;
  ResponseHead res;
  TargetUrl url;
  std::string url_text;
  std::string client;  // the address the request is told to come from
  std::string user;
  std::string reference;
  bool ended = false;  // END_OF_REQUEST delivered
  IcapEnd end = IcapEnd::kNormal;
  int status = 0;      // ICAP status answered
  uint64_t bytes = 0;  // body bytes answered
};

class IcapConnection : public FilterHost {
 public:
  IcapConnection(ProxyState* state, int fd, std::string peer)
      : state_(state),
        config_(state->config),
        fd_(fd),
        peer_(std::move(peer)),
        allowed_(IcapClientAllowed(state->config.icap, peer_)),
        session_(&state->filters, &state->filter_gate, this, state->config.max_filter_memory,
                 state->next_connection_id.fetch_add(1)) {}

  void Serve();

  // FilterHost
  bool SendToClient(const char* data, size_t len) override {
    if (!streaming_) {
      delivered_.append(data, len);
      return true;
    }
    std::string piece;
    AppendIcapChunk(std::string_view(data, len), &piece);
    tx_.bytes += len;
    return Send(piece);
  }
  bool ServerVariable(const char* name, std::string* value) override;
  bool GetRequestHeader(const char* name, std::string* value) override;
  bool SetRequestHeader(const char* name, const char* value, bool add) override;
  void NotePassedUnscanned() override { NoteEnd(IcapEnd::kUnscanned); }
  // A status window's refusal (only with icap_status_window on): its page stands, logged refused.
  void NoteRefusedOnPage() override { NoteEnd(IcapEnd::kRefused); }
  void NoteStopped() override { NoteEnd(IcapEnd::kStopped); }

 private:
  // One transaction: false when the connection ends after it.
  bool ServeOne();
  // The ICAP head: true with *len, or false with *status (0: the client left or was silent).
  bool ReadIcapHead(size_t* len, int* status);
  // One recv into in_; false at the end of the stream, an error or the idle time-out.
  bool Fill();
  bool ReadExactly(size_t n, std::string* out);
  // Reads chunks until the body (or the preview) ends; each piece of data goes to sink.
  BodyRead ReadChunks(IcapChunks* chunks, const std::function<void(std::string*)>& sink);
  bool ReadEncapsulatedHeads();
  bool Answer(int status, const std::string& extra, const std::string& body_part);
  bool AnswerError(int status);
  bool AnswerOptions();
  bool Respmod();
  bool Reqmod();
  // The request side through the filters and the access rules: true when the filters or a rule
  // answered the request themselves (the answer is in delivered_).
  bool OfferRequest();
  // Offers the response head and the body bytes read so far.
  void OfferResponse(std::string* first_body);
  void OfferBody(std::string* piece);
  void FinishRequest();
  // A client that did not offer to keep the body for a 204 (Squid, for a body larger than it
  // keeps) waits for the answer to begin before it sends more of the body: once the filters
  // have let the head go (with a held download they do so before the scan), the answer starts
  // and what they deliver from then on follows as it comes. A refusal after that is a cut.
  void MaybeStartStreaming();
  bool EndStreamed();
  // The answer from what the filters delivered.
  bool AnswerDelivered(bool may_204, const std::string& body_if_unchanged_missing);
  bool AnswerPage(ProxyAnswer answer, const std::string& extra = "");
  void NoteEnd(IcapEnd end) {
    if (end > tx_.end) tx_.end = end;
  }
  void NoteFilterError() {
    NoteEnd(session_.error() == ERROR_ACCESS_DENIED ? IcapEnd::kRefused : IcapEnd::kFilterFailed);
  }
  bool Send(const std::string& bytes);
  void LogTransaction();
  std::string NewReference() const;

  ProxyState* state_;
  const ProxyConfig& config_;
  int fd_;
  std::string peer_;
  bool allowed_;
  std::string in_;  // bytes read and not yet used
  std::string delivered_;  // what the filters wrote to "the client" in this transaction
  bool streaming_ = false;  // the answer has begun: delivered bytes go out as they come
  std::atomic<bool> idle_{false};  // waiting for the next transaction
  FilterOutcome outcome_ = FilterOutcome::kContinue;  // the worst answer of the filters so far
  HeldAccessRules access_;
  Transaction tx_;
  FilterSession session_;
};

std::string IcapConnection::NewReference() const {
  char text[VENDREL_REFERENCE_MAX];
  snprintf(text, sizeof text, "%08X-%llu", state_->start_stamp,
           static_cast<unsigned long long>(state_->next_request.fetch_add(1)));
  return text;
}

bool IcapConnection::ServerVariable(const char* name, std::string* value) {
  std::string_view n(name);
  if (n == "REMOTE_USER") *value = tx_.user;
  else if (n == "REMOTE_ADDR") *value = tx_.client;
  else if (n == "URL") *value = tx_.url_text;
  else if (n == "CONTENT_TYPE") {
    const std::string* ct = FindHeader(tx_.req.headers, "Content-Type");
    *value = ct ? *ct : "";
  } else if (n == "HTTPS") *value = tx_.url_text.rfind("https://", 0) == 0 ? "on" : "off";
  else if (n == "REQUEST_METHOD") *value = tx_.req.method;
  else if (n == VENDREL_REFERENCE_VARIABLE) *value = tx_.reference;
  else if (n == VENDREL_PROXY_AUTH_VARIABLE) *value = "";
  else if (n == VENDREL_NO_STATUS_WINDOW_VARIABLE) *value = config_.icap.status_window ? "" : "1";
  else if (n == "SERVER_PROTOCOL") *value = "HTTP/1." + std::to_string(tx_.req.minor);
  else if (n == "AUTH_TYPE") *value = "";
  else if (n.size() > 5 && n.substr(0, 5) == "HTTP_") {
    std::string header(n.substr(5));
    for (char& c : header) c = c == '_' ? '-' : c;
    const std::string* v = FindHeader(tx_.req.headers, header);
    if (!v) return false;
    *value = *v;
  } else {
    return false;
  }
  return true;
}

bool IcapConnection::GetRequestHeader(const char* name, std::string* value) {
  std::string n(name);
  if (n == "method") *value = tx_.req.method;
  else if (n == "url") *value = tx_.req.target;
  else if (n == "version") *value = "HTTP/1." + std::to_string(tx_.req.minor);
  else {
    if (!n.empty() && n.back() == ':') n.pop_back();
    const std::string* v = FindHeader(tx_.req.headers, n);
    if (!v) return false;
    *value = *v;
  }
  return true;
}

bool IcapConnection::SetRequestHeader(const char* name, const char* value, bool add) {
  // The request went to the origin before the ICAP client asked: changes reach nobody, but the
  // filters read back what they set.
  std::string n(name);
  if (!n.empty() && n.back() == ':') n.pop_back();
  if (n.empty() || n == "method" || n == "url" || n == "version") return false;
  for (const char* p = value; *p; ++p)
    if (*p == '\r' || *p == '\n') return false;
  if (!add) RemoveHeader(&tx_.req.headers, n);
  if (add || *value) tx_.req.headers.push_back(HttpHeader{n, value});
  return true;
}

bool IcapConnection::Fill() {
  char block[kReadBlock];
  long n = RecvWithTimeout(fd_, block, sizeof block);
  if (n <= 0) return false;
  in_.append(block, static_cast<size_t>(n));
  return true;
}

bool IcapConnection::ReadIcapHead(size_t* len, int* status) {
  *status = 0;
  while (true) {
    size_t skip = 0;  // line ends between messages belong to neither
    while (skip < in_.size() && (in_[skip] == '\r' || in_[skip] == '\n')) ++skip;
    in_.erase(0, skip);
    size_t end = in_.find("\r\n\r\n");
    if (end != std::string::npos && end + 4 <= config_.max_header_bytes) {
      *len = end + 4;
      return true;
    }
    if (end != std::string::npos || in_.size() > config_.max_header_bytes) {
      *status = 400;  // a head beyond the limit is not read further
      return false;
    }
    // Between transactions the wait is idle: shutdown ends it at once (StopServing shuts such
    // a socket for reading) instead of after its grace time.
    bool between = in_.empty();
    if (between) {
      idle_.store(true);
      if (state_->stopping) {
        idle_.store(false);
        return false;
      }
    }
    bool got = Fill();
    idle_.store(false);
    if (!got) return false;
  }
}

bool IcapConnection::ReadExactly(size_t n, std::string* out) {
  while (in_.size() < n)
    if (!Fill()) return false;
  out->assign(in_, 0, n);
  in_.erase(0, n);
  return true;
}

BodyRead IcapConnection::ReadChunks(IcapChunks* chunks, const std::function<void(std::string*)>& sink) {
  std::string piece;
  while (true) {
    if (!in_.empty()) {
      piece.clear();
      size_t used = FeedIcapChunks(chunks, in_.data(), in_.size(), &piece);
      in_.erase(0, used);
      if (!piece.empty()) sink(&piece);
      if (chunks->state == IcapChunks::kBad) return BodyRead::kBad;
      if (chunks->state == IcapChunks::kDone) return BodyRead::kDone;
    }
    if (!Fill()) return BodyRead::kGone;
  }
}

bool IcapConnection::Send(const std::string& bytes) { return SendAll(fd_, bytes.data(), bytes.size()); }

bool IcapConnection::Answer(int status, const std::string& extra, const std::string& encapsulated) {
  tx_.status = status;
  return Send(IcapAnswerHead(status, CurrentIcapTag(), extra) + encapsulated);
}

bool IcapConnection::AnswerError(int status) {
  NoteEnd(IcapEnd::kBadRequest);
  // After an error the rest of the message cannot be told from the next one: the connection ends.
  Answer(status, "Connection: close\r\nEncapsulated: null-body=0\r\n", "");
  return false;
}

bool IcapConnection::AnswerOptions() {
  const IcapSettings& s = config_.icap;
  std::string extra;
  extra += tx_.icap.service == "reqmod" ? "Methods: REQMOD\r\n" : "Methods: RESPMOD\r\n";
  extra += "Service: Vendrel web filter\r\n";
  extra += "Max-Connections: " + std::to_string(s.max_connections) + "\r\n";
  extra += "Options-TTL: " + std::to_string(s.options_ttl) + "\r\n";
  extra += "Allow: 204\r\n";
  extra += "Preview: " + std::to_string(s.preview_bytes) + "\r\n";
  // Every type is typed from its first bytes, so every one is worth a preview.
  extra += "Transfer-Preview: *\r\n";
  extra += "Encapsulated: null-body=0\r\n";
  return Answer(200, extra, "");
}

bool IcapConnection::ReadEncapsulatedHeads() {
  const IcapSections& s = tx_.sections;
  if (s.body_at > 2ull * config_.max_header_bytes) return false;
  std::string heads;
  if (!ReadExactly(static_cast<size_t>(s.body_at), &heads)) return false;
  // Each head must end exactly where the next section begins.
  auto cut = [&](uint64_t from, uint64_t to, std::string* out) {
    if (to < from || to > heads.size()) return false;
    out->assign(heads, static_cast<size_t>(from), static_cast<size_t>(to - from));
    return FindHeadEnd(out->data(), out->size()) == out->size() && out->size() >= 4 &&
           out->compare(out->size() - 4, 4, "\r\n\r\n") == 0;
  };
  if (s.has_req_hdr) {
    uint64_t to = s.has_res_hdr ? s.res_hdr : s.body_at;
    if (!cut(s.req_hdr, to, &tx_.req_raw) || !ParseRequestHead(tx_.req_raw.data(), tx_.req_raw.size(), &tx_.req))
      return false;
  }
  if (s.has_res_hdr) {
    if (!cut(s.res_hdr, s.body_at, &tx_.res_raw) ||
        !ParseResponseHead(tx_.res_raw.data(), tx_.res_raw.size(), &tx_.res) || tx_.res.status < 200)
      return false;
  }
  return true;
}

bool IcapConnection::ServeOne() {
  tx_ = Transaction();
  delivered_.clear();
  streaming_ = false;
  outcome_ = FilterOutcome::kContinue;
  size_t head_len = 0;
  int status = 0;
  if (!ReadIcapHead(&head_len, &status)) {
    if (status) AnswerError(status);
    return false;
  }
  tx_.reference = NewReference();
  bool parsed = ParseIcapHead(in_.data(), head_len, &tx_.icap);
  in_.erase(0, head_len);
  if (!parsed) return AnswerError(400);
  if (!allowed_) {
    Answer(403, "Connection: close\r\nEncapsulated: null-body=0\r\n", "");
    return false;
  }
  const IcapHead& h = tx_.icap;
  if (h.method == IcapMethod::kOther) return AnswerError(501);
  bool known = h.service == "respmod" || h.service == "reqmod";
  if (!known) return AnswerError(404);
  const std::string* encapsulated = FindHeader(h.headers, "Encapsulated");
  if (h.method == IcapMethod::kOptions) {
    if (encapsulated && !ParseEncapsulated(*encapsulated, h.method, &tx_.sections)) return AnswerError(400);
    if (tx_.sections.body != IcapSections::kNullBody) return AnswerError(400);  // nothing to read an opt-body for
    return AnswerOptions();
  }
  if ((h.method == IcapMethod::kRespmod) != (h.service == "respmod")) return AnswerError(405);
  if (!encapsulated || !ParseEncapsulated(*encapsulated, h.method, &tx_.sections)) return AnswerError(400);
  if (const std::string* allow = FindHeader(h.headers, "Allow")) tx_.allow_204 = HasToken(*allow, "204");
  if (const std::string* preview = FindHeader(h.headers, "Preview")) {
    uint64_t n = 0;
    for (char c : *preview) {
      if (c < '0' || c > '9' || n > (1ull << 40)) return AnswerError(400);
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (preview->empty()) return AnswerError(400);
    tx_.has_preview = true;
    tx_.preview = n;
  }
  if (!ReadEncapsulatedHeads()) return AnswerError(400);
  // The request's client and user: what an allowed ICAP client says, else the client itself.
  tx_.client = peer_;
  if (const std::string* ip = FindHeader(h.headers, "X-Client-IP"); ip && IsNumericAddress(*ip)) tx_.client = *ip;
  if (const std::string* user = FindHeader(h.headers, "X-Authenticated-User")) {
    std::string decoded;
    tx_.user = Base64Decode(*user, &decoded) ? decoded : *user;
    // "Local://name", "WinNT://DOMAIN\name": the scheme is the client's, not the user's.
    size_t scheme = tx_.user.find("://");
    if (scheme != std::string::npos) tx_.user.erase(0, scheme + 3);
    for (char c : tx_.user)
      if (static_cast<unsigned char>(c) < 0x20) tx_.user.clear();
  }
  bool keep = h.method == IcapMethod::kRespmod ? Respmod() : Reqmod();
  FinishRequest();
  LogTransaction();
  session_.ResetForNextRequest();
  const std::string* conn = FindHeader(h.headers, "Connection");
  return keep && !(conn && HasToken(*conn, "close")) && !state_->stopping;
}

bool IcapConnection::OfferRequest() {
  const RequestHead& r = tx_.req;
  if (ParseAbsoluteHttpUrl(r.target, &tx_.url)) {
    tx_.url_text = "http://" + AuthorityText(tx_.url, 80) + tx_.url.path;
  } else if (r.target.rfind("https://", 0) == 0 && ParseAbsoluteHttpUrl("http://" + r.target.substr(8), &tx_.url)) {
    tx_.url_text = "https://" + AuthorityText(tx_.url, 443) + tx_.url.path;
  } else if (const std::string* host = FindHeader(r.headers, "Host");
             host && !r.target.empty() && r.target[0] == '/' &&
             ParseAbsoluteHttpUrl("http://" + *host + r.target, &tx_.url)) {
    tx_.url_text = "http://" + AuthorityText(tx_.url, 80) + tx_.url.path;
  } else {
    tx_.url_text = r.target;
  }
  // The request as a client would have sent it to the proxy.
  std::string line = r.method + " " + tx_.url_text + " HTTP/1." + std::to_string(r.minor) + "\r\n";
  std::string raw = line + tx_.req_raw.substr(tx_.req_raw.find("\r\n") + 2);
  if (session_.Wants(SF_NOTIFY_READ_RAW_DATA)) {
    char* data = raw.data();
    DWORD len = static_cast<DWORD>(raw.size());
    DWORD cap = len;
    outcome_ = session_.ReadRaw(&data, &len, &cap);
    if (outcome_ != FilterOutcome::kContinue) return true;
  }
  outcome_ = session_.NotifyPreprocHeaders();
  if (outcome_ != FilterOutcome::kContinue) return true;
  outcome_ = session_.NotifyAuthComplete();
  if (outcome_ != FilterOutcome::kContinue) return true;
  const ProxyConfig& access = HeldCurrentAccessRules(&state_->access, config_, &access_);
  if (const AccessRule* rule = FindAccessRule(access, tx_.url.host)) {
    if (rule->action == RULE_DENY) {
      NoteEnd(IcapEnd::kRuleDenied);
      std::string page = BuildAnswer(ANSWER_DENIED, {tx_.url_text, tx_.reference}, "", "", false);
      session_.SendRaw(0, page.data(), page.size(), page.size());
      return true;
    }
    if (rule->action == RULE_REDIRECT) {
      std::string page = BuildRedirect(rule->url, "", false);
      session_.SendRaw(0, page.data(), page.size(), page.size());
      return true;
    }
  }
  return false;
}

void IcapConnection::OfferResponse(std::string* first_body) {
  const ResponseHead& r = tx_.res;
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
  // The body reaches the filters without its framing; a length the origin gave stays, so the
  // filters know when it is whole.
  for (const HttpHeader& x : r.headers) {
    if (EqualsNoCase(x.name, "Transfer-Encoding") || EqualsNoCase(x.name, "Connection") ||
        EqualsNoCase(x.name, "Keep-Alive"))
      continue;
    out += x.name + ": " + x.value + "\r\n";
  }
  out += session_.TakeAddedHeaders();
  out += "\r\n";
  out += *first_body;
  outcome_ = session_.SendRaw(0, out.data(), out.size(), out.size());
  if (outcome_ == FilterOutcome::kError) NoteFilterError();
}

void IcapConnection::OfferBody(std::string* piece) {
  if (outcome_ != FilterOutcome::kContinue || piece->empty()) return;  // the filters are done
  outcome_ = session_.SendRaw(0, piece->data(), piece->size(), piece->size());
  if (outcome_ == FilterOutcome::kError) NoteFilterError();
}

void IcapConnection::FinishRequest() {
  if (tx_.ended) return;
  tx_.ended = true;
  if (!session_.Wants(SF_NOTIFY_END_OF_REQUEST)) return;
  FilterOutcome o = session_.Notify(SF_NOTIFY_END_OF_REQUEST);
  if (o == FilterOutcome::kError) {
    NoteFilterError();
    outcome_ = o;
  }
}

bool IcapConnection::AnswerPage(ProxyAnswer answer, const std::string& extra) {
  std::string page = BuildAnswer(answer, {tx_.url_text, tx_.reference}, "", extra, false);
  delivered_ = page;
  return AnswerDelivered(false, "");
}

// Turns what the filters delivered into the ICAP answer: the response unchanged (204, or 200
// with it) or the one the filters wrote in its place.
bool IcapConnection::AnswerDelivered(bool may_204, const std::string& unchanged_body) {
  if (tx_.icap.method == IcapMethod::kReqmod && delivered_.empty()) {
    if (may_204) return Answer(204, "Encapsulated: null-body=0\r\n", "");
    std::string body = tx_.req_raw;
    std::string extra = "Encapsulated: req-hdr=0, ";
    if (tx_.sections.body == IcapSections::kReqBody) {
      extra += "req-body=" + std::to_string(tx_.req_raw.size()) + "\r\n";
      AppendIcapChunked(unchanged_body, &body);
    } else {
      extra += "null-body=" + std::to_string(tx_.req_raw.size()) + "\r\n";
    }
    return Answer(200, extra, body);
  }
  size_t head_len = FindHeadEnd(delivered_.data(), delivered_.size());
  ResponseHead head;
  if (head_len == 0 || !ParseResponseHead(delivered_.data(), head_len, &head)) {
    // Nothing whole reached the client: a held body is never passed on unscanned.
    NoteEnd(IcapEnd::kFilterFailed);
    Answer(500, "Connection: close\r\nEncapsulated: null-body=0\r\n", "");
    return false;
  }
  std::string_view body(delivered_.data() + head_len, delivered_.size() - head_len);
  bool intact = session_.StreamIntact() && tx_.icap.method == IcapMethod::kRespmod;
  if (intact && may_204) return Answer(204, "Encapsulated: null-body=0\r\n", "");
  tx_.bytes = body.size();
  std::string http;
  if (intact) {
    http = tx_.res_raw;
  } else {
    http = "HTTP/1.1 " + std::to_string(head.status) + " " + head.reason + "\r\n";
    for (const HttpHeader& x : head.headers) {
      if (EqualsNoCase(x.name, "Content-Length") || EqualsNoCase(x.name, "Transfer-Encoding") ||
          EqualsNoCase(x.name, "Connection") || EqualsNoCase(x.name, "Keep-Alive"))
        continue;
      http += x.name + ": " + x.value + "\r\n";
    }
    http += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  }
  std::string extra = "Encapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) + "\r\n";
  AppendIcapChunked(body, &http);
  return Answer(200, extra, http);
}

void IcapConnection::MaybeStartStreaming() {
  if (streaming_ || tx_.allow_204 || outcome_ != FilterOutcome::kContinue) return;
  size_t head_len = FindHeadEnd(delivered_.data(), delivered_.size());
  ResponseHead head;
  if (head_len == 0 || !ParseResponseHead(delivered_.data(), head_len, &head)) return;
  std::string http = "HTTP/1.1 " + std::to_string(head.status) + " " + head.reason + "\r\n";
  for (const HttpHeader& x : head.headers) {
    if (EqualsNoCase(x.name, "Transfer-Encoding") || EqualsNoCase(x.name, "Connection") ||
        EqualsNoCase(x.name, "Keep-Alive"))
      continue;
    http += x.name + ": " + x.value + "\r\n";
  }
  http += "\r\n";
  std::string extra = "Encapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) + "\r\n";
  std::string body = delivered_.substr(head_len);
  delivered_.clear();
  streaming_ = true;
  tx_.status = 200;
  tx_.bytes = body.size();
  std::string out = IcapAnswerHead(200, CurrentIcapTag(), extra) + http;
  if (!body.empty()) AppendIcapChunk(body, &out);
  if (!Send(out)) session_.MarkClientGone();
}

bool IcapConnection::EndStreamed() {
  if (outcome_ == FilterOutcome::kError || tx_.end == IcapEnd::kRefused || tx_.end == IcapEnd::kFilterFailed ||
      session_.client_gone())
    return false;  // the answer stays without its last chunk: the client sees a cut
  return Send("0\r\n\r\n");
}

bool IcapConnection::Respmod() {
  if (!tx_.sections.has_req_hdr) {
    // The filters follow a response from its request: one that names nothing stands in.
    tx_.req_raw = "GET http://unknown.invalid/ HTTP/1.1\r\nHost: unknown.invalid\r\n\r\n";
    ParseRequestHead(tx_.req_raw.data(), tx_.req_raw.size(), &tx_.req);
  }
  bool answered = OfferRequest();
  bool has_body = tx_.sections.body == IcapSections::kResBody;
  std::string unused;
  IcapChunks chunks;
  if (answered) {
    // The filters or a rule answered from the request: a preview is answered at once, a whole
    // body is read to its end first so that the connection stays in step.
    if (has_body && !tx_.has_preview && ReadChunks(&chunks, [](std::string*) {}) != BodyRead::kDone) {
      NoteEnd(IcapEnd::kClientGone);
      return false;
    }
    if (outcome_ == FilterOutcome::kError) {
      NoteFilterError();
      if (delivered_.empty() && session_.error() == ERROR_ACCESS_DENIED) return AnswerPage(ANSWER_FILTER_DENIED);
      if (delivered_.empty()) return AnswerDelivered(false, "");
    }
    FinishRequest();
    bool keep = AnswerDelivered(false, "");
    return keep && (!has_body || !tx_.has_preview || chunks.state == IcapChunks::kDone);
  }
  std::string first;
  bool head_offered = false;
  bool continued = false;  // past the preview: 204 only where the client allowed it
  bool past_preview = !tx_.has_preview;
  auto offer = [&](std::string* piece) {
    if (!head_offered) {
      head_offered = true;
      OfferResponse(piece);
    } else {
      OfferBody(piece);
    }
    if (past_preview) MaybeStartStreaming();
  };
  if (!has_body) {
    OfferResponse(&first);
    head_offered = true;
  } else if (tx_.has_preview) {
    uint64_t previewed = 0;
    BodyRead r = ReadChunks(&chunks, [&](std::string* piece) {
      previewed += piece->size();
      first += *piece;
    });
    if (r == BodyRead::kGone) {
      session_.MarkClientGone();
      NoteEnd(IcapEnd::kClientGone);
      return false;
    }
    if (r == BodyRead::kBad || previewed > tx_.preview) return AnswerError(400);
    offer(&first);
    bool whole = chunks.ieof;
    // The filters passed every byte of a start they saw as it came: they let this response go,
    // and the client keeps the rest.
    bool passed = !whole && previewed > 0 && outcome_ == FilterOutcome::kContinue &&
                  !session_.altered() && session_.StreamIntact();
    if (passed) {
      FinishRequest();
      if (outcome_ == FilterOutcome::kContinue) return Answer(204, "Encapsulated: null-body=0\r\n", "");
    }
    if (!whole && outcome_ == FilterOutcome::kContinue) {
      if (!Send("ICAP/1.0 100 Continue\r\n\r\n")) {
        session_.MarkClientGone();
        NoteEnd(IcapEnd::kClientGone);
        return false;
      }
      chunks = IcapChunks();
      continued = past_preview = true;
      MaybeStartStreaming();
    } else {
      chunks.state = IcapChunks::kDone;
    }
  }
  if (has_body && chunks.state != IcapChunks::kDone) {
    BodyRead r = ReadChunks(&chunks, offer);
    if (r != BodyRead::kDone) {
      session_.MarkClientGone();
      NoteEnd(r == BodyRead::kBad ? IcapEnd::kBadRequest : IcapEnd::kClientGone);
      FinishRequest();
      if (r == BodyRead::kBad && !streaming_) AnswerError(400);
      return false;
    }
    if (!head_offered) offer(&first);  // an empty body
  }
  FinishRequest();
  if (streaming_) return EndStreamed();
  if (outcome_ == FilterOutcome::kError && delivered_.empty()) {
    if (session_.error() == ERROR_ACCESS_DENIED) return AnswerPage(ANSWER_FILTER_DENIED);
    NoteEnd(IcapEnd::kFilterFailed);
    Answer(500, "Connection: close\r\nEncapsulated: null-body=0\r\n", "");
    return false;
  }
  return AnswerDelivered(tx_.allow_204 || (tx_.has_preview && !continued), unused);
}

bool IcapConnection::Reqmod() {
  bool answered = OfferRequest();
  bool has_body = tx_.sections.body == IcapSections::kReqBody;
  std::string body;
  IcapChunks chunks;
  // Uploads pass: the body is only read, to keep the connection in step or to send it back.
  if (has_body) {
    BodyRead r = ReadChunks(&chunks, [&](std::string* piece) { body += *piece; });
    if (r == BodyRead::kBad) return AnswerError(400);
    if (r == BodyRead::kGone) {
      NoteEnd(IcapEnd::kClientGone);
      return false;
    }
    if (tx_.has_preview && body.size() > tx_.preview) return AnswerError(400);
    if (tx_.has_preview && !chunks.ieof) {
      // Nothing of the body is looked at: the client keeps it.
      if (!answered) return Answer(204, "Encapsulated: null-body=0\r\n", "");
    }
  }
  if (answered && outcome_ == FilterOutcome::kError && delivered_.empty()) {
    NoteFilterError();
    if (session_.error() == ERROR_ACCESS_DENIED) return AnswerPage(ANSWER_FILTER_DENIED);
    NoteEnd(IcapEnd::kFilterFailed);
    Answer(500, "Connection: close\r\nEncapsulated: null-body=0\r\n", "");
    return false;
  }
  FinishRequest();
  return AnswerDelivered(tx_.allow_204 || (tx_.has_preview && chunks.ieof), body);
}

void IcapConnection::LogTransaction() {
  if (tx_.icap.method == IcapMethod::kOptions || tx_.req.method.empty()) return;
  int status = session_.DeliveredStatus();
  if (status == 0) status = tx_.res.status;
  if (tx_.end == IcapEnd::kRefused) status = 403;
  if (tx_.end == IcapEnd::kFilterFailed) status = 500;
  if (tx_.end == IcapEnd::kStopped) status = session_.DeliveredStatus();
  // The client as the ICAP client named it, and the ICAP client it came through.
  std::string client = tx_.client + "(icap=" + peer_ + "," + std::to_string(tx_.status) +
                       (tx_.has_preview ? ",preview)" : ")");
  AccessLogRecord r{client.c_str(), tx_.user.c_str(), tx_.req.method.c_str(), tx_.url_text.c_str(),
                    status, tx_.bytes, IcapEndText(tx_.end), tx_.reference.c_str()};
  WriteAccessLog(&state_->access_log, r);
}

void IcapConnection::Serve() {
  TuneSocket(fd_, config_.write_timeout_ms);
  SetReadTimeout(fd_, config_.idle_timeout_ms);
  state_->WatchIdle(fd_, &idle_);
  while (ServeOne()) {
  }
  state_->UnwatchIdle(fd_);  // before idle_ goes away
  if (session_.Wants(SF_NOTIFY_END_OF_NET_SESSION)) session_.Notify(SF_NOTIFY_END_OF_NET_SESSION);
}

struct ConnectionStart {
  ProxyState* state;
  int fd;
  std::string peer;
  std::string slot;  // its count in active_by_client
};

void* ConnectionThread(void* arg) {
  auto* start = static_cast<ConnectionStart*>(arg);
  {
    IcapConnection connection(start->state, start->fd, start->peer);
    connection.Serve();
  }
  start->state->CloseSocket(start->fd);
  start->state->EndConnection(start->slot);
  delete start;
  return nullptr;
}

struct Listener {
  ProxyState* state;
  int fd;
};

void* AcceptThread(void* arg) {
  auto* listener = static_cast<Listener*>(arg);
  ProxyState* state = listener->state;
  int listen_fd = listener->fd;
  delete listener;
  for (;;) {
    sockaddr_storage peer{};
    int fd = AcceptNext(listen_fd, state->stop_fd, state->stopping, &peer);
    if (fd < 0) break;
    std::string client = AddressText(reinterpret_cast<sockaddr*>(&peer));
    // Counted apart from the same address's proxy connections.
    std::string slot = "icap " + client;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->stopping || state->active_by_client[slot] >= state->config.icap.max_connections) {
        if (state->active_by_client[slot] == 0) state->active_by_client.erase(slot);
        static const char kBusy[] = "ICAP/1.0 503 Service Overloaded\r\nConnection: close\r\n\r\n";
        send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
        continue;
      }
      ++state->active_by_client[slot];
      ++state->active;
      state->sockets.insert(fd);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    auto* start = new ConnectionStart{state, fd, client, slot};
    if (pthread_create(&thread, &attr, ConnectionThread, start) != 0) {
      delete start;
      state->CloseSocket(fd);
      state->EndConnection(slot);
    }
    pthread_attr_destroy(&attr);
  }
  return nullptr;
}

}  // namespace

bool StartIcapService(ProxyState* state, std::string* error) {
  const IcapSettings& icap = state->config.icap;
  if (!icap.on) return true;
  int fd;
  std::string bound, why;
  if (!OpenListener(ListenAddress{icap.host, icap.port}, &fd, &bound, &why)) {
    *error = "cannot listen for ICAP on " + icap.host + ":" + std::to_string(icap.port) + ": " + why;
    return false;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  state->listen_fds.push_back(fd);  // closed by StopServing with the others
  state->self_guard.listen_ports.push_back(AddressPort(reinterpret_cast<const sockaddr*>(&ss)));
  printf("ICAP service on %s\n", bound.c_str());
  fflush(stdout);
  pthread_t thread;
  auto* listener = new Listener{state, fd};
  if (pthread_create(&thread, nullptr, AcceptThread, listener) != 0) {
    delete listener;
    *error = "cannot start the ICAP accept thread";
    return false;
  }
  pthread_detach(thread);
  return true;
}
