#include "host/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "host/access_log.h"
#include "host/access_rules.h"
#include "host/body_framing.h"
#include "host/body_prefetch.h"
#include "host/chunked.h"
#include "host/client_framing.h"
#include "host/error_pages.h"
#include "host/event_loops.h"
#include "host/filter_session.h"
#include "host/http_message.h"
#include "host/net.h"
#include "host/self_guard.h"
#include "host/stream.h"
#include "host/tls_inspect.h"
#include "platform/base/wintypes.h"

void ProxyState::CloseSocket(int fd) {
  std::lock_guard<std::mutex> lock(mutex);
  sockets.erase(fd);
  idle_clients.erase(fd);
  close(fd);
}

namespace {

constexpr size_t kClientBuffer = 64 * 1024;
constexpr size_t kServerBuffer = 128 * 1024;
// Bodies at least this large (or, without a length, once this much went by) are read ahead on a
// helper thread, or spliced when no filter takes the client-bound data.
constexpr uint64_t kPrefetchFrom = 512 * 1024;
constexpr uint64_t kSpliceFrom = 64 * 1024;
constexpr size_t kSplicePipe = 1024 * 1024;
constexpr const char* kVia = "1.1 vendrel-proxy";

// STEP_AWAIT_SERVER: the request went to the server, whose answer the connection waits for
// parked on its loop.
enum Step { STEP_NEXT, STEP_CLOSE, STEP_AWAIT_SERVER };

enum ReadResult { READ_DATA, READ_EOF, READ_TIMEOUT, READ_STOP, READ_ERROR, READ_FILTER };

// How sending the request body to the server ended.
enum class BodySent {
  kDone,
  kClientFailed,  // the client closed, timed out or broke the body's framing
  kServerFailed,  // the server took no more bytes
  kFilterEnded,   // a filter ended the request (the step is set)
};

// How a request ended, for the access log; a later end of higher rank replaces an earlier one.
enum class RequestEnd {
  kNormal,
  kUnscanned,     // a filter passed the response without its scan (its administrator's setting)
  kClientGone,    // the client left or took no more bytes
  kServerCut,     // the server cut the body short
  kRuleDenied,    // a deny rule answered
  kFilterFailed,  // a filter answered error (not a refusal): logged as 500
  kStopped,       // the administrator stopped it through a filter: the status the client got
  kRefused,       // a filter refused it (ERROR_ACCESS_DENIED), before or after bytes went out: 403
};

const char* RequestEndText(RequestEnd end) {
  switch (end) {
    case RequestEnd::kNormal: return "-";
    case RequestEnd::kUnscanned: return "unscanned";
    case RequestEnd::kClientGone: return "client-gone";
    case RequestEnd::kServerCut: return "server-cut";
    case RequestEnd::kRuleDenied: return "rule-denied";
    case RequestEnd::kFilterFailed: return "filter-failed";
    case RequestEnd::kStopped: return "stopped";
    case RequestEnd::kRefused: return "refused";
  }
  return "-";
}

struct Request {
  RequestHead head;
  TargetUrl url;
  std::string url_text;
  std::string content_type;
  bool parsed = false;
  bool connect = false;
  bool authenticated = false;  // the authentication step is through
  std::string user;
  BodyKind body = BODY_NONE;
  uint64_t body_length = 0;
  bool body_done = true;
  bool client_keep = false;
  bool started = false;  // bytes of this request arrived
  bool line_offered = false;  // inside a tunnel: the request line went to the filters
  // The request line as the client sent it, for the log of a request a filter answered itself
  // before the proxy read its head.
  std::string sent_method;
  std::string sent_target;
  bool ended = false;    // END_OF_REQUEST delivered, or a filter ended the request itself
  int status = 0;
  uint64_t bytes = 0;
  FilterOutcome end_outcome = FilterOutcome::kContinue;  // what END_OF_REQUEST answered
  RequestEnd end = RequestEnd::kNormal;
  bool refused_on_page = false;  // the refusal is a page of the filter's own: its status stands
  std::string reference;
};

// Method and target of the request line at the start of a client's first bytes (nothing when
// the line is not there whole or is not "METHOD SP TARGET SP ...").
void NoteRequestLine(const char* data, size_t len, Request* req) {
  const char* end = static_cast<const char*>(memchr(data, '\n', len));
  if (end == nullptr) return;
  std::string_view line(data, static_cast<size_t>(end - data));
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1 || sp1 > 32) return;
  req->sent_method.assign(line.substr(0, sp1));
  req->sent_target.assign(line.substr(sp1 + 1, std::min<size_t>(sp2 - sp1 - 1, 8192)));
}

bool EndsWithInvalid(const std::string& host) {
  std::string h = host;
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h == "invalid" || (h.size() > 8 && h.compare(h.size() - 8, 8, ".invalid") == 0);
}

// The values of the Connection and Proxy-Connection fields: the names they list are hop-by-hop.
struct ConnectionLists {
  const std::string* values[8];
  size_t count = 0;
  bool overflow = false;  // more fields than values holds: each name looks at all of them
  const HttpHeaders* headers;
};

bool IsConnectionField(const std::string& name) {
  return EqualsNoCase(name, "Connection") || EqualsNoCase(name, "Proxy-Connection");
}

ConnectionLists ConnectionListsOf(const HttpHeaders& headers) {
  ConnectionLists lists;
  lists.headers = &headers;
  for (const HttpHeader& h : headers) {
    if (!IsConnectionField(h.name)) continue;
    if (lists.count == std::size(lists.values)) lists.overflow = true;
    else lists.values[lists.count++] = &h.value;
  }
  return lists;
}

bool IsHopByHop(const std::string& name, const ConnectionLists& lists) {
  static const char* kNames[] = {"Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer",
                                 "Upgrade"};
  for (const char* n : kNames)
    if (EqualsNoCase(name, n)) return true;
  if (lists.overflow) {
    for (const HttpHeader& h : *lists.headers)
      if (IsConnectionField(h.name) && HasToken(h.value, name)) return true;
    return false;
  }
  for (size_t i = 0; i < lists.count; ++i)
    if (HasToken(*lists.values[i], name)) return true;
  return false;
}

// Which message a header block belongs to, for what goes on to the next hop.
enum HopMessage {
  HOP_REQUEST,           // also without Host (written from the URL), credentials, 100-continue
  HOP_RESPONSE,          // also without Proxy-Authenticate
  HOP_DECODED_RESPONSE,  // a chunked body sent on decoded: also without its framing fields
};

bool DropsAtHop(const HttpHeader& x, const ConnectionLists& lists, HopMessage message) {
  if (EqualsNoCase(x.name, "Via") || IsHopByHop(x.name, lists)) return true;
  if (message == HOP_REQUEST)
    return EqualsNoCase(x.name, "Host") || EqualsNoCase(x.name, "Proxy-Authorization") ||
           (EqualsNoCase(x.name, "Expect") && HasToken(x.value, "100-continue"));
  if (EqualsNoCase(x.name, "Proxy-Authenticate")) return true;
  return message == HOP_DECODED_RESPONSE &&
         (EqualsNoCase(x.name, "Transfer-Encoding") || EqualsNoCase(x.name, "Content-Length"));
}

