/*
 * Builds etcd requests as JSON text, posts them with libcurl and picks the needed fields out of
 * the parsed reply. The unary operations run through Call, which walks the endpoints and differs
 * between them only in path, body and the fields read. The watch calls Post itself, because its
 * reply is a stream handled line by line while it is still arriving. Keys and values are base64 on
 * the wire in both directions. The endpoint list is read without a lock and only its index of the
 * last answering member is atomic, so the list must be filled before threads share it.
 */
#include "array/etcd_client.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "array/etcd_json.h"

namespace {

// A unary call is answered by a live member at once; these bound a dead or cut-off one.
constexpr long kConnectTimeoutMs = 700;
constexpr long kCallTimeoutMs = 2000;
// 64 MiB. For a unary call this bounds the whole answer; for the watch it bounds just the bytes
// not yet cut into lines, so a long stream of short lines does not reach it.
constexpr size_t kAnswerLimit = 64 << 20;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The smallest key after every key that starts with prefix: "/a/" gives "/a0", since '0' follows
// '/'. A trailing 0xFF cannot be raised, so it is dropped and the byte before it is raised:
// "a\xFF" gives "b". When no byte can be raised the result is one zero byte, which etcd reads as
// "to the end of the keys".
std::string RangeEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    // Without the unsigned cast, 0xFF would be -1 where char is signed and would pass the test
    // below.
    auto last = static_cast<unsigned char>(end.back());
    if (last < 0xFF) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

// State of one transfer, handed to both curl callbacks. The two pointers are borrowed, so what
// they point to must outlive the Post call.
struct Transfer {
  std::string answer;
  // The watch reads its stream line by line as it comes; unary calls keep the whole answer.
  const std::function<bool(const std::string&)>* onLine = nullptr;
  const std::atomic<bool>* stop = nullptr;
  bool overflow = false;
};

// libcurl's write callback; returning anything but n ends the transfer with an error. A chunk may
// break off in the middle of a line, so the unfinished tail waits in answer for the next chunk:
// "ab\ncd" delivers "ab" and keeps "cd".
size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->answer.append(data, n);
  if (t->answer.size() > kAnswerLimit) {
    t->overflow = true;
    return 0;
  }
  if (t->onLine != nullptr) {
    size_t end;
    while ((end = t->answer.find('\n')) != std::string::npos) {
      const std::string line = t->answer.substr(0, end);
      t->answer.erase(0, end + 1);
      if (!line.empty() && !(*t->onLine)(line)) return 0;
    }
  }
  return n;
}

// libcurl calls this regularly even while no data flows, which is how a raised stop flag ends a
// silent watch. A nonzero return aborts the transfer.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<Transfer*>(user);
  return t->stop != nullptr && t->stop->load() ? 1 : 0;
}

// One POST of body to path at one endpoint; the curl result and the HTTP status.
CURLcode Post(const std::string& url, const std::string& body, long timeoutMs, Transfer* t,
              long* status) {
  InitCurlOnce();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return CURLE_FAILED_INIT;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying the text, so body has to stay alive and unchanged
  // until the transfer is over.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // the array's own network, never a proxy
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, t);
  // The progress callback is off by default; without this line Progress would not run and stop
  // would go unnoticed.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, t);
  const CURLcode rc = curl_easy_perform(curl);
  *status = 0;
  // Read after a failed transfer too: the status stays 0 when no response line came.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return rc;
}

// A unary call: the endpoints in turn from the current one; the parsed answer of the first
// that answers.
EtcdResult Call(EtcdEndpoints* ep, const char* path, const std::string& body, JsonValue* answer) {
  const size_t count = ep->urls.size();
  for (size_t i = 0; i < count; ++i) {
    // Starts at the member that answered last and wraps: with three endpoints and current 2 the
    // order is 2, 0, 1. An empty list skips the loop, so there is no division by zero.
    const size_t at = (ep->current.load() + i) % count;
    Transfer t;
    long status = 0;
    const CURLcode rc = Post(ep->urls[at] + path, body, kCallTimeoutMs, &t, &status);
    if (rc != CURLE_OK || status == 0 || status >= 500) continue;  // try the next member
    // Any status below 500 makes this member the current one, even if its answer is then refused:
    // it is alive, and the request is not repeated elsewhere.
    ep->current.store(at);
    if (status != 200 || !ParseJson(t.answer, answer)) return EtcdResult::kBadAnswer;
    return EtcdResult::kOk;
  }
  return EtcdResult::kUnreachable;
}

