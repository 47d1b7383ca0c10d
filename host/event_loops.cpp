#include "host/event_loops.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "host/net.h"
#include "host/proxy_state.h"

namespace {

constexpr int kExpiredWait = -2;  // LoopClient::wait_fd of an expired wait
constexpr int64_t kExpiryScanMs = 10;
// The scheduler slice a loop's thread asks for.
constexpr uint64_t kLoopSliceNs = 100 * 1000;
// A thread left in the reserve this long ends.
constexpr auto kReserveLinger = std::chrono::seconds(30);

int64_t NowMs() { return static_cast<int64_t>(MonotonicMs()); }

}  // namespace

struct Worker;

// Clients parked in one kind of idle wait, in the order their waits began.
struct IdleList {
  LoopClient* head = nullptr;
  LoopClient* tail = nullptr;
};

struct EventLoop {
  int epfd = -1;
  std::atomic<Worker*> owner{nullptr};  // the thread that waits for this loop's events
  // Per loop, so that the waits and turns of different loops never meet on one lock.
  std::mutex idle_lock;
  IdleList idle[2];  // IdleWait::kSilent, IdleWait::kKeepAlive
};

// A thread of the loops. Kept for the life of the process, so that the monitor may read it
// while it changes hands.
struct Worker {
  EventLoop* loop = nullptr;  // under EventLoops::mutex while in the reserve
  std::atomic<int64_t> busy_since_ms{0};  // inside a connection since then; 0 while waiting
  std::condition_variable wake;
};

struct EventLoops {
  ProxyState* state = nullptr;
  std::vector<EventLoop> loops;
  std::atomic<uint32_t> next_loop{0};
  std::unordered_set<LoopClient*> clients;  // under state->mutex

  std::mutex mutex;  // the workers and the reserve
  std::deque<Worker> workers;
  std::vector<Worker*> reserve;  // threads no loop needs now, waiting to be given one
  std::vector<Worker*> unused;   // records whose thread ended
};

namespace {

void* WorkerThread(void* arg);
void RunReady(LoopClient* client);

IdleList& ListOf(EventLoop* loop, IdleWait kind) { return loop->idle[kind == IdleWait::kSilent ? 0 : 1]; }

// Under loop->idle_lock.
void LinkIdle(EventLoop* loop, LoopClient* c, IdleWait kind, int64_t now) {
  IdleList& list = ListOf(loop, kind);
  c->idle_since_ms = now;
  c->idle_prev = list.tail;
  c->idle_next = nullptr;
  (list.tail ? list.tail->idle_next : list.head) = c;
  list.tail = c;
  c->idle_wait.store(kind, std::memory_order_release);
}

// Under loop->idle_lock.
void UnlinkIdle(EventLoop* loop, LoopClient* c) {
  IdleWait kind = c->idle_wait.load(std::memory_order_relaxed);
  if (kind == IdleWait::kNone) return;
  IdleList& list = ListOf(loop, kind);
  (c->idle_prev ? c->idle_prev->idle_next : list.head) = c->idle_next;
  (c->idle_next ? c->idle_next->idle_prev : list.tail) = c->idle_prev;
  c->idle_prev = c->idle_next = nullptr;
  c->idle_wait.store(IdleWait::kNone, std::memory_order_release);
}

// Takes c off its idle list, if it is on one. Seen off without the lock, it was taken off by an
// eviction that had shut its socket by then.
void LeaveIdle(LoopClient* c) {
  if (c->idle_wait.load(std::memory_order_acquire) == IdleWait::kNone) return;
  std::lock_guard<std::mutex> lock(c->loop->idle_lock);
  UnlinkIdle(c->loop, c);
}

// Ends c's idle wait as its time-out would (under state->mutex and loop->idle_lock: its socket
// stays open while it is on the list, since its turn takes it off first).
void EndIdleWait(EventLoop* loop, LoopClient* c) {
  int fd = c->wait_fd.load(std::memory_order_acquire);
  // kExpiredWait: its time-out was seen meanwhile, and it is leaving anyway.
  if (fd >= 0 && c->wait_fd.compare_exchange_strong(fd, kExpiredWait)) shutdown(fd, SHUT_RD);
  UnlinkIdle(loop, c);
}

// Gives loop a thread of its own: one from the reserve, else a new one. False when no thread
// could be had; the loop then waits for its current one.
bool GiveThread(EventLoops* loops, EventLoop* loop) {
  std::lock_guard<std::mutex> lock(loops->mutex);
  if (!loops->reserve.empty()) {
    Worker* w = loops->reserve.back();
    loops->reserve.pop_back();
    w->loop = loop;
    loop->owner.store(w);
    w->wake.notify_one();
    return true;
  }
  Worker* w;
  if (!loops->unused.empty()) {
    w = loops->unused.back();
    loops->unused.pop_back();
  } else {
    loops->workers.emplace_back();
    w = &loops->workers.back();
  }
  w->loop = loop;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, loops->state->thread_stack_bytes);
  pthread_t thread;
  auto* arg = new std::pair<EventLoops*, Worker*>(loops, w);
  bool started = pthread_create(&thread, &attr, WorkerThread, arg) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    delete arg;
    w->loop = nullptr;
    loops->unused.push_back(w);
    return false;
  }
  loop->owner.store(w);
  return true;
}