// Appends the header fields that go on to the next hop, then extra (whole lines), then Via
// with this proxy added to the hops before.
void AppendNextHopFields(const HttpHeaders& headers, HopMessage message, const std::string& extra,
                         std::string* out) {
  const ConnectionLists lists = ConnectionListsOf(headers);
  for (const HttpHeader& x : headers) {
    if (DropsAtHop(x, lists, message)) continue;
    *out += x.name;
    *out += ": ";
    *out += x.value;
    *out += "\r\n";
  }
  *out += extra;
  const std::string* via = FindHeader(headers, "Via");
  *out += "Via: ";
  if (via) *out += *via + ", ";
  *out += kVia;
  *out += "\r\n";
}

// One of the process's read-ahead helpers, taken for as long as it lives when one is free.
struct PrefetchSlot {
  PrefetchSlot(std::atomic<uint32_t>* count, uint32_t limit) : count(count) {
    held = count->fetch_add(1) < limit;
    if (!held) count->fetch_sub(1);
  }
  ~PrefetchSlot() {
    if (held) count->fetch_sub(1);
  }
  std::atomic<uint32_t>* count;
  bool held;
};

class Connection : public FilterHost, public LoopClient {
 public:
  Connection(ProxyState* state, int fd, const sockaddr_storage& peer)
      : state_(state),
        config_(state->config),
        client_(fd),
        peer_(AddressText(reinterpret_cast<const sockaddr*>(&peer))),
        id_(state->next_connection_id.fetch_add(1)),
        client_buf_(new char[kClientBuffer]),
        server_buf_(new char[kServerBuffer]),
        session_(&state->filters, &state->filter_gate, this, state->config.max_filter_memory, id_) {}

  ~Connection() override {
    CloseServer();
    EndTls(client_tls_);
  }

  // Sets the client socket up and parks it for its first request; false when it could not be
  // parked (nothing was started).
  bool Start();
  void Resume(bool expired) override;

  // FilterHost
  bool SendToClient(const char* data, size_t len) override;
  bool ServerVariable(const char* name, std::string* value) override;
  bool GetRequestHeader(const char* name, std::string* value) override;
  bool SetRequestHeader(const char* name, const char* value, bool add) override;
  void NotePassedUnscanned() override { NoteEnd(RequestEnd::kUnscanned); }
  void NoteRefusedOnPage() override {
    NoteEnd(RequestEnd::kRefused);
    req_.refused_on_page = true;
  }
  void NoteStopped() override { NoteEnd(RequestEnd::kStopped); }

 private:
  // Where the connection is between two turns.
  enum class Phase {
    kBetween,  // no request begun
    kHead,     // a request begun, its head being read
    kServer,   // the request went to the server, its answer awaited
  };
  // What a turn ended with: a wait for the client or the server, or the connection's end.
  enum class Turn { kWaitClient, kWaitServer, kOver };
  enum class HeadRead { kWhole, kOver, kWait };
  // Runs the connection from where it waited until it must wait again or is over.
  Turn Advance();
  // Arms the wait a turn ended with; false when it could not be armed.
  bool Park(Turn turn);
  // Parks the wait for the client's next request (add: its socket's first wait); false when it
  // could not be armed or shutdown has begun.
  bool ParkForClient(bool add);
  void BeginRequest();
  // Reads the request head: kWhole (*head_len set), kOver (*step set) or kWait (nothing of a
  // request came yet, and the connection may wait parked).
  HeadRead ReadHead(size_t* head_len, Step* step);
  // The rest of ServeRequest from its first attempt at the server on.
  Step SendToServer(int first_attempt);
  // The server's answer to what SendToServer sent (the second attempt when the reused server
  // connection turned out closed).
  Step AwaitedResponse();
  void End();
  // One read from the client through READ_RAW_DATA. idle: between requests (shutdown wakes it);
  // timeout_ms 0 means the idle time-out.
  ReadResult ReadClient(bool idle, uint32_t timeout_ms = 0);
  long RecvClient(bool idle, uint32_t timeout_ms);
  Step ServeRequest(size_t head_len);
  bool EndByOutcome(FilterOutcome outcome, Step* step);
  void FinishRequest();
  Step Answer(ProxyAnswer answer, const std::string& detail, const std::string& extra = "");
  Step Redirect(const std::string& url);
  Step SendOwnPage(std::string* page, bool close);
  bool Authenticate();
  // *detail (when not empty) is what the answer page says instead of the host name.
  int OpenServer(ProxyAnswer* failure, std::string* detail);
  std::string ServerRequestHead() const;
  BodySent ForwardBody(Step* step);
  Step RelayResponse(bool reused, bool* stale);
  bool RelayBody(BodyFraming* f, Step* step);
  bool SpliceBody(BodyFraming* f, int pipe_fds[2], size_t pipe_size, Step* step);
  Step RunTunnel();
  Step StartInspection();
  Stream ClientStream() const { return Stream{client_, client_tls_}; }
  Stream ServerStream() const { return Stream{server_, server_tls_}; }
  // One read from the server, waiting at most read_timeout_ms (0 keeps the poll of before).
  long ReadServer(char* buf, size_t cap) {
    if (server_expired_) {  // the parked wait for the answer passed read_timeout_ms
      server_expired_ = false;
      return kReadTimedOut;
    }
    if (server_tls_) return StreamRecv(ServerStream(), buf, cap, config_.read_timeout_ms);
    if (config_.read_timeout_ms == 0) return RecvTimed(server_, buf, cap, 0);
    return RecvWithTimeout(server_, buf, cap);
  }
  void CloseServer() {
    EndTls(server_tls_);
    server_tls_ = nullptr;
    if (server_ >= 0) {
      ForgetOutgoing(&state_->self_guard, server_);
      state_->CloseSocket(server_);
    }
    server_ = -1;
    server_armed_ = false;
  }
  void LogRequest();
  void NoteEnd(RequestEnd end) {
    if (end > req_.end) req_.end = end;
  }
  // A filter answered error: a refusal or a failure, by its last error.
  void NoteFilterError() {
    const bool refused = session_.error() == ERROR_ACCESS_DENIED;
    NoteEnd(refused ? RequestEnd::kRefused : RequestEnd::kFilterFailed);
    if (refused) req_.refused_on_page = false;
  }
  std::string NewReference() const;
  // Writes to the client socket, counted for the access log.
  bool SendCounted(SendPiece* pieces, size_t count);
  bool SendCounted(const char* data, size_t len) {
    SendPiece piece{data, len};
    return SendCounted(&piece, 1);
  }
  // The end of a response to the client: confirmed, a body that went out chunked gets its last
  // chunk; either way head bytes still kept go out as they are.
  void EndClientBody(bool confirmed);

  // The port the client reached the proxy on (SERVER_PORT), "" when the socket cannot say.
  std::string LocalPort() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(client_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "";
    return std::to_string(AddressPort(reinterpret_cast<const sockaddr*>(&local)));
  }

