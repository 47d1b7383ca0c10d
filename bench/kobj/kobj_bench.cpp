// Cross-process hand-over and mutex cost of the kernel objects, next to a bare process-shared
// pthread mutex and condition variable in shared memory. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/kobj/kobj.h"

namespace {

// Auto-reset "event" made of a flag, a mutex and a condition variable, all process-shared.
struct BareEvent {
  // Guards signalled; cond is only a wake-up, and the flag is what decides.
  pthread_mutex_t lock;
  pthread_cond_t cond;
  int signalled;
};
// Lies in memory shared by both processes: the parent sets ping, the child answers with pong, and
// stop ends the child.
struct BarePair {
  BareEvent ping, pong;
  int stop;
};

// Both attributes are needed because pthread objects are private to one process by default. Call
// it once, before the fork, so the child finds the objects ready.
void InitBare(BareEvent* e) {
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&e->lock, &ma);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  pthread_cond_init(&e->cond, &ca);
  e->signalled = 0;
}
// Setting the flag under the lock means a waiter cannot miss it between its check and its sleep.
// Two sets before a wait count as one.
void SetBare(BareEvent* e) {
  pthread_mutex_lock(&e->lock);
  e->signalled = 1;
  pthread_cond_signal(&e->cond);
  pthread_mutex_unlock(&e->lock);
}
void WaitBare(BareEvent* e) {
  pthread_mutex_lock(&e->lock);
  while (!e->signalled) pthread_cond_wait(&e->cond, &e->lock);
  // Resetting before the unlock lets just one waiter through per signal. The loop above it is
  // needed because a condition wait may return without a signal.
  e->signalled = 0;
  pthread_mutex_unlock(&e->lock);
}

// An anonymous shared mapping starts as zeros and stays common to parent and child after a fork,
// so a stop flag placed here begins at 0.
void* SharedPage(size_t n) {
  return mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
}

// One iteration is a full round trip, so it costs two hand-overs. The events exist before the
// fork, so the child can open them by name at once.
void EventPingPongKobj(benchmark::State& state) {
  HANDLE ping = CreateEvent(nullptr, FALSE, FALSE, "bench-ping");
  HANDLE pong = CreateEvent(nullptr, FALSE, FALSE, "bench-pong");
  int* stop = static_cast<int*>(SharedPage(4096));
  pid_t child = fork();
  if (child == 0) {
    HANDLE a = OpenEvent(EVENT_ALL_ACCESS, FALSE, "bench-ping");
    HANDLE b = OpenEvent(EVENT_ALL_ACCESS, FALSE, "bench-pong");
    while (WaitForSingleObject(a, INFINITE) == WAIT_OBJECT_0 && !__atomic_load_n(stop, __ATOMIC_ACQUIRE))
      SetEvent(b);
    // _exit skips the exit handlers and does not write out the parent's buffered output a second
    // time.
    _exit(0);
  }
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  // stop must be set before the last ping. The other way round, the child could wake, still see 0,
  // answer and wait for ever, and waitpid would never return.
  __atomic_store_n(stop, 1, __ATOMIC_RELEASE);
  SetEvent(ping);
  // The benchmark library may call this function several times, so the child must be gone before
  // the same names are used again.
  waitpid(child, nullptr, 0);
  munmap(stop, 4096);
  CloseHandle(ping);
  CloseHandle(pong);
}

void EventPingPongBare(benchmark::State& state) {
  auto* p = static_cast<BarePair*>(SharedPage(sizeof(BarePair)));
  InitBare(&p->ping);
  InitBare(&p->pong);
  p->stop = 0;
  pid_t child = fork();
  if (child == 0) {
    for (;;) {
      WaitBare(&p->ping);
      // Looked at between the wake-up and the answer, so the final ping gets no pong.
      if (__atomic_load_n(&p->stop, __ATOMIC_ACQUIRE)) _exit(0);
      SetBare(&p->pong);
    }
  }
  for (auto _ : state) {
    SetBare(&p->ping);
    WaitBare(&p->pong);
  }
  __atomic_store_n(&p->stop, 1, __ATOMIC_RELEASE);
  SetBare(&p->ping);
  waitpid(child, nullptr, 0);
  munmap(p, sizeof(BarePair));
}

