#include "host/proxy_server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/connection.h"
#include "host/event_loops.h"
#include "host/net.h"

namespace {

// Takes a connection slot for client under state->mutex; false when the client's share is full,
// or the proxy is and no connection that waits doing nothing can make room. An evicted
// connection gives its slot back once it has closed, so the count may pass the limit by the
// evictions under way.
bool TakeSlot(ProxyState* state, const std::string& client) {
  auto mine = state->active_by_client.find(client);
  if (mine != state->active_by_client.end() && mine->second >= state->config.max_client_connections)
    return false;
  if (state->active >= state->config.max_connections && !EvictIdleClient(state)) return false;
  ++state->active_by_client[client];
  ++state->active;
  return true;
}

// Answer for a connection the proxy cannot take: no filter has seen it, so none is called.
void RefuseBusy(int fd) {
  static const char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nX-Vendrel-Error: busy\r\n"
      "Content-Length: 62\r\nConnection: close\r\n\r\n"
      "<html><body><h1>Busy</h1><p>Too many connections.</p></body></html>";
  send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
}

void* AcceptThread(void* arg) {
  auto* pair = static_cast<std::pair<ProxyState*, int>*>(arg);
  ProxyState* state = pair->first;
  int listen_fd = pair->second;
  delete pair;
  for (;;) {
    sockaddr_storage peer{};
    int fd = AcceptNext(listen_fd, state->stop_fd, state->stopping, &peer);
    if (fd < 0) break;
    std::string client = AddressText(reinterpret_cast<sockaddr*>(&peer));
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!TakeSlot(state, client)) {
        RefuseBusy(fd);
        continue;
      }
      state->sockets.insert(fd);
    }
    if (!StartConnection(state, fd, peer)) {
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->sockets.erase(fd);
      }
      state->EndConnection(client);
      RefuseBusy(fd);
    }
  }
  return nullptr;
}

}  // namespace

void ProxyState::EndConnection(const std::string& client) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = active_by_client.find(client);
  if (it != active_by_client.end() && --it->second == 0) active_by_client.erase(it);
  --active;
  changed.notify_all();
}

void RaiseFileLimit() {
  rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

bool OpenListeners(ProxyState* state, std::string* error) {
  state->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop_fd < 0) {
    *error = strerror(errno);
    return false;
  }
  state->self_guard.allow_local = state->config.allow_local_destinations;
  for (const ListenAddress& a : state->config.listen) {
    int fd;
    std::string bound, why;
    if (!OpenListener(a, &fd, &bound, &why)) {
      *error = "cannot listen on " + a.host + ":" + std::to_string(a.port) + ": " + why;
      return false;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    state->listen_fds.push_back(fd);
    state->self_guard.listen_ports.push_back(AddressPort(reinterpret_cast<const sockaddr*>(&ss)));
    printf("listening on %s\n", bound.c_str());
  }
  fflush(stdout);
  return true;
}

bool StartAccepting(ProxyState* state, std::string* error) {
  if (!StartEventLoops(state, state->config.event_loops, error)) return false;
  for (int fd : state->listen_fds) {
    pthread_t thread;
    auto* arg = new std::pair<ProxyState*, int>(state, fd);
    if (pthread_create(&thread, nullptr, AcceptThread, arg) != 0) {
      delete arg;
      *error = "cannot start the accept thread";
      return false;
    }
    pthread_detach(thread);
  }
  return true;
}

StopReport StopServing(ProxyState* state) {
  state->stopping = true;
  uint64_t one = 1;
  if (write(state->stop_fd, &one, sizeof one) < 0) {
    // The eventfd cannot be full after a single write; nothing else to do.
  }
  for (int fd : state->listen_fds) close(fd);
  StopReport report{0, false};
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    // Connections waiting for a next request in recv see the end of their stream. A flag read
    // before it was set belongs to a connection that checks stopping after setting it.
    for (const auto& [fd, idle] : state->idle_clients)
      if (idle->load()) shutdown(fd, SHUT_RD);
    auto grace = std::chrono::milliseconds(state->config.shutdown_grace_ms);
    state->changed.wait_for(lock, grace, [state] { return state->active == 0; });
    if (state->active > 0) {
      // Cut, never freed: a thread still running only sees its sockets fail.
      for (int fd : state->sockets) shutdown(fd, SHUT_RDWR);
      state->changed.wait_for(lock, std::chrono::seconds(2), [state] { return state->active == 0; });
    }
    report.connections_left = state->active;
  }
  // A thread inside a filter (a scan that waits for its engines) gets the grace time again to
  // leave it.
  if (uint32_t inside = state->filter_gate.Close()) {
    fprintf(stderr, "vendrel-proxy: waiting for %u threads inside a filter\n", inside);
    fflush(stderr);
  }
  report.filters_idle = state->filter_gate.WaitEmpty(state->config.shutdown_grace_ms);
  return report;
}