  ProxyState* state_;
  const ProxyConfig& config_;
  int client_;
  // Set while the connection waits for a next request (parked, or in a plain recv when
  // waits_in_recv_); shutdown shuts such a socket for reading.
  std::atomic<bool> idle_{false};
  bool waits_in_recv_ = false;
  // Waits for bytes park on the loop; off when a wait could not be armed.
  bool may_park_ = true;
  Phase phase_ = Phase::kBetween;
  bool client_woken_ = false;    // the next read follows a parked wait for it
  bool client_expired_ = false;  // ... that passed idle_timeout_ms
  bool server_expired_ = false;  // the parked wait for the server's answer passed read_timeout_ms
  bool server_armed_ = false;    // server_ was added to the loop
  bool parked_reused_ = false;   // of the request awaiting its answer: the server connection was reused
  int parked_attempt_ = 0;       // ... and the attempt it is
  const ProxyConfig* request_access_ = nullptr;  // the rules of the current request (in access_)
  std::string peer_;
  bool peer_checked_ = false;  // the peer is not one of the proxy's own outgoing connections
  bool heard_ = false;  // the client has sent a byte
  DWORD id_;
  std::unique_ptr<char[]> client_buf_;
  std::unique_ptr<char[]> server_buf_;
  std::string in_;  // client bytes after READ_RAW_DATA, not yet used
  int server_ = -1;
  // An inspected tunnel: TLS on both sides, every request inside to tunnel_.
  bool inspected_ = false;
  TargetUrl tunnel_;
  ssl_st* client_tls_ = nullptr;
  ssl_st* server_tls_ = nullptr;
  std::string line_wait_;  // first bytes of a request inside the tunnel, until its line is whole
  std::string server_host_;
  uint16_t server_port_ = 0;
  std::string connection_user_;  // authenticated earlier on this connection
  std::string cached_credentials_;
  bool answering_ = false;
  FilterOutcome pending_outcome_ = FilterOutcome::kContinue;
  HeldAccessRules access_;  // the sets and rules of the last request
  Request req_;
  ResponseHead resp_;  // the server's head of the current response; its strings serve again
  std::string response_out_;  // the head for the client and the body bytes that came with it
  ClientFraming out_framing_;
  FilterSession session_;
};

bool Connection::SendCounted(SendPiece* pieces, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += pieces[i].len;
  if (!StreamSendPieces(ClientStream(), pieces, count)) return false;
  req_.bytes += total;
  return true;
}

bool Connection::SendToClient(const char* data, size_t len) {
  while (len > 0) {
    switch (out_framing_.phase) {
      case ClientFramingPhase::kPlain:
        return SendCounted(data, len);
      case ClientFramingPhase::kEnded:
        return true;  // bytes behind a finished response belong to none: dropped
      case ClientFramingPhase::kChunked: {
        std::string line = ChunkSizeLine(len);
        SendPiece pieces[] = {{line.data(), line.size()}, {data, len}, {kChunkEnd, 2}};
        return SendCounted(pieces, 3);
      }
      case ClientFramingPhase::kHead: {
        size_t taken = TakeClientHead(&out_framing_, data, len);
        data += taken;
        len -= taken;
        if (out_framing_.phase == ClientFramingPhase::kHead) return true;
        // The head and what came with it leave in one system call.
        const std::string& head = out_framing_.head;
        bool sent;
        if (out_framing_.phase == ClientFramingPhase::kPlain || len == 0) {
          SendPiece pieces[] = {{head.data(), head.size()}, {data, len}};
          sent = SendCounted(pieces, 2);
        } else {
          std::string line = ChunkSizeLine(len);
          SendPiece pieces[] = {{head.data(), head.size()}, {line.data(), line.size()}, {data, len},
                                {kChunkEnd, 2}};
          sent = SendCounted(pieces, 4);
        }
        out_framing_.head.clear();  // keeps its buffer for the next response
        return sent;
      }
    }
  }
  return true;
}

void Connection::EndClientBody(bool confirmed) {
  if (out_framing_.phase == ClientFramingPhase::kHead && !out_framing_.head.empty()) {
    std::string head;
    head.swap(out_framing_.head);
    out_framing_.phase = ClientFramingPhase::kPlain;
    if (!SendCounted(head.data(), head.size())) session_.MarkClientGone();
  }
  if (out_framing_.phase != ClientFramingPhase::kChunked) return;
  out_framing_.phase = ClientFramingPhase::kEnded;
  if (confirmed && !session_.client_gone() && !SendCounted(kLastChunk, sizeof kLastChunk - 1))
    session_.MarkClientGone();
}

bool Connection::ServerVariable(const char* name, std::string* value) {
  std::string_view n(name);
  if (n == "REMOTE_USER") *value = req_.authenticated ? req_.user : connection_user_;
  else if (n == "REMOTE_ADDR") *value = peer_;
  else if (n == "URL") *value = req_.url_text;
  else if (n == "CONTENT_TYPE") *value = req_.content_type;
  else if (n == "HTTPS") *value = req_.connect || inspected_ ? "on" : "off";
  else if (n == "REQUEST_METHOD") *value = req_.head.method;
  else if (n == "SERVER_PORT") *value = LocalPort();
  else if (n == VENDREL_REFERENCE_VARIABLE) *value = req_.reference;
  else if (n == VENDREL_PROXY_AUTH_VARIABLE) *value = config_.auth && !inspected_ ? "basic" : "";
  else if (n == "SERVER_PROTOCOL") *value = req_.parsed ? "HTTP/1." + std::to_string(req_.head.minor) : "";
  else if (n == "AUTH_TYPE") *value = req_.authenticated && !req_.user.empty() ? "Basic" : "";
  else if (n.size() > 5 && n.substr(0, 5) == "HTTP_") {
    std::string header(n.substr(5));
    for (char& c : header) c = c == '_' ? '-' : c;
    const std::string* v = FindHeader(req_.head.headers, header);
    if (!v) return false;
    *value = *v;
  } else {
    return false;
  }
  return true;
}

bool Connection::GetRequestHeader(const char* name, std::string* value) {
  std::string n(name);
  if (n == "method") *value = req_.head.method;
  else if (n == "url") *value = req_.head.target;
  else if (n == "version") *value = "HTTP/1." + std::to_string(req_.head.minor);
  else {
    if (!n.empty() && n.back() == ':') n.pop_back();
    const std::string* v = FindHeader(req_.head.headers, n);
    if (!v) return false;
    *value = *v;
  }
  return true;
}

bool Connection::SetRequestHeader(const char* name, const char* value, bool add) {
  std::string n(name);
  if (!n.empty() && n.back() == ':') n.pop_back();
  if (n.empty() || n == "method" || n == "url" || n == "version") return false;
  for (const char* p = value; *p; ++p)
    if (*p == '\r' || *p == '\n') return false;
  if (!add) RemoveHeader(&req_.head.headers, n);
  if (add || *value) req_.head.headers.push_back(HttpHeader{n, value});
  return true;
}

long Connection::RecvClient(bool idle, uint32_t timeout_ms) {
  uint32_t wait_ms = timeout_ms ? timeout_ms : config_.idle_timeout_ms;
  if (!waits_in_recv_ || client_tls_ || wait_ms != config_.idle_timeout_ms)
    return StreamRecv(ClientStream(), client_buf_.get(), kClientBuffer, wait_ms,
                      idle ? state_->stop_fd : -1);
  // The socket's own time-out is the idle one: recv alone, no poll before it. Shutdown wakes
  // an idle wait by shutting the socket for reading (StopServing).
  if (idle) {
    idle_.store(true);
    if (state_->stopping) {
      idle_.store(false);
      return kReadStopped;
    }
  }
  long n = RecvWithTimeout(client_, client_buf_.get(), kClientBuffer);
  if (idle) {
    idle_.store(false);
    if (n == 0 && state_->stopping) return kReadStopped;
  }
  return n;
}