// One process and no rival: this measures taking and releasing a free mutex.
void MutexKobj(benchmark::State& state) {
  HANDLE m = CreateMutex(nullptr, FALSE, "bench-mutex");
  for (auto _ : state) {
    WaitForSingleObject(m, INFINITE);
    ReleaseMutex(m);
  }
  CloseHandle(m);
}

void MutexBare(benchmark::State& state) {
  auto* e = static_cast<BareEvent*>(SharedPage(sizeof(BareEvent)));
  InitBare(e);
  for (auto _ : state) {
    pthread_mutex_lock(&e->lock);
    pthread_mutex_unlock(&e->lock);
  }
  munmap(e, sizeof(BareEvent));
}

// The same mutexes handed between two processes: each side takes and releases in turn.
void MutexHandOverKobj(benchmark::State& state) {
  HANDLE m = CreateMutex(nullptr, FALSE, "bench-contended");
  int* stop = static_cast<int*>(SharedPage(4096));
  pid_t child = fork();
  if (child == 0) {
    HANDLE c = OpenMutex(MUTEX_ALL_ACCESS, FALSE, "bench-contended");
    // The child checks stop only while it does not hold the mutex, so it never exits as the owner.
    // No wake-up is needed, as it never sleeps waiting for a signal.
    while (!__atomic_load_n(stop, __ATOMIC_ACQUIRE)) {
      WaitForSingleObject(c, INFINITE);
      ReleaseMutex(c);
    }
    _exit(0);
  }
  for (auto _ : state) {
    WaitForSingleObject(m, INFINITE);
    ReleaseMutex(m);
  }
  __atomic_store_n(stop, 1, __ATOMIC_RELEASE);
  waitpid(child, nullptr, 0);
  munmap(stop, 4096);
  CloseHandle(m);
}

void MutexHandOverBare(benchmark::State& state) {
  auto* e = static_cast<BareEvent*>(SharedPage(sizeof(BareEvent) + 64));
  InitBare(e);
  // The flag sits directly behind the event, in the 64 extra bytes of the mapping.
  int* stop = reinterpret_cast<int*>(e + 1);
  *stop = 0;
  pid_t child = fork();
  if (child == 0) {
    while (!__atomic_load_n(stop, __ATOMIC_ACQUIRE)) {
      pthread_mutex_lock(&e->lock);
      pthread_mutex_unlock(&e->lock);
    }
    _exit(0);
  }
  for (auto _ : state) {
    pthread_mutex_lock(&e->lock);
    pthread_mutex_unlock(&e->lock);
  }
  __atomic_store_n(stop, 1, __ATOMIC_RELEASE);
  waitpid(child, nullptr, 0);
  munmap(e, sizeof(BareEvent) + 64);
}

// Time spent blocked on the other process is not CPU time of this one, so the two-process runs go
// by the wall clock. This also adds /real_time to their names, which main must use for the ratios.
BENCHMARK(EventPingPongKobj)->UseRealTime();
BENCHMARK(EventPingPongBare)->UseRealTime();
BENCHMARK(MutexKobj);
BENCHMARK(MutexBare);
BENCHMARK(MutexHandOverKobj)->UseRealTime();
BENCHMARK(MutexHandOverBare)->UseRealTime();

// Keeps the time per iteration of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Only plain runs are kept, not means or other aggregates; with repetitions the last one stays.
  // The base call still prints the usual table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints nothing when either run is absent, for instance filtered out on the command line. 300
  // ns against 200 ns gives 1.50.
  void PrintRatio(const char* ours, const char* bare) {
    if (ns_.count(ours) && ns_.count(bare) && ns_[bare] > 0)
      printf("ratio %-28s / %-28s = %.2f\n", ours, bare, ns_[ours] / ns_[bare]);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string ns = "bench" + std::to_string(getpid());
  // Set before the first kernel object is made; the process id keeps two runs at the same time
  // apart.
  setenv("VENDREL_NAMESPACE", ns.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("EventPingPongKobj/real_time", "EventPingPongBare/real_time");
  reporter.PrintRatio("MutexKobj", "MutexBare");
  reporter.PrintRatio("MutexHandOverKobj/real_time", "MutexHandOverBare/real_time");
  return 0;  // the namespace's table went with the last handle
}
