// The proxy's process-wide state, made at start-up and reached through one pointer.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/access_log.h"
#include "host/access_rules.h"
#include "host/filter_library.h"
#include "host/proxy_config.h"
#include "host/self_guard.h"
#include "host/users.h"

struct TlsInspector;
struct EventLoops;

struct ProxyState {
  ProxyConfig config;
  LiveAccessRules access;  // destination sets and rules, read again when their files change
  std::vector<ProxyUser> users;
  std::vector<LoadedFilter> filters;
  FilterGate filter_gate;
  std::vector<int> listen_fds;
  SelfGuard self_guard;  // where the proxy may connect; its own outgoing connections
  AccessLog access_log;
  TlsInspector* tls = nullptr;  // when TLS inspection is on
  EventLoops* loops = nullptr;  // where connections wait for bytes (host/event_loops.h)
  int stop_fd = -1;  // eventfd, readable once shutdown has begun
  uint32_t thread_stack_bytes = 512 * 1024;
  // Large response bodies read ahead on a helper thread at once (each holds
  // kPrefetchBuffers * kPrefetchBufferBytes); beyond it a body is relayed by its connection alone.
  uint32_t max_prefetches = 64;
  std::atomic<uint32_t> prefetches{0};
  std::atomic<bool> stopping{false};
  std::atomic<uint32_t> next_connection_id{1};
  // Request references: the start time (seconds) and a running number.
  uint32_t start_stamp = 0;
  std::atomic<uint64_t> next_request{1};

  // Live connections and their sockets (client and server), so shutdown can cut them.
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t active = 0;
  std::unordered_map<std::string, uint32_t> active_by_client;  // client address -> connections
  std::unordered_set<int> sockets;
  // Client sockets whose connection may wait between requests in a plain recv, with the flag
  // that says it waits: shutdown wakes those with shutdown(SHUT_RD).
  std::unordered_map<int, const std::atomic<bool>*> idle_clients;

  void AddSocket(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    sockets.insert(fd);
  }
  void WatchIdle(int fd, const std::atomic<bool>* idle) {
    std::lock_guard<std::mutex> lock(mutex);
    idle_clients[fd] = idle;
  }
  // Before the flag WatchIdle named goes away (CloseSocket forgets it as well).
  void UnwatchIdle(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    idle_clients.erase(fd);
  }
  // Forgets fd and closes it, under the lock, so shutdown never touches a reused number.
  void CloseSocket(int fd);
  // A connection of client (its address) is over: its slot is free again.
  void EndConnection(const std::string& client);
};