ReadResult Connection::ReadClient(bool idle, uint32_t timeout_ms) {
  if (client_expired_) {
    client_expired_ = false;
    return READ_TIMEOUT;
  }
  long n = RecvClient(idle, timeout_ms);
  if (n == 0) return READ_EOF;
  if (n == kReadTimedOut) return READ_TIMEOUT;
  if (n == kReadStopped) return READ_STOP;
  if (n < 0) return READ_ERROR;
  if (!req_.started && in_.empty()) NoteRequestLine(client_buf_.get(), static_cast<size_t>(n), &req_);
  req_.started = true;
  heard_ = true;
  if (!peer_checked_) {
    // The first bytes come after the connection that sends them was noted, if it is the
    // proxy's own: checked here, not at accept, so that the check never runs first.
    peer_checked_ = true;
    if (IsOwnOutgoing(&state_->self_guard, client_)) {
      NoteEnd(RequestEnd::kRuleDenied);
      return READ_ERROR;
    }
  }
  char* data = client_buf_.get();
  DWORD len = static_cast<DWORD>(n);
  DWORD cap = static_cast<DWORD>(kClientBuffer);
  if (inspected_ && !req_.line_offered && in_.empty()) {
    line_wait_.append(data, len);
    if (!AbsoluteRequestLine(&line_wait_, tunnel_, config_.max_header_bytes)) return READ_DATA;
    req_.line_offered = true;
    data = line_wait_.data();
    len = cap = static_cast<DWORD>(line_wait_.size());
  }
  FilterOutcome o = FilterOutcome::kContinue;
  if (session_.Wants(SF_NOTIFY_READ_RAW_DATA)) o = session_.ReadRaw(&data, &len, &cap);
  if (o != FilterOutcome::kContinue || session_.client_gone()) {
    line_wait_.clear();
    pending_outcome_ = o;
    return READ_FILTER;
  }
  if (data && len) in_.append(data, len);
  line_wait_.clear();
  return READ_DATA;
}

// Handles what a filter answered: true when the request is over (*step says whether the
// connection goes on).
bool Connection::EndByOutcome(FilterOutcome outcome, Step* step) {
  if (outcome == FilterOutcome::kContinue && !session_.client_gone()) return false;
  *step = STEP_CLOSE;
  if (session_.client_gone()) {
    NoteEnd(RequestEnd::kClientGone);
    FinishRequest();
    return true;
  }
  switch (outcome) {
    case FilterOutcome::kFinished:
      req_.ended = true;
      EndClientBody(true);  // the filter says its answer is complete
      break;
    case FilterOutcome::kFinishedKeep:
      req_.ended = true;
      EndClientBody(true);
      if (req_.body_done && server_ < 0) *step = STEP_NEXT;
      break;
    case FilterOutcome::kError:
      NoteFilterError();
      if (session_.error() == ERROR_ACCESS_DENIED && req_.bytes == 0 && !answering_) {
        Answer(ANSWER_FILTER_DENIED, "");
      } else {
        FinishRequest();
      }
      *step = STEP_CLOSE;
      break;
    default:
      break;
  }
  return true;
}

void Connection::FinishRequest() {
  if (req_.ended) return;
  req_.ended = true;
  if (!session_.Wants(SF_NOTIFY_END_OF_REQUEST)) return;
  FilterOutcome o = session_.Notify(SF_NOTIFY_END_OF_REQUEST);
  req_.end_outcome = o;
  if (o == FilterOutcome::kError) NoteFilterError();
  if (o == FilterOutcome::kError && session_.error() == ERROR_ACCESS_DENIED && req_.bytes == 0 && !answering_) {
    answering_ = true;
    std::string page = BuildAnswer(ANSWER_FILTER_DENIED, {req_.url_text, req_.reference}, "", "", true);
    req_.status = AnswerStatus(ANSWER_FILTER_DENIED);
    session_.SendRaw(0, page.data(), page.size(), page.size());
    answering_ = false;
  }
}

// Sends a page of the proxy's own through the filters and ends the request.
Step Connection::SendOwnPage(std::string* page, bool close) {
  bool was = answering_;
  answering_ = true;
  FilterOutcome o = session_.SendRaw(0, page->data(), page->size(), page->size());
  answering_ = was;
  Step step = close ? STEP_CLOSE : STEP_NEXT;
  if (o != FilterOutcome::kContinue || session_.client_gone()) {
    if (o == FilterOutcome::kFinished || o == FilterOutcome::kFinishedKeep) req_.ended = true;
    if (o == FilterOutcome::kError) NoteFilterError();
    if (session_.client_gone()) NoteEnd(RequestEnd::kClientGone);
    step = STEP_CLOSE;
  }
  FinishRequest();
  // A filter may have put a page of its own in place of this one: complete unless it failed.
  EndClientBody(o != FilterOutcome::kError && req_.end_outcome != FilterOutcome::kError);
  if (session_.altered()) step = STEP_CLOSE;
  return step;
}

// One of the proxy's own answers (error pages, 403, 407 ...).
Step Connection::Answer(ProxyAnswer answer, const std::string& detail, const std::string& extra) {
  bool close = AnswerCloses(answer) || !req_.client_keep || !req_.body_done || state_->stopping;
  std::string page = BuildAnswer(answer, {req_.url_text, req_.reference}, detail,
                                 session_.TakeAddedHeaders() + extra, close);
  req_.status = AnswerStatus(answer);
  return SendOwnPage(&page, close);
}

Step Connection::Redirect(const std::string& url) {
  bool close = !req_.client_keep || !req_.body_done || state_->stopping;
  std::string page = BuildRedirect(url, session_.TakeAddedHeaders(), close);
  req_.status = 302;
  return SendOwnPage(&page, close);
}

bool Connection::Authenticate() {
  const std::string* h = FindHeader(req_.head.headers, "Proxy-Authorization");
  if (!h) return false;
  if (!cached_credentials_.empty() && *h == cached_credentials_) {
    req_.user = connection_user_;
    return true;
  }
  if (h->size() < 7 || !EqualsNoCase(std::string_view(*h).substr(0, 6), "Basic ")) return false;
  std::string_view encoded = std::string_view(*h).substr(6);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  std::string decoded;
  if (!Base64Decode(encoded, &decoded)) return false;
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  std::string name = decoded.substr(0, colon);
  if (!CheckUserPassword(state_->users, name, decoded.substr(colon + 1))) return false;
  req_.user = name;
  cached_credentials_ = *h;
  return true;
}