// An absent field reads as empty text, which decodes to an empty string. That matters because the
// gateway leaves out empty fields, and a delete event carries no value.
bool ReadKv(const JsonValue& v, EtcdKv* kv) {
  if (!Base64Decode(v["key"].text, &kv->key)) return false;
  if (!Base64Decode(v["value"].text, &kv->value)) return false;
  kv->modRevision = v["mod_revision"].Int();
  return true;
}

// The result already has its quotes, so callers join it into a body as it is.
std::string Key64(const std::string& key) { return JsonString(Base64Encode(key)); }

}  // namespace

const char* EtcdResultText(EtcdResult result) {
  switch (result) {
    case EtcdResult::kOk: return "ok";
    case EtcdResult::kConflict: return "changed meanwhile by another member";
    case EtcdResult::kUnreachable: return "etcd cannot be reached";
    case EtcdResult::kBadAnswer: return "etcd gave an answer that could not be read";
    case EtcdResult::kStopped: return "stopped";
  }
  return "unknown";
}

bool ParseEtcdEndpoints(const char* text, EtcdEndpoints* out) {
  out->urls.clear();
  out->current.store(0);
  std::string piece;
  for (const char* p = text;; ++p) {
    if (*p == '\0' || *p == ',' || *p == ' ' || *p == '\t') {
      while (!piece.empty() && piece.back() == '/') piece.pop_back();
      if (!piece.empty()) out->urls.push_back(piece.find("://") == std::string::npos ? "http://" + piece : piece);
      piece.clear();
      if (*p == '\0') break;
    } else {
      piece += *p;
    }
  }
  return !out->urls.empty();
}

// When the call itself fails, kvs and revision keep their old contents; an unreadable entry leaves
// kvs partly filled. No matching key is still kOk, with an empty list.
EtcdResult EtcdRangePrefix(EtcdEndpoints* ep, const std::string& prefix, std::vector<EtcdKv>* kvs,
                           int64_t* revision) {
  JsonValue a;
  const std::string body = "{\"key\":" + Key64(prefix) + ",\"range_end\":" + Key64(RangeEnd(prefix)) + "}";
  const EtcdResult r = Call(ep, "/v3/kv/range", body, &a);
  if (r != EtcdResult::kOk) return r;
  kvs->clear();
  for (const JsonValue& item : a["kvs"].items) {
    EtcdKv kv;
    if (!ReadKv(item, &kv)) return EtcdResult::kBadAnswer;
    kvs->push_back(std::move(kv));
  }
  *revision = a["header"]["revision"].Int();
  // A live store's revision is at least 1, so 0 means that the header was missing or unreadable.
  return *revision > 0 ? EtcdResult::kOk : EtcdResult::kBadAnswer;
}

// Without a range_end etcd matches exactly this key. When the key is absent, kv is left untouched.
EtcdResult EtcdGet(EtcdEndpoints* ep, const std::string& key, EtcdKv* kv, bool* found) {
  JsonValue a;
  const EtcdResult r = Call(ep, "/v3/kv/range", "{\"key\":" + Key64(key) + "}", &a);
  if (r != EtcdResult::kOk) return r;
  *found = !a["kvs"].items.empty();
  if (*found && !ReadKv(a["kvs"].items[0], kv)) return EtcdResult::kBadAnswer;
  return EtcdResult::kOk;
}

// The comparison and the change form one etcd transaction, so no other write can come between
// them. A null value deletes, while a pointer to an empty string stores an empty value. On
// kConflict revision is set as well, so callers must look at the result first.
EtcdResult EtcdPutIfRevision(EtcdEndpoints* ep, const std::string& key, const std::string* value,
                             int64_t expected, int64_t* revision) {
  const std::string k = Key64(key);
  const std::string change =
      value != nullptr
          ? "{\"request_put\":{\"key\":" + k + ",\"value\":" + JsonString(Base64Encode(*value)) + "}}"
          : "{\"request_delete_range\":{\"key\":" + k + "}}";
  const std::string body = "{\"compare\":[{\"key\":" + k +
                           ",\"target\":\"MOD\",\"result\":\"EQUAL\",\"mod_revision\":\"" +
                           std::to_string(expected) + "\"}],\"success\":[" + change + "]}";
  JsonValue a;
  const EtcdResult r = Call(ep, "/v3/kv/txn", body, &a);
  if (r != EtcdResult::kOk) return r;
  *revision = a["header"]["revision"].Int();
  // The gateway omits "succeeded" when it is false, and an absent member reads as false, hence a
  // conflict.
  return a["succeeded"].Bool() ? EtcdResult::kOk : EtcdResult::kConflict;
}