// A short slice (the fair scheduler's own slice, Linux 6.12 and later; its nice level and share
// stay the same): a loop's thread that was preempted or woken gets a processor back sooner, and
// with it the connections queued behind it. Older kernels refuse it, which changes nothing.
void AskShortSlice() {
  struct {  // the kernel's struct sched_attr, first version (glibc has no wrapper)
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
  } attr{};
  static_assert(sizeof attr == 48, "SCHED_ATTR_SIZE_VER0");
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.nice = getpriority(PRIO_PROCESS, 0);  // the call sets the nice level too: keep it
  attr.runtime = kLoopSliceNs;
  syscall(SYS_sched_setattr, 0, &attr, 0);
}

void* WorkerThread(void* arg) {
  auto [loops, w] = *static_cast<std::pair<EventLoops*, Worker*>*>(arg);
  delete static_cast<std::pair<EventLoops*, Worker*>*>(arg);
  AskShortSlice();
  while (true) {
    EventLoop* loop;
    {
      std::unique_lock<std::mutex> lock(loops->mutex);
      if (!w->wake.wait_for(lock, kReserveLinger, [w] { return w->loop != nullptr; })) {
        // Not needed for a while: the thread ends, its record serves a later one.
        loops->reserve.erase(std::find(loops->reserve.begin(), loops->reserve.end(), w));
        loops->unused.push_back(w);
        return nullptr;
      }
      loop = w->loop;
    }
    // Serves the loop for as long as it is this thread's. A thread that lost the loop while it
    // waited in epoll still runs the one event it gets.
    while (loop->owner.load(std::memory_order_acquire) == w) {
      epoll_event ev;
      int n = epoll_wait(loop->epfd, &ev, 1, -1);
      if (n <= 0) continue;
      w->busy_since_ms.store(NowMs(), std::memory_order_relaxed);
      RunReady(static_cast<LoopClient*>(ev.data.ptr));
      w->busy_since_ms.store(0, std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> lock(loops->mutex);
    w->loop = nullptr;
    loops->reserve.push_back(w);
  }
  return nullptr;
}

// Parked waits past their deadline: the socket is shut for reading, which wakes the wait, and the
// client learns that it expired. Under state->mutex: a socket is closed under it too, so the
// number shut is never one reused meanwhile.
void ExpireWaits(EventLoops* loops, int64_t now) {
  std::lock_guard<std::mutex> lock(loops->state->mutex);
  for (LoopClient* c : loops->clients) {
    int fd = c->wait_fd.load(std::memory_order_acquire);
    if (fd < 0) continue;
    int64_t deadline = c->deadline_ms.load(std::memory_order_relaxed);
    if (deadline == 0 || now < deadline) continue;
    if (c->wait_fd.compare_exchange_strong(fd, kExpiredWait)) shutdown(fd, SHUT_RD);
  }
}

void* MonitorThread(void* arg) {
  auto* loops = static_cast<EventLoops*>(arg);
  int64_t last_scan = NowMs();
  bool busy = false;
  while (true) {
    // Watched closely while some loop is inside a connection, loosely while all wait.
    timespec pause{0, (busy ? 1 : 10) * 1000000L};
    nanosleep(&pause, nullptr);
    int64_t now = NowMs();
    busy = false;
    for (EventLoop& loop : loops->loops) {
      Worker* w = loop.owner.load(std::memory_order_acquire);
      int64_t since = w ? w->busy_since_ms.load(std::memory_order_relaxed) : 0;
      if (since == 0) continue;
      busy = true;
      if (now - since > static_cast<int64_t>(kStallMs)) GiveThread(loops, &loop);
    }
    if (now - last_scan >= kExpiryScanMs) {
      ExpireWaits(loops, now);
      last_scan = now;
    }
  }
  return nullptr;
}

void RunReady(LoopClient* client) {
  LeaveIdle(client);
  int fd = client->wait_fd.exchange(-1, std::memory_order_acq_rel);
  client->Resume(fd == kExpiredWait);
}

}  // namespace

bool StartEventLoops(ProxyState* state, uint32_t count, std::string* error) {
  if (count == 0) {
    // The processors this process may run on (a container's or taskset's share).
    cpu_set_t set;
    long cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
    // Two fifths, rounded: the rest stays for the threads a loop hands over and for the
    // programs beside the proxy, whose waits for a processor would otherwise delay every
    // connection queued on a loop.
    count = cpus > 1 ? static_cast<uint32_t>((2 * cpus + 2) / 5) : 1;
  }
  auto* loops = new EventLoops;
  loops->state = state;
  loops->loops = std::vector<EventLoop>(count);
  for (EventLoop& loop : loops->loops) {
    loop.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (loop.epfd < 0 || !GiveThread(loops, &loop)) {
      *error = std::string("cannot start the event loops: ") + strerror(errno);
      return false;  // start-up fails and the process ends
    }
  }
  pthread_t monitor;
  if (pthread_create(&monitor, nullptr, MonitorThread, loops) != 0) {
    *error = "cannot start the event loops' monitor";
    return false;
  }
  pthread_detach(monitor);
  state->loops = loops;
  return true;
}

void AddLoopClient(ProxyState* state, LoopClient* client) {
  EventLoops* loops = state->loops;
  client->loop = &loops->loops[loops->next_loop.fetch_add(1) % loops->loops.size()];
  std::lock_guard<std::mutex> lock(state->mutex);
  loops->clients.insert(client);
}

void RemoveLoopClient(ProxyState* state, LoopClient* client) {
  std::lock_guard<std::mutex> lock(state->mutex);
  state->loops->clients.erase(client);
}

bool EvictIdleClient(ProxyState* state) {
  EventLoops* loops = state->loops;
  if (loops == nullptr) return false;
  for (IdleWait kind : {IdleWait::kSilent, IdleWait::kKeepAlive}) {
    for (EventLoop& loop : loops->loops) loop.idle_lock.lock();
    EventLoop* from = nullptr;
    for (EventLoop& loop : loops->loops) {
      const LoopClient* head = ListOf(&loop, kind).head;
      if (head && (!from || head->idle_since_ms < ListOf(from, kind).head->idle_since_ms)) from = &loop;
    }
    if (from) EndIdleWait(from, ListOf(from, kind).head);
    for (EventLoop& loop : loops->loops) loop.idle_lock.unlock();
    if (from) return true;
  }
  return false;
}

bool ParkOn(LoopClient* client, int fd, bool add, uint32_t timeout_ms, IdleWait idle) {
  int64_t now = timeout_ms || idle != IdleWait::kNone ? NowMs() : 0;
  client->deadline_ms.store(timeout_ms ? now + timeout_ms : 0, std::memory_order_relaxed);
  client->wait_fd.store(fd, std::memory_order_release);
  if (idle != IdleWait::kNone) {
    std::lock_guard<std::mutex> lock(client->loop->idle_lock);
    LinkIdle(client->loop, client, idle, now);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = client;
  int epfd = client->loop->epfd;
  // From here on another thread may run the client.
  if (epoll_ctl(epfd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0) return true;
  // The socket was never added after all (or is there already).
  int retry = errno == ENOENT ? EPOLL_CTL_ADD : errno == EEXIST ? EPOLL_CTL_MOD : -1;
  if (retry >= 0 && epoll_ctl(epfd, retry, fd, &ev) == 0) return true;
  LeaveIdle(client);
  client->wait_fd.store(-1);  // not armed: no event will run it
  return false;
}