// Connects to the request's server. Returns the socket or -1 with *failure set.
int Connection::OpenServer(ProxyAnswer* failure, std::string* detail) {
  if (EndsWithInvalid(req_.url.host)) {
    *failure = ANSWER_HOST_NOT_FOUND;
    return -1;
  }
  std::vector<sockaddr_storage> addresses;
  // "name." is the same name; resolved without the dot it never reaches DNS as a new one.
  std::string name = req_.url.host;
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  if (ResolveHost(name, req_.url.port, &addresses) != RESOLVE_OK) {
    *failure = ANSWER_HOST_NOT_FOUND;
    return -1;
  }
  DestinationVerdict verdict = CheckDestination(&state_->self_guard, addresses);
  if (verdict != DestinationVerdict::kAllowed) {
    *failure = ANSWER_DESTINATION_DENIED;
    *detail = req_.url.host + ": " + DestinationVerdictText(verdict);
    return -1;
  }
  int fd = -1;
  ConnectResult r = ConnectAny(addresses, config_.connect_timeout_ms, &fd);
  if (r != CONNECT_OK) {
    *failure = r == CONNECT_TIMEOUT ? ANSWER_TIMEOUT : ANSWER_CANNOT_CONNECT;
    return -1;
  }
  NoteOutgoing(&state_->self_guard, fd);
  TuneSocket(fd, config_.write_timeout_ms);
  // Reads from the server wait in recv itself: one system call per read instead of two.
  SetReadTimeout(fd, config_.read_timeout_ms);
  state_->AddSocket(fd);
  return fd;
}

std::string Connection::ServerRequestHead() const {
  const HttpHeaders& in = req_.head.headers;
  std::string h;
  h.reserve(1024);
  h += req_.head.method;
  h += ' ';
  h += req_.url.path;
  h += " HTTP/1.1\r\nHost: ";
  h += AuthorityText(req_.url, inspected_ ? 443 : 80);
  h += "\r\n";
  AppendNextHopFields(in, HOP_REQUEST, "", &h);
  h += "\r\n";
  return h;
}

// Sends the request body to the server.
BodySent Connection::ForwardBody(Step* step) {
  if (req_.body == BODY_LENGTH) {
    uint64_t remaining = req_.body_length;
    while (remaining > 0) {
      if (in_.empty()) {
        ReadResult r = ReadClient(false);
        if (r == READ_FILTER) {
          EndByOutcome(pending_outcome_, step);
          return BodySent::kFilterEnded;
        }
        if (r != READ_DATA) return BodySent::kClientFailed;
        continue;
      }
      size_t n = in_.size() < remaining ? in_.size() : static_cast<size_t>(remaining);
      if (!StreamSend(ServerStream(), in_.data(), n)) return BodySent::kServerFailed;
      in_.erase(0, n);
      remaining -= n;
    }
  } else if (req_.body == BODY_CHUNKED) {
    ChunkedDecoder decoder;
    ChunkedStart(&decoder);
    while (true) {
      if (in_.empty()) {
        ReadResult r = ReadClient(false);
        if (r == READ_FILTER) {
          EndByOutcome(pending_outcome_, step);
          return BodySent::kFilterEnded;
        }
        if (r != READ_DATA) return BodySent::kClientFailed;
        continue;
      }
      size_t take = in_.size() < kClientBuffer ? in_.size() : kClientBuffer;
      size_t consumed, produced;
      ChunkedResult cr = ChunkedDecode(&decoder, in_.data(), take, nullptr, &consumed, &produced);
      if (cr == CHUNKED_ERROR) return BodySent::kClientFailed;
      if (!StreamSend(ServerStream(), in_.data(), consumed)) return BodySent::kServerFailed;
      in_.erase(0, consumed);
      if (cr == CHUNKED_DONE) break;
    }
  }
  req_.body_done = true;
  return BodySent::kDone;
}

Step Connection::RelayResponse(bool reused, bool* stale) {
  *stale = false;
  char* buf = server_buf_.get();
  size_t have = 0;
  size_t head_len = 0;
  ResponseHead& resp = resp_;
  // The head, skipping interim (1xx) answers: the proxy answered 100-continue itself.
  while (true) {
    head_len = FindHeadEnd(buf, have);
    // A head larger than the limit is refused even when it arrived whole in one read.
    if (head_len > config_.max_header_bytes) {
      CloseServer();
      return Answer(ANSWER_BAD_RESPONSE, "");
    }
    if (head_len) {
      if (!ParseResponseHead(buf, head_len, &resp) || resp.status == 101) {
        CloseServer();
        return Answer(ANSWER_BAD_RESPONSE, "");
      }
      if (resp.status >= 200) break;
      memmove(buf, buf + head_len, have - head_len);
      have -= head_len;
      continue;
    }
    if (have >= config_.max_header_bytes || have == kServerBuffer) {
      CloseServer();
      return Answer(ANSWER_BAD_RESPONSE, "");
    }
    long n = ReadServer(buf + have, kServerBuffer - have);
    if (n == kReadTimedOut) {
      CloseServer();
      return Answer(ANSWER_TIMEOUT, "");
    }
    if (n <= 0) {
      CloseServer();
      if (have == 0 && reused) {
        *stale = true;
        return STEP_NEXT;
      }
      return Answer(ANSWER_BAD_RESPONSE, "");
    }
    have += static_cast<size_t>(n);
  }

  uint64_t length = 0;
  BodyKind kind = ResponseBodyKind(req_.head.method, resp.status, resp.headers, &length);
  if (kind == BODY_INVALID) {
    CloseServer();
    return Answer(ANSWER_BAD_RESPONSE, "");
  }
  req_.status = resp.status;
  bool decode = kind == BODY_CHUNKED && (session_.Wants(SF_NOTIFY_SEND_RAW_DATA) || req_.head.minor == 0);
  bool client_keep = req_.client_keep && !state_->stopping &&
                     (kind == BODY_NONE || kind == BODY_LENGTH || (kind == BODY_CHUNKED && !decode));
  const std::string* conn = FindHeader(resp.headers, "Connection");
  bool server_keep = resp.minor >= 1 && !(conn && HasToken(*conn, "close")) && kind != BODY_CLOSE;

  std::string& out = response_out_;
  out.clear();  // keeps the buffer of the previous response
  out.reserve(head_len + 512 + (have - head_len));
  out += "HTTP/1.1 ";
  out += std::to_string(resp.status);
  out += ' ';
  out += resp.reason;
  out += "\r\n";
  AppendNextHopFields(resp.headers, decode ? HOP_DECODED_RESPONSE : HOP_RESPONSE,
                      session_.TakeAddedHeaders(), &out);
  if (!client_keep) out += "Connection: close\r\n";
  else if (req_.head.minor == 0) out += "Connection: keep-alive\r\n";
  out += "\r\n";

  // Body bytes: what came with the head first, then the rest from the server.
  BodyFraming framing;
  StartBodyFraming(&framing, kind, length, decode, server_keep);
  TakeBodyInto(&framing, buf + head_len, have - head_len, &out);
  Step step = STEP_CLOSE;
  FilterOutcome o = session_.SendRaw(0, out.data(), out.size(), out.size());
  if (EndByOutcome(o, &step) || !RelayBody(&framing, &step)) {
    CloseServer();
    return step;
  }
  if (framing.broken || !framing.server_keep) CloseServer();
  if (framing.broken) NoteEnd(RequestEnd::kServerCut);
  FinishRequest();
  // A cut by the server or a filter's error leaves a chunked body without its last chunk.
  EndClientBody(!framing.broken && req_.end_outcome != FilterOutcome::kError);
  if (framing.broken || !client_keep || session_.client_gone() ||
      (session_.altered() && !session_.StreamIntact()))
    return STEP_CLOSE;
  return STEP_NEXT;
}