EtcdResult EtcdLeaseGrant(EtcdEndpoints* ep, int seconds, int64_t* lease) {
  JsonValue a;
  const EtcdResult r = Call(ep, "/v3/lease/grant", "{\"TTL\":" + std::to_string(seconds) + "}", &a);
  if (r != EtcdResult::kOk) return r;
  *lease = a["ID"].Int();
  // 0 is etcd's "no lease", so it cannot be a granted ID.
  return *lease != 0 ? EtcdResult::kOk : EtcdResult::kBadAnswer;
}

// Keep-alive is a streaming method in etcd, so the gateway wraps its answer in "result", unlike
// the other lease calls.
EtcdResult EtcdLeaseKeepAlive(EtcdEndpoints* ep, int64_t lease) {
  JsonValue a;
  const EtcdResult r =
      Call(ep, "/v3/lease/keepalive", "{\"ID\":\"" + std::to_string(lease) + "\"}", &a);
  if (r != EtcdResult::kOk) return r;
  // A lease that ran out answers without a time left: the caller grants a new one.
  return a["result"]["TTL"].Int() > 0 ? EtcdResult::kOk : EtcdResult::kBadAnswer;
}

EtcdResult EtcdLeaseRevoke(EtcdEndpoints* ep, int64_t lease) {
  JsonValue a;
  return Call(ep, "/v3/lease/revoke", "{\"ID\":\"" + std::to_string(lease) + "\"}", &a);
}

EtcdResult EtcdPutWithLease(EtcdEndpoints* ep, const std::string& key, const std::string& value,
                            int64_t lease) {
  JsonValue a;
  return Call(ep, "/v3/kv/put",
              "{\"key\":" + Key64(key) + ",\"value\":" + JsonString(Base64Encode(value)) +
                  ",\"lease\":\"" + std::to_string(lease) + "\"}",
              &a);
}

EtcdResult EtcdWatchPrefix(EtcdEndpoints* ep, const std::string& prefix, int64_t startRevision,
                           int seconds, const std::atomic<bool>* stop,
                           const std::function<void(const EtcdEvent&)>& onEvent,
                           int64_t* compacted) {
  *compacted = 0;
  const std::string body = "{\"create_request\":{\"key\":" + Key64(prefix) +
                           ",\"range_end\":" + Key64(RangeEnd(prefix)) +
                           ",\"start_revision\":\"" + std::to_string(startRevision) + "\"}}";
  const size_t count = ep->urls.size();
  // Another endpoint is tried only while none has confirmed the watch. After that the function
  // returns, so a second member does not replay events already handed over.
  for (size_t i = 0; i < count; ++i) {
    const size_t at = (ep->current.load() + i) % count;
    bool created = false;
    bool bad = false;
    // Returning false ends the transfer through Collect. The form !(bad = true) records the
    // failure and yields that false in one step.
    const std::function<bool(const std::string&)> onLine = [&](const std::string& line) {
      JsonValue v;
      if (!ParseJson(line, &v)) return !(bad = true);
      const JsonValue& result = v["result"];
      // Tested before "canceled", because etcd cancels a watch on a compacted revision and the
      // caller needs the revision, not just a failure.
      if (result["compact_revision"].Int() > 0) {
        *compacted = result["compact_revision"].Int();
        return false;
      }
      if (result["canceled"].Bool()) return !(bad = true);
      if (result["created"].Bool()) created = true;
      for (const JsonValue& e : result["events"].items) {
        EtcdEvent event;
        event.deleted = e["type"].text == "DELETE";
        if (!ReadKv(e["kv"], &event.kv)) return !(bad = true);
        // Runs on the calling thread inside the transfer, so a slow handler holds up the stream
        // and uses up its time.
        onEvent(event);
      }
      return true;
    };
    Transfer t;
    t.onLine = &onLine;
    t.stop = stop;
    long status = 0;
    // The time limit applies to each endpoint tried; 3 seconds become 3000 ms.
    const CURLcode rc = Post(ep->urls[at] + "/v3/watch", body, seconds * 1000L, &t, &status);
    // The stop flag comes first, since an aborted transfer would otherwise look like a failed
    // member. The recorded reasons come before rc, because ending the stream from onLine also
    // makes curl report an error.
    if (stop != nullptr && stop->load()) return EtcdResult::kStopped;
    if (*compacted != 0 || bad) return EtcdResult::kBadAnswer;
    if (created) {
      ep->current.store(at);
      // The stream ends by our time limit; a member that went away mid-watch ends it early,
      // which the next long-poll finds out.
      return rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_OK ? EtcdResult::kOk
                                                              : EtcdResult::kUnreachable;
    }
    (void)status;
  }
  return EtcdResult::kUnreachable;
}
