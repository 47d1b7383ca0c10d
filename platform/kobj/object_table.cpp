// The shared object table: attach, lock, liveness of holders and owners, waiter records.
#include "platform/kobj/object_table.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/base/root.h"

namespace kobj {
namespace {

std::mutex g_spacesLock;
std::map<std::string, Space*>* g_spaces = new std::map<std::string, Space*>;
std::atomic<unsigned> g_forkEpoch{1};
Self g_self{};
unsigned g_selfEpoch = 0;
std::mutex g_selfLock;

void AfterFork() { g_forkEpoch.fetch_add(1); }

// Who the thread is, and how many mutexes it owns: ending with mutexes abandons them.
struct ThreadState {
  unsigned epoch = 0;
  Self self{};
  int owned = 0;
  ~ThreadState();
};
thread_local ThreadState t_state;

void InitTable(Table* t) {
  memset(t, 0, offsetof(Table, Objects));
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(t->LockSpace), &a);
  pthread_mutexattr_destroy(&a);
  t->Version = kTableVersion;
  t->NextGeneration = 1;
  __atomic_store_n(&t->Magic, kTableMagic, __ATOMIC_RELEASE);
}

Space* Attach(const std::string& ns) {
  std::string clean = ns;
  for (char& c : clean)
    if (c == '/') c = '_';
  std::string prefix = "/vendrel" + clean;
  std::string name = prefix + ".objects";
  if (name.size() > 200) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return nullptr;
  }
  // The first process sizes and initialises the table; flock keeps a second one out meanwhile
  // and is dropped by the kernel should the first one die.
  flock(fd, LOCK_EX);
  struct stat st;
  fstat(fd, &st);
  bool fresh = st.st_size < static_cast<off_t>(sizeof(Table));
  if (fresh) {
    fchmod(fd, 0666);  // every local user may use objects whose descriptor lets it
    if (ftruncate(fd, sizeof(Table)) != 0) {
      SetLastError(ErrorFromErrno(errno));
      flock(fd, LOCK_UN);
      close(fd);
      return nullptr;
    }
  }
  void* p = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    SetLastError(ErrorFromErrno(errno));
    flock(fd, LOCK_UN);
    close(fd);
    return nullptr;
  }
  Table* t = static_cast<Table*>(p);
  if (__atomic_load_n(&t->Magic, __ATOMIC_ACQUIRE) != kTableMagic || t->Version != kTableVersion)
    InitTable(t);
  flock(fd, LOCK_UN);
  close(fd);
  return new Space{t, prefix};
}

}  // namespace

Space* CurrentSpace() {
  std::string ns = VendrelNamespace();
  std::lock_guard<std::mutex> g(g_spacesLock);
  static bool atfork = (pthread_atfork(nullptr, nullptr, AfterFork), true);
  (void)atfork;
  auto it = g_spaces->find(ns);
  if (it != g_spaces->end()) return it->second;
  Space* s = Attach(ns);
  if (s) (*g_spaces)[ns] = s;
  return s;
}

uint64_t TaskStart(pid_t pid, pid_t tid) {
  char path[64];
  if (tid)
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, tid);
  else
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // After the command name in parentheses: state, then fields 4.. ; start time is field 22.
  char* p = strrchr(buf, ')');
  if (!p || p[1] != ' ') return 0;
  char state = p[2];
  if (state == 'Z' || state == 'X' || state == 'x') return 0;
  p += 2;
  for (int field = 3; field < 22 && p; ++field) {
    p = strchr(p, ' ');
    if (p) ++p;
  }
  if (!p) return 0;
  unsigned long long start = strtoull(p, nullptr, 10);
  return start ? start : 1;
}

const Self& Me() {
  unsigned epoch = g_forkEpoch.load(std::memory_order_relaxed);
  ThreadState& t = t_state;
  if (t.epoch != epoch) {
    {
      std::lock_guard<std::mutex> g(g_selfLock);
      if (g_selfEpoch != epoch) {
        g_self.pid = getpid();
        g_self.processStart = TaskStart(g_self.pid, 0);
        g_selfEpoch = epoch;
      }
      t.self = g_self;
    }
    t.self.tid = static_cast<pid_t>(syscall(SYS_gettid));
    t.self.threadStart = TaskStart(t.self.pid, t.self.tid);
    t.self.ownerId = OwnerId(t.self.pid, t.self.tid);
    t.epoch = epoch;
  }
  return t.self;
}

void Lock(Space* s) {
  auto* m = reinterpret_cast<pthread_mutex_t*>(s->table->LockSpace);
  if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
}

void Unlock(Space* s) { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(s->table->LockSpace)); }

