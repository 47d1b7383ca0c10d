// etcd's v3 API through its HTTP gateway (JSON over HTTP, libcurl): ranges, puts and deletes
// on a key's revision, leases and a long-poll of the watch stream. Every call tries the
// endpoints in turn, beginning with the one that answered last.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class EtcdResult {
  kOk,
  kConflict,     // the key's revision was not the expected one: nothing was written
  kUnreachable,  // no endpoint answered
  kBadAnswer,    // an endpoint answered with something that is not the gateway's JSON
  kStopped,      // the caller's stop flag was raised
};
const char* EtcdResultText(EtcdResult result);

struct EtcdEndpoints {
  std::vector<std::string> urls;  // "http://10.0.0.1:2379"
  std::atomic<size_t> current{0};
};

// Splits "http://a:2379,http://b:2379" (commas or blanks) into the list; false when empty.
bool ParseEtcdEndpoints(const char* text, EtcdEndpoints* out);

struct EtcdKv {
  std::string key;
  std::string value;
  int64_t modRevision = 0;
};

// Every key that begins with prefix, and the store's revision the answer is of.
EtcdResult EtcdRangePrefix(EtcdEndpoints* ep, const std::string& prefix, std::vector<EtcdKv>* kvs,
                           int64_t* revision);
// One key; *found false (and kOk) when it does not exist.
EtcdResult EtcdGet(EtcdEndpoints* ep, const std::string& key, EtcdKv* kv, bool* found);
// Writes value (deletes the key when value is null) only when the key's mod_revision is still
// expected (0: the key does not exist); *revision is the store's revision after the write.
EtcdResult EtcdPutIfRevision(EtcdEndpoints* ep, const std::string& key, const std::string* value,
                             int64_t expected, int64_t* revision);

// Leases: a key put with a lease goes when the lease is not kept alive within its time.
EtcdResult EtcdLeaseGrant(EtcdEndpoints* ep, int seconds, int64_t* lease);
EtcdResult EtcdLeaseKeepAlive(EtcdEndpoints* ep, int64_t lease);
EtcdResult EtcdLeaseRevoke(EtcdEndpoints* ep, int64_t lease);  // its keys go at once
EtcdResult EtcdPutWithLease(EtcdEndpoints* ep, const std::string& key, const std::string& value,
                            int64_t lease);

struct EtcdEvent {
  bool deleted = false;
  EtcdKv kv;
};
// Watches the keys under prefix from startRevision for about seconds, calling onEvent for
// each change as it arrives. kOk after the time with the watch in place; kUnreachable when no
// endpoint set it up; kBadAnswer with *compacted set when startRevision is no longer kept (read
// the range again). Returns kStopped soon after *stop is raised.
EtcdResult EtcdWatchPrefix(EtcdEndpoints* ep, const std::string& prefix, int64_t startRevision,
                           int seconds, const std::atomic<bool>* stop,
                           const std::function<void(const EtcdEvent&)>& onEvent,
                           int64_t* compacted);