// Relays the rest of a response body until the framing says it is complete or broken (the
// client sees a cut). False when a filter ended the request or the client went away (*step set).
bool Connection::RelayBody(BodyFraming* f, Step* step) {
  if (f->complete || f->broken) return true;
  // Nobody looks at the bytes: they go from socket to socket inside the kernel.
  if (!session_.Wants(SF_NOTIFY_SEND_RAW_DATA) && !client_tls_ && !server_tls_ &&
      ((f->kind == BODY_LENGTH && f->remaining >= kSpliceFrom) || f->kind == BODY_CLOSE)) {
    int pipe_fds[2];
    if (size_t pipe_size = OpenSplicePipe(pipe_fds, kSplicePipe)) {
      bool ok = SpliceBody(f, pipe_fds, pipe_size, step);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      return ok;
    }
  }
  char* buf = server_buf_.get();
  uint64_t relayed = 0;
  while (!f->complete && !f->broken) {
    // A large body: read ahead on a helper thread while this one serves filters and client.
    if ((f->kind == BODY_LENGTH && f->remaining >= kPrefetchFrom) || relayed >= kPrefetchFrom) {
      PrefetchSlot slot(&state_->prefetches, state_->max_prefetches);
      BodyPrefetch prefetch;
      if (slot.held && !server_tls_ && prefetch.Start(server_, f, config_.read_timeout_ms)) {
        char* data;
        size_t len, capacity;
        while (prefetch.Next(&data, &len, &capacity)) {
          FilterOutcome o = session_.SendRaw(0, data, len, capacity);
          prefetch.Release();
          if (EndByOutcome(o, step)) return false;  // the prefetch stops on the way out
        }
        prefetch.Finish();
        return true;
      }
      // No helper to be had: this chunk goes on here, the next one tries again.
    }
    long n = ReadServer(buf, kServerBuffer);
    if (n <= 0) {
      EndOfServerStream(f, n == 0);
      break;
    }
    relayed += static_cast<uint64_t>(n);
    size_t sendable = TakeBody(f, buf, static_cast<size_t>(n));
    // Raw chunked pass-through sends the framing bytes as they came.
    if (sendable == 0) continue;
    FilterOutcome o = session_.SendRaw(0, buf, sendable, kServerBuffer);
    if (EndByOutcome(o, step)) return false;
  }
  return true;
}