void WakeWaiters(Space* s, DWORD object, WakeList* wake) {
  Table* t = s->table;
  for (DWORD i = 0; i < t->WaiterHigh; ++i) {
    Waiter& w = t->Waiters[i];
    if (!w.InUse) continue;
    for (DWORD k = 0; k < w.Count; ++k) {
      if (w.Objects[k] != object) continue;
      __atomic_store_n(&w.Futex, 1, __ATOMIC_RELEASE);
      if (wake->count < kMaxWaiters) wake->words[wake->count++] = &w.Futex;
      break;
    }
  }
}

void Wake(const WakeList& wake) {
  for (DWORD i = 0; i < wake.count; ++i)
    syscall(SYS_futex, wake.words[i], FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

std::string SectionFileName(Space* s, DWORD object, DWORD generation) {
  return s->prefix + ".s" + std::to_string(object) + "." + std::to_string(generation);
}

static bool HolderAlive(const Holder& h) {
  const Self& me = Me();
  if (h.Pid == me.pid) return h.Start == me.processStart;
  return TaskStart(h.Pid, 0) == h.Start;
}

static void FreeObject(Space* s, DWORD index) {
  Object& o = s->table->Objects[index];
  if (o.Type == kSection) shm_unlink(SectionFileName(s, index, o.Generation).c_str());
  DWORD gen = o.Generation;
  memset(&o, 0, offsetof(Object, Descriptor));
  o.Generation = gen;
}

static void DropDeadHolders(Space* s, DWORD index, WakeList* wake) {
  Object& o = s->table->Objects[index];
  for (DWORD i = 0; i < o.HolderCount;) {
    if (HolderAlive(o.Holders[i])) {
      ++i;
      continue;
    }
    o.Holders[i] = o.Holders[--o.HolderCount];
  }
  if (o.Type == kMutex) CheckMutexOwner(s, index, true, wake);
  if (o.HolderCount == 0) FreeObject(s, index);
}

BOOL CheckMutexOwner(Space* s, DWORD index, bool thorough, WakeList* wake) {
  Object& o = s->table->Objects[index];
  if (o.Type != kMutex) return FALSE;
  uint64_t word = LoadOwner(o);
  uint64_t owner = word & kOwnerMask;
  if (owner == 0 || owner == Me().ownerId) return FALSE;
  pid_t pid = static_cast<pid_t>(owner >> 32);
  pid_t tid = static_cast<pid_t>(owner & 0xFFFFFFFFu);
  bool alive;
  if (thorough) {
    uint64_t start = TaskStart(pid, tid);
    uint64_t known = __atomic_load_n(&o.MutexThreadStart, __ATOMIC_ACQUIRE);
    alive = start != 0 && (known == 0 || known == start);
  } else {
    alive = syscall(SYS_tgkill, pid, tid, 0) == 0 || errno != ESRCH;
  }
  // The swap fails when the mutex changed hands meanwhile: then nobody died holding it.
  if (alive || !SwapOwner(o, &word, kWaitersBit)) return FALSE;
  o.MutexCount = 0;
  o.MutexThreadStart = 0;
  o.MutexAbandoned = 1;
  WakeWaiters(s, index, wake);
  return TRUE;
}

void AbandonMutex(Space* s, DWORD index, WakeList* wake) {
  Object& o = s->table->Objects[index];
  o.MutexCount = 0;
  __atomic_store_n(&o.MutexThreadStart, 0, __ATOMIC_RELEASE);
  o.MutexAbandoned = 1;
  __atomic_store_n(&o.MutexOwner, kWaitersBit, __ATOMIC_RELEASE);
  WakeWaiters(s, index, wake);
}

bool HasWaiters(Space* s, DWORD object) {
  Table* t = s->table;
  for (DWORD i = 0; i < t->WaiterHigh; ++i) {
    const Waiter& w = t->Waiters[i];
    if (!w.InUse) continue;
    for (DWORD k = 0; k < w.Count; ++k)
      if (w.Objects[k] == object) return true;
  }
  return false;
}

int FindByName(Space* s, const char* name, WakeList* wake) {
  Table* t = s->table;
  for (DWORD i = 0; i < t->ObjectHigh; ++i) {
    Object& o = t->Objects[i];
    if (o.Type == kFree || o.Name[0] != name[0] || strcmp(o.Name, name) != 0) continue;
    DropDeadHolders(s, i, wake);
    return o.Type == kFree ? -1 : static_cast<int>(i);
  }
  return -1;
}

int AllocObject(Space* s, DWORD type) {
  Table* t = s->table;
  for (int pass = 0; pass < 2; ++pass) {
    for (DWORD i = 0; i < t->ObjectHigh; ++i)
      if (t->Objects[i].Type == kFree) {
        t->Objects[i].Type = type;
        t->Objects[i].Generation = t->NextGeneration++;
        return static_cast<int>(i);
      }
    if (t->ObjectHigh < kMaxObjects) {
      DWORD i = t->ObjectHigh++;
      t->Objects[i].Type = type;
      t->Objects[i].Generation = t->NextGeneration++;
      return static_cast<int>(i);
    }
    // Full: drop what only dead processes held, then look again.
    WakeList wake;
    for (DWORD i = 0; i < t->ObjectHigh; ++i)
      if (t->Objects[i].Type != kFree) DropDeadHolders(s, i, &wake);
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return -1;
}

BOOL AddHolder(Space* s, DWORD index) {
  Object& o = s->table->Objects[index];
  const Self& me = Me();
  for (DWORD i = 0; i < o.HolderCount; ++i)
    if (o.Holders[i].Pid == me.pid && o.Holders[i].Start == me.processStart) {
      ++o.Holders[i].Count;
      return TRUE;
    }
  if (o.HolderCount == kMaxHolders) {
    for (DWORD i = 0; i < o.HolderCount;) {
      if (HolderAlive(o.Holders[i]))
        ++i;
      else
        o.Holders[i] = o.Holders[--o.HolderCount];
    }
    if (o.HolderCount == kMaxHolders) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
  }
  o.Holders[o.HolderCount++] = Holder{me.pid, 1, me.processStart};
  return TRUE;
}

void ReleaseHolder(Space* s, DWORD index, WakeList* wake) {
  Object& o = s->table->Objects[index];
  const Self& me = Me();
  for (DWORD i = 0; i < o.HolderCount; ++i) {
    if (o.Holders[i].Pid != me.pid || o.Holders[i].Start != me.processStart) continue;
    if (--o.Holders[i].Count == 0) o.Holders[i] = o.Holders[--o.HolderCount];
    break;
  }
  if (o.HolderCount == 0) {
    WakeWaiters(s, index, wake);
    FreeObject(s, index);
  }
}

const GENERIC_MAPPING* MappingFor(DWORD type) {
  static const GENERIC_MAPPING section = {READ_CONTROL | SECTION_QUERY | FILE_MAP_READ,
                                          READ_CONTROL | FILE_MAP_WRITE,
                                          READ_CONTROL | FILE_MAP_EXECUTE, FILE_MAP_ALL_ACCESS};
  static const GENERIC_MAPPING event = {READ_CONTROL | EVENT_QUERY_STATE,
                                        READ_CONTROL | EVENT_MODIFY_STATE, READ_CONTROL | SYNCHRONIZE,
                                        EVENT_ALL_ACCESS};
  static const GENERIC_MAPPING mutex = {READ_CONTROL | MUTANT_QUERY_STATE, READ_CONTROL,
                                        READ_CONTROL | SYNCHRONIZE, MUTEX_ALL_ACCESS};
  if (type == kSection) return &section;
  if (type == kEvent) return &event;
  return &mutex;
}

int AllocWaiter(Space* s, const DWORD* objects, DWORD count) {
  Table* t = s->table;
  const Self& me = Me();
  for (int pass = 0; pass < 2; ++pass) {
    int slot = -1;
    for (DWORD i = 0; i < t->WaiterHigh && slot < 0; ++i)
      if (!t->Waiters[i].InUse) slot = static_cast<int>(i);
    if (slot < 0 && t->WaiterHigh < kMaxWaiters) slot = static_cast<int>(t->WaiterHigh++);
    if (slot >= 0) {
      Waiter& w = t->Waiters[slot];
      w.InUse = 1;
      w.Futex = 0;
      w.Pid = me.pid;
      w.Tid = me.tid;
      w.Start = me.processStart;
      w.Count = count;
      memcpy(w.Objects, objects, count * sizeof(DWORD));
      return slot;
    }
    // Full: records of threads of dead processes go.
    for (DWORD i = 0; i < t->WaiterHigh; ++i) {
      Waiter& w = t->Waiters[i];
      if (w.InUse && TaskStart(w.Pid, 0) != w.Start) w.InUse = 0;
    }
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return -1;
}

void FreeWaiter(Space* s, int waiter) {
  Table* t = s->table;
  t->Waiters[waiter].InUse = 0;
  while (t->WaiterHigh > 0 && !t->Waiters[t->WaiterHigh - 1].InUse) --t->WaiterHigh;
}

void NoteMutexTaken() { ++t_state.owned; }
void NoteMutexLetGo() {
  if (t_state.owned > 0) --t_state.owned;
}

ThreadState::~ThreadState() {
  if (owned <= 0 || epoch != g_forkEpoch.load()) return;
  const Self& me = Me();
  std::lock_guard<std::mutex> g(g_spacesLock);
  for (auto& [ns, s] : *g_spaces) {
    WakeList wake;
    Lock(s);
    Table* t = s->table;
    for (DWORD i = 0; i < t->ObjectHigh; ++i) {
      Object& o = t->Objects[i];
      if (o.Type != kMutex || (LoadOwner(o) & kOwnerMask) != me.ownerId) continue;
      AbandonMutex(s, i, &wake);
    }
    Unlock(s);
    Wake(wake);
  }
}

}  // namespace kobj