bool Connection::SpliceBody(BodyFraming* f, int pipe_fds[2], size_t pipe_size, Step* step) {
  while (!f->complete && !f->broken) {
    size_t cap = pipe_size;
    if (f->kind == BODY_LENGTH && f->remaining < cap) cap = static_cast<size_t>(f->remaining);
    long n = SpliceFromTimed(server_, pipe_fds[1], cap, config_.read_timeout_ms);
    if (n <= 0) {
      EndOfServerStream(f, n == 0);
      break;
    }
    TakeBody(f, nullptr, static_cast<size_t>(n));
    bool chunked = out_framing_.phase == ClientFramingPhase::kChunked;
    if ((chunked && !SendCounted(ChunkSizeLine(static_cast<size_t>(n)).c_str(),
                                 ChunkSizeLine(static_cast<size_t>(n)).size())) ||
        !SpliceAllTo(pipe_fds[0], client_, static_cast<size_t>(n)) ||
        (chunked && !SendCounted(kChunkEnd, 2))) {
      session_.MarkClientGone();
      EndByOutcome(FilterOutcome::kContinue, step);
      return false;
    }
    req_.bytes += static_cast<uint64_t>(n);
  }
  // Only the body was taken from the server: bytes already waiting behind it mean the server
  // does not speak HTTP as it should, and its connection serves no further request.
  char c;
  if (f->complete && f->server_keep && recv(server_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
    f->server_keep = false;
  return true;
}

Step Connection::RunTunnel() {
  req_.status = 200;
  std::string ok = "HTTP/1.1 200 Connection established\r\n" + session_.TakeAddedHeaders() + "\r\n";
  Step step = STEP_CLOSE;
  FilterOutcome o = session_.SendRaw(0, ok.data(), ok.size(), ok.size());
  if (EndByOutcome(o, &step)) return STEP_CLOSE;
  // Bytes the client sent right after its CONNECT belong to the tunnel.
  if (!in_.empty()) {
    if (!SendAll(server_, in_.data(), in_.size())) {
      FinishRequest();
      return STEP_CLOSE;
    }
    in_.clear();
  }
  bool client_open = true;
  while (true) {
    pollfd p[2] = {{client_, static_cast<short>(client_open ? POLLIN : 0), 0}, {server_, POLLIN, 0}};
    int n;
    do n = poll(p, 2, static_cast<int>(config_.read_timeout_ms)); while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    if (client_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ReadResult r = ReadClient(false);
      if (r == READ_FILTER) {
        EndByOutcome(pending_outcome_, &step);
        break;
      }
      if (r != READ_DATA) {
        client_open = false;
        shutdown(server_, SHUT_WR);
      } else if (!in_.empty()) {
        if (!SendAll(server_, in_.data(), in_.size())) break;
        in_.clear();
      }
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = recv(server_, server_buf_.get(), kServerBuffer, 0);
      if (got <= 0) break;
      o = session_.SendRaw(0, server_buf_.get(), static_cast<size_t>(got), kServerBuffer);
      if (EndByOutcome(o, &step)) break;
    }
  }
  CloseServer();
  FinishRequest();
  return STEP_CLOSE;
}

// The CONNECT is answered and ends as a request of its own; the client's TLS is ended here and
// the requests inside follow on this connection.
Step Connection::StartInspection() {
  req_.status = 200;
  std::string ok = "HTTP/1.1 200 Connection established\r\n" + session_.TakeAddedHeaders() + "\r\n";
  Step step = STEP_CLOSE;
  FilterOutcome o = session_.SendRaw(0, ok.data(), ok.size(), ok.size());
  if (EndByOutcome(o, &step)) return STEP_CLOSE;
  FinishRequest();
  // A client that sent bytes before it had the answer is not speaking TLS to us.
  if (req_.end_outcome == FilterOutcome::kError || session_.client_gone() || !in_.empty())
    return STEP_CLOSE;
  // A client that stops in the middle of a TLS record is cut like an idle one.
  SetReadTimeout(client_, config_.idle_timeout_ms);
  client_tls_ = AcceptClientTls(state_->tls, client_, req_.url.host, config_.header_timeout_ms);
  if (!client_tls_) return STEP_CLOSE;
  inspected_ = true;
  tunnel_ = req_.url;
  return STEP_NEXT;
}

Step Connection::ServeRequest(size_t head_len) {
  Step step = STEP_CLOSE;
  bool parsed = ParseRequestHead(in_.data(), head_len, &req_.head);
  in_.erase(0, head_len);
  if (!parsed) return Answer(ANSWER_BAD_REQUEST, "");
  req_.parsed = true;
  const HttpHeaders& headers = req_.head.headers;
  const std::string* conn = FindHeader(headers, "Connection");
  const std::string* pconn = FindHeader(headers, "Proxy-Connection");
  if (req_.head.minor >= 1)
    req_.client_keep = !(conn && HasToken(*conn, "close")) && !(pconn && HasToken(*pconn, "close"));
  else
    req_.client_keep = (conn && HasToken(*conn, "keep-alive")) || (pconn && HasToken(*pconn, "keep-alive"));
  req_.body = RequestBodyKind(headers, &req_.body_length);
  req_.body_done = req_.body == BODY_NONE;
  if (req_.body == BODY_INVALID) {
    req_.body_done = false;
    return Answer(ANSWER_BAD_REQUEST, "");
  }
  if (const std::string* ct = FindHeader(headers, "Content-Type")) req_.content_type = *ct;
  const std::string& target = req_.head.target;
  if (inspected_) {
    req_.url_text = target;
    if (req_.head.method == "CONNECT" || !InsideTunnelUrl(target, tunnel_, &req_.url))
      return Answer(ANSWER_BAD_REQUEST, "");
    req_.url_text = "https://" + AuthorityText(req_.url, 443) + req_.url.path;
    session_.SetSecure(true);
  } else if (req_.head.method == "CONNECT") {
    if (!ParseAuthority(target, 443, &req_.url) || target.find(':') == std::string::npos) {
      req_.url_text = target;
      return Answer(ANSWER_BAD_REQUEST, "");
    }
    req_.connect = true;
    req_.url_text = AuthorityText(req_.url, 0);
    session_.SetSecure(true);
  } else if (ParseAbsoluteHttpUrl(target, &req_.url)) {
    req_.url_text = "http://" + AuthorityText(req_.url, 80) + req_.url.path;
  } else {
    req_.url_text = target;
    req_.body_done = false;  // the body, if any, was not read: close after the answer
    if (target.find("://") != std::string::npos) return Answer(ANSWER_NOT_IMPLEMENTED, "");
    return Answer(ANSWER_BAD_REQUEST, "");
  }

  StartClientFraming(&out_framing_, req_.head.minor >= 1 && !req_.connect && req_.head.method != "HEAD");
  if (EndByOutcome(session_.NotifyPreprocHeaders(), &step)) return step;

  if (inspected_) {
    req_.user = connection_user_;  // authenticated by the tunnel's CONNECT
  } else if (config_.auth) {
    if (!Authenticate()) {
      req_.authenticated = true;  // the request's user is known: none
      req_.user.clear();
      std::string challenge = "Proxy-Authenticate: Basic realm=\"" + config_.auth_realm + "\"\r\n";
      return Answer(ANSWER_AUTH_REQUIRED, "", challenge);
    }
    connection_user_ = req_.user;
  }
  req_.authenticated = true;
  if (EndByOutcome(session_.NotifyAuthComplete(), &step)) return step;

  if (req_.connect && !InPortList(config_.connect_ports, req_.url.port)) {
    NoteEnd(RequestEnd::kRuleDenied);
    return Answer(ANSWER_DESTINATION_DENIED, "Tunnels to port " + std::to_string(req_.url.port) +
                                                 " are not allowed.");
  }
  const ProxyConfig& access = HeldCurrentAccessRules(&state_->access, config_, &access_);
  request_access_ = &access;
  if (const AccessRule* rule = FindAccessRule(access, req_.url.host)) {
    if (rule->action == RULE_DENY) {
      NoteEnd(RequestEnd::kRuleDenied);
      return Answer(ANSWER_DENIED, "");
    }
    if (rule->action == RULE_REDIRECT) return Redirect(rule->url);
  }

  // The server connection of the previous request serves again when it is to the same place.
  if (server_ >= 0 && (req_.connect || server_host_ != req_.url.host || server_port_ != req_.url.port))
    CloseServer();
  return SendToServer(0);
}

Step Connection::SendToServer(int first_attempt) {
  Step step = STEP_CLOSE;
  const HttpHeaders& headers = req_.head.headers;
  for (int attempt = first_attempt; attempt < 2; ++attempt) {
    bool reused = server_ >= 0;
    if (!reused) {
      ProxyAnswer failure = ANSWER_CANNOT_CONNECT;
      std::string detail;
      server_ = OpenServer(&failure, &detail);
      if (server_ < 0) {
        if (failure == ANSWER_DESTINATION_DENIED) NoteEnd(RequestEnd::kRuleDenied);
        return Answer(failure, detail.empty() ? req_.url.host : detail);
      }
      server_host_ = req_.url.host;
      server_port_ = req_.url.port;
    }
    if (req_.connect)
      return InspectsTunnel(state_->tls, *request_access_, req_.url.host, req_.url.port)
                 ? StartInspection()
                 : RunTunnel();
    if (inspected_ && !server_tls_) {
      // A new origin connection of the tunnel: TLS, verified, before any request byte goes.
      std::string detail;
      OriginTls tls = ConnectOriginTls(state_->tls, server_, req_.url.host,
                                       config_.connect_timeout_ms, &server_tls_, &detail);
      if (tls != OriginTls::kOk) {
        CloseServer();
        if (tls == OriginTls::kUntrusted) return Answer(ANSWER_UNTRUSTED_SERVER, req_.url.host + ": " + detail);
        return Answer(ANSWER_CANNOT_CONNECT, req_.url.host + ": " + detail);
      }
      reused = false;
    }
    if (attempt == 0 && !req_.body_done) {
      const std::string* expect = FindHeader(headers, "Expect");
      if (expect && HasToken(*expect, "100-continue"))
        StreamSend(ClientStream(), "HTTP/1.1 100 Continue\r\n\r\n", 25);
    }
    std::string head = ServerRequestHead();
    if (!StreamSend(ServerStream(), head.data(), head.size())) {
      CloseServer();
      if (reused && req_.body_done) continue;
      return Answer(ANSWER_CANNOT_CONNECT, req_.url.host);
    }
    BodySent body = ForwardBody(&step);
    if (body != BodySent::kDone) CloseServer();
    if (body == BodySent::kFilterEnded) return step;
    if (body == BodySent::kClientFailed) {
      FinishRequest();
      return STEP_CLOSE;
    }
    if (body == BodySent::kServerFailed) return Answer(ANSWER_BAD_RESPONSE, "");
    parked_reused_ = reused;
    parked_attempt_ = attempt;
    // The answer is waited for on the loop, unless it comes over TLS (whose reads may need
    // writes) or without a read time-out.
    if (may_park_ && !server_tls_ && config_.read_timeout_ms > 0) return STEP_AWAIT_SERVER;
    return AwaitedResponse();
  }
  return Answer(ANSWER_CANNOT_CONNECT, req_.url.host);
}

Step Connection::AwaitedResponse() {
  bool stale;
  Step step = RelayResponse(parked_reused_, &stale);
  if (stale && req_.body == BODY_NONE) {
    if (parked_attempt_ == 0) return SendToServer(1);
    return Answer(ANSWER_CANNOT_CONNECT, req_.url.host);
  }
  if (stale) return Answer(ANSWER_BAD_RESPONSE, "");
  return step;
}

std::string Connection::NewReference() const {
  char text[VENDREL_REFERENCE_MAX];
  snprintf(text, sizeof text, "%08X-%llu", state_->start_stamp,
           static_cast<unsigned long long>(state_->next_request.fetch_add(1)));
  return text;
}

void Connection::LogRequest() {
  if (!req_.started) return;
  // The status the client was told, except that a refusal or a filter's failure has its own
  // even when the head of a 200 had gone out before the body was cut.
  int status = session_.DeliveredStatus();
  if (status == 0) status = req_.status;
  if (req_.end == RequestEnd::kRefused && !req_.refused_on_page) status = 403;
  if (req_.end == RequestEnd::kFilterFailed) status = 500;
  // A stopped request was cut or ended by its filter: what the client was told, nothing more.
  if (req_.end == RequestEnd::kStopped) status = session_.DeliveredStatus();
  AccessLogRecord r{peer_.c_str(),
                    (req_.authenticated ? req_.user : connection_user_).c_str(),
                    req_.parsed ? req_.head.method.c_str() : req_.sent_method.c_str(),
                    req_.url_text.empty() ? req_.sent_target.c_str() : req_.url_text.c_str(),
                    status,
                    req_.bytes,
                    RequestEndText(req_.end),
                    req_.reference.c_str()};
  WriteAccessLog(&state_->access_log, r);
}

bool Connection::Start() {
  TuneSocket(client_, config_.write_timeout_ms);
  if (config_.idle_timeout_ms > 0) {
    SetReadTimeout(client_, config_.idle_timeout_ms);
    waits_in_recv_ = true;
  }
  state_->WatchIdle(client_, &idle_);
  phase_ = Phase::kHead;
  BeginRequest();
  return ParkForClient(true);
}

void Connection::Resume(bool expired) {
  if (phase_ == Phase::kHead) {
    idle_.store(false);
    client_woken_ = true;
    client_expired_ = expired;
  } else {
    server_expired_ = expired;
  }
  while (true) {
    Turn turn = Advance();
    if (turn == Turn::kOver) break;
    if (Park(turn)) return;  // another thread may have it already
    may_park_ = false;  // the wait is a blocking read on this thread from now on
    client_woken_ = turn == Turn::kWaitClient;
  }
  End();
}

bool Connection::Park(Turn turn) {
  if (!may_park_) return false;
  if (turn == Turn::kWaitServer) {
    bool add = !server_armed_;
    server_armed_ = true;
    return ParkOn(this, server_, add, config_.read_timeout_ms);
  }
  return ParkForClient(false);
}

bool Connection::ParkForClient(bool add) {
  // Shutdown shuts an idle socket for reading, which wakes the wait; one that began meanwhile
  // is not waited for.
  idle_.store(true);
  if (state_->stopping) {
    idle_.store(false);
    return false;
  }
  if (heard_) return ParkOn(this, client_, add, config_.idle_timeout_ms, IdleWait::kKeepAlive);
  // A connection that has not sent a byte yet waits less, and is the first to make room when
  // the proxy is full.
  uint32_t wait_ms = config_.first_byte_timeout_ms;
  if (wait_ms == 0 || (config_.idle_timeout_ms != 0 && config_.idle_timeout_ms < wait_ms))
    wait_ms = config_.idle_timeout_ms;
  return ParkOn(this, client_, add, wait_ms, IdleWait::kSilent);
}

void Connection::BeginRequest() {
  req_ = Request();
  req_.reference = NewReference();
  StartClientFraming(&out_framing_, false);
  pending_outcome_ = FilterOutcome::kContinue;
}

Connection::Turn Connection::Advance() {
  while (true) {
    Step step = STEP_CLOSE;
    if (phase_ == Phase::kServer) {
      step = AwaitedResponse();
    } else {
      if (phase_ == Phase::kBetween) {
        BeginRequest();
        phase_ = Phase::kHead;
      }
      size_t head_len = 0;
      HeadRead r = ReadHead(&head_len, &step);
      if (r == HeadRead::kWait) return Turn::kWaitClient;
      if (r == HeadRead::kWhole) step = ServeRequest(head_len);
    }
    if (step == STEP_AWAIT_SERVER) {
      phase_ = Phase::kServer;
      return Turn::kWaitServer;
    }
    phase_ = Phase::kBetween;
    EndClientBody(false);
    LogRequest();
    session_.ResetForNextRequest();
    if (step == STEP_CLOSE || state_->stopping) return Turn::kOver;
  }
}

Connection::HeadRead Connection::ReadHead(size_t* head_len, Step* step) {
  // A header must be whole within header_timeout_ms of its first byte, however slowly the
  // bytes trickle in (each of which would start the idle time-out again).
  std::chrono::steady_clock::time_point header_deadline{};
  while (true) {
    // Line ends between requests are not part of either.
    size_t skip = 0;
    while (skip < in_.size() && (in_[skip] == '\r' || in_[skip] == '\n')) ++skip;
    if (skip) in_.erase(0, skip);
    uint32_t wait_ms = 0;
    if (!in_.empty()) {
      *head_len = FindHeadEnd(in_.data(), in_.size());
      if (*head_len > config_.max_header_bytes) *head_len = 0, in_.resize(config_.max_header_bytes + 1);
      if (*head_len) return HeadRead::kWhole;
      if (in_.size() > config_.max_header_bytes) {
        req_.body_done = false;
        *step = Answer(ANSWER_HEADER_TOO_LARGE, "");
        return HeadRead::kOver;
      }
    }
    // in_ may stay empty while a filter holds the bytes back: started counts as well.
    if (!in_.empty() || req_.started) {
      auto now = std::chrono::steady_clock::now();
      if (header_deadline == std::chrono::steady_clock::time_point{})
        header_deadline = now + std::chrono::milliseconds(config_.header_timeout_ms);
      if (now >= header_deadline) {
        *step = STEP_CLOSE;  // cut like an idle client: nothing was asked that could be answered
        return HeadRead::kOver;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(header_deadline - now).count() + 1;
      wait_ms = static_cast<uint32_t>(std::min<int64_t>(left, config_.idle_timeout_ms));
    }
    bool idle = !req_.started && in_.empty();
    // Nothing of a request yet: the wait for it is the loop's (TLS reads stay on the thread).
    if (idle && may_park_ && !client_tls_ && !client_woken_) return HeadRead::kWait;
    client_woken_ = false;
    ReadResult r = ReadClient(idle, wait_ms);
    if (r == READ_DATA) continue;
    if (r == READ_FILTER) EndByOutcome(pending_outcome_, step);
    *step = STEP_CLOSE;
    return HeadRead::kOver;
  }
}

void Connection::End() {
  if (session_.Wants(SF_NOTIFY_END_OF_NET_SESSION)) session_.Notify(SF_NOTIFY_END_OF_NET_SESSION);
  ProxyState* state = state_;
  int fd = client_;
  std::string client = peer_;
  RemoveLoopClient(state, this);
  state->UnwatchIdle(fd);  // shutdown must not read idle_ once it is freed
  delete this;  // its TLS ends on the socket before it is closed
  state->CloseSocket(fd);
  state->EndConnection(client);
}

}  // namespace

bool StartConnection(ProxyState* state, int client_fd, const sockaddr_storage& peer) {
  auto* c = new Connection(state, client_fd, peer);
  AddLoopClient(state, c);
  if (c->Start()) return true;
  RemoveLoopClient(state, c);
  state->UnwatchIdle(client_fd);
  delete c;
  return false;
}
