// The shared object table: attach, lock, liveness of holders and owners, waiter records.
#include "platform/kobj/object_table.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/acl.h>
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
#include <vector>

#include "platform/base/proc_stat.h"
#include "platform/base/root.h"
#include "platform/security/principals.h"

namespace kobj {

static void FreeObject(Space* s, DWORD index);

namespace {

// Where shm_open keeps its files; a new table is linked into place there.
constexpr char kShmFolder[] = "/dev/shm";

using SpaceMap = std::map<std::string, Space*>;
std::mutex g_spacesLock;
SpaceMap* g_spaces = new SpaceMap;
std::vector<SpaceMap*>* g_inherited = new std::vector<SpaceMap*>;  // a forked child's copies of its parent's
SpaceMap* g_childSpaces = nullptr;  // made before a fork, for the child
bool g_exiting = false;  // the exit hook ran: tables stay mapped for threads still running
std::atomic<unsigned> g_forkEpoch{1};
Self g_self{};
unsigned g_selfEpoch = 0;
std::mutex g_selfLock;

// A forked child is a process of its own: it attaches by name (with its own rights) and holds
// nothing until it opens something. The parent's tables stay mapped behind the parent's handles.
// The child's hook neither allocates nor frees: in the child of a threaded process the
// allocator's locks may be held by threads the child does not have. What it needs is made before.
void BeforeFork() {
  g_spacesLock.lock();
  g_childSpaces = new SpaceMap;
  g_inherited->reserve(g_inherited->size() + 1);
}
void AfterForkParent() {
  delete g_childSpaces;
  g_childSpaces = nullptr;
  g_spacesLock.unlock();
}
void AfterForkChild() {
  g_forkEpoch.fetch_add(1);
  g_inherited->push_back(g_spaces);
  g_spaces = g_childSpaces;
  g_childSpaces = nullptr;
  g_spacesLock.unlock();
}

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

std::string ShmPath(const std::string& name) { return kShmFolder + name; }

bool IsHolder(const Holder& h, const Self& me) { return h.Pid == me.pid && h.Start == me.processStart; }

// A table is for the product's principals only: its creator, the super-user, the product group
// and the service account; nobody else may read or write it. The file's group is the product
// group (mode 0660) where the creator may give it; ACL entries cover the service account and a
// group the creator could not give the file to (without ACL support the mode bits alone hold).
DWORD ProtectTable(int fd) {
  Principals p = LoadPrincipals();
  bool grouped = p.haveGroup && fchown(fd, static_cast<uid_t>(-1), p.groupGid) == 0;
  if (fchmod(fd, grouped ? 0660 : 0600) != 0) return ErrorFromErrno(errno);
  std::string user, group;
  if (p.haveService && p.serviceUid != geteuid()) user = ",u:" + std::to_string(p.serviceUid) + ":rw-";
  if (p.haveGroup && !grouped) group = ",g:" + std::to_string(p.groupGid) + ":rw-";
  if (user.empty() && group.empty()) return ERROR_SUCCESS;
  std::string text = "u::rw-" + user + (grouped ? ",g::rw-" : ",g::---") + group + ",m::rw-,o::---";
  if (acl_t acl = acl_from_text(text.c_str())) {
    acl_set_fd(fd, acl);
    acl_free(acl);
  }
  return ERROR_SUCCESS;
}

// A table is used only when one of the product's principals (or the caller) made it and nobody
// else may touch it: a table another local user planted would let that user drive every object.
bool TrustedTable(const struct stat& st) {
  if (st.st_mode & 0007) return false;
  if (st.st_uid == 0 || st.st_uid == geteuid()) return true;
  Principals p = LoadPrincipals();
  if (p.haveService && st.st_uid == p.serviceUid) return true;
  if (p.haveGroup)
    for (uint32_t g : UserGroups(st.st_uid))
      if (g == p.groupGid) return true;
  return false;
}

// Makes a table under a private name and links it into place, so that nobody ever sees one half
// made. *lost when another process was first (then use that one).
Table* CreateTable(const std::string& name, bool* lost) {
  static std::atomic<unsigned> serial{0};
  std::string temp = name + "." + std::to_string(getpid()) + "." + std::to_string(++serial);
  int fd = shm_open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return nullptr;
  }
  void* p = MAP_FAILED;
  DWORD error = ProtectTable(fd);
  if (error == ERROR_SUCCESS && ftruncate(fd, sizeof(Table)) != 0) error = ErrorFromErrno(errno);
  if (error == ERROR_SUCCESS) {
    p = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) error = ErrorFromErrno(errno);
  }
  if (error == ERROR_SUCCESS) {
    InitTable(static_cast<Table*>(p));
    if (link(ShmPath(temp).c_str(), ShmPath(name).c_str()) != 0) {
      if (errno == EEXIST)
        *lost = true;
      else
        error = ErrorFromErrno(errno);
    }
  }
  shm_unlink(temp.c_str());
  close(fd);
  if (error == ERROR_SUCCESS && !*lost) return static_cast<Table*>(p);
  if (p != MAP_FAILED) munmap(p, sizeof(Table));
  if (error != ERROR_SUCCESS) SetLastError(error);
  return nullptr;
}

// Removes a table file this build cannot use (an older layout), unless another process removed
// it first and the name already holds a new table.
DWORD DiscardTable(int fd, const std::string& name) {
  flock(fd, LOCK_EX);
  struct stat mine, current;
  DWORD error = ERROR_SUCCESS;
  if (fstat(fd, &mine) == 0 && stat(ShmPath(name).c_str(), &current) == 0 &&
      mine.st_ino == current.st_ino && mine.st_dev == current.st_dev && shm_unlink(name.c_str()) != 0)
    error = ErrorFromErrno(errno);
  flock(fd, LOCK_UN);
  return error;
}

// Under the lock: frees what dead processes left (objects, sections, waiter records).
void Reclaim(Space* s, WakeList* wake);

Space* Attach(const std::string& ns, bool create) {
  std::string clean = ns;
  for (char& c : clean)
    if (c == '/') c = '_';
  std::string prefix = "/vendrel" + clean;
  std::string name = prefix + ".objects";
  if (name.size() > 200) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  // Each pass either uses the table it found or saw it change (retired, replaced, just made by
  // someone else); many passes in a row mean something keeps interfering.
  for (int pass = 0; pass < 64; ++pass) {
    Table* t = nullptr;
    int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
      if (errno != ENOENT) {
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
      }
      if (!create) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
      }
      bool lost = false;
      t = CreateTable(name, &lost);
      if (!t && !lost) return nullptr;
      if (!t) continue;
    } else {
      struct stat st;
      if (fstat(fd, &st) != 0) {
        SetLastError(ErrorFromErrno(errno));
        close(fd);
        return nullptr;
      }
      void* p = st.st_size == static_cast<off_t>(sizeof(Table))
                    ? mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : MAP_FAILED;
      t = p == MAP_FAILED ? nullptr : static_cast<Table*>(p);
      if (!t || __atomic_load_n(&t->Magic, __ATOMIC_ACQUIRE) != kTableMagic ||
          t->Version != kTableVersion) {
        if (t) munmap(t, sizeof(Table));
        DWORD error = DiscardTable(fd, name);
        close(fd);
        if (error != ERROR_SUCCESS) {
          SetLastError(error);
          return nullptr;
        }
        continue;
      }
      close(fd);
      if (!TrustedTable(st)) {
        munmap(t, sizeof(Table));
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
      }
    }
    Space* s = new Space{t, prefix, name, 0, false};
    WakeList wake;
    Lock(s);
    bool retired = t->Retired != 0;
    if (!retired) Reclaim(s, &wake);
    Unlock(s);
    Wake(wake);
    if (!retired) return s;
    munmap(t, sizeof(Table));
    delete s;
  }
  SetLastError(ERROR_SHARING_VIOLATION);
  return nullptr;
}

// The spaces lock is held: one call fewer on s; a stale space goes once nobody uses it.
void LetGo(Space* s) {
  if (--s->users > 0 || !s->stale || g_exiting) return;
  munmap(s->table, sizeof(Table));
  delete s;
}

}  // namespace
}  // namespace kobj

// At exit every handle and view of the process goes, as if it had closed them, so that what only
// this process held is freed and an unused table removed. Threads still running afterwards find
// their handles stale.
void ReleaseProcessObjects() {
  using namespace kobj;
  const Self& me = Me();
  std::lock_guard<std::mutex> g(g_spacesLock);
  g_exiting = true;
  for (auto& [ns, s] : *g_spaces) {
    WakeList wake;
    Lock(s);
    Table* t = s->table;
    for (DWORD i = 0; i < t->ObjectHigh && !t->Retired; ++i) {
      Object& o = t->Objects[i];
      if (o.Type == kFree) continue;
      for (DWORD k = 0; k < o.HolderCount; ++k)
        if (IsHolder(o.Holders[k], me)) {
          o.Holders[k] = o.Holders[--o.HolderCount];
          break;
        }
      if (o.HolderCount == 0) {
        WakeWaiters(s, i, &wake);
        FreeObject(s, i);
      }
    }
    RetireIfUnused(s, &wake);
    Unlock(s);
    Wake(wake);
  }
}

namespace kobj {

Space* LockNamespace(bool create) {
  std::string ns = VendrelNamespace();
  for (;;) {
    Space* s;
    {
      std::lock_guard<std::mutex> g(g_spacesLock);
      static bool hooks = (pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild),
                           atexit(ReleaseProcessObjects), true);
      (void)hooks;
      auto it = g_spaces->find(ns);
      if (it != g_spaces->end()) {
        s = it->second;
      } else {
        s = Attach(ns, create);
        if (!s) return nullptr;
        (*g_spaces)[ns] = s;
      }
      ++s->users;
    }
    Lock(s);
    if (!s->table->Retired) return s;
    // The last holder left since this process looked: the next table is a new one.
    Unlock(s);
    std::lock_guard<std::mutex> g(g_spacesLock);
    auto it = g_spaces->find(ns);
    if (it != g_spaces->end() && it->second == s) g_spaces->erase(it);
    s->stale = true;
    LetGo(s);
  }
}

void UnlockNamespace(Space* s, WakeList* wake, bool retire) {
  if (retire) RetireIfUnused(s, wake);
  Unlock(s);
  Wake(*wake);
  std::lock_guard<std::mutex> g(g_spacesLock);
  LetGo(s);
}

uint64_t TaskStart(pid_t pid, pid_t tid) { return ProcStartTime(pid, tid); }

bool TaskAlive(pid_t pid, pid_t tid, uint64_t start) {
  errno = 0;
  const uint64_t now = TaskStart(pid, tid);
  if (now == 0) return errno != 0 && errno != ENOENT && errno != ESRCH;
  return start == 0 || now == start;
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
  if (h.Pid == me.pid) return IsHolder(h, me);
  return TaskAlive(h.Pid, 0, h.Start);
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
    alive = TaskAlive(pid, tid, __atomic_load_n(&o.MutexThreadStart, __ATOMIC_ACQUIRE));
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
    if (IsHolder(o.Holders[i], me)) {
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
  bool wasLast = false;
  for (DWORD i = 0; i < o.HolderCount; ++i) {
    if (!IsHolder(o.Holders[i], me)) continue;
    if (--o.Holders[i].Count == 0) {
      o.Holders[i] = o.Holders[--o.HolderCount];
      wasLast = true;
    }
    break;
  }
  if (o.HolderCount == 0) {
    WakeWaiters(s, index, wake);
    FreeObject(s, index);
  }
  if (wasLast) RetireIfUnused(s, wake);
}

namespace {

void Reclaim(Space* s, WakeList* wake) {
  Table* t = s->table;
  for (DWORD i = 0; i < t->ObjectHigh; ++i)
    if (t->Objects[i].Type != kFree) DropDeadHolders(s, i, wake);
  for (DWORD i = 0; i < t->WaiterHigh; ++i) {
    Waiter& w = t->Waiters[i];
    if (w.InUse && !TaskAlive(w.Pid, 0, w.Start)) w.InUse = 0;
  }
  while (t->WaiterHigh > 0 && !t->Waiters[t->WaiterHigh - 1].InUse) --t->WaiterHigh;
}

}  // namespace

void RetireIfUnused(Space* s, WakeList* wake) {
  Table* t = s->table;
  if (t->Retired) return;
  // This process first: that look costs no reading of /proc.
  const Self& me = Me();
  for (DWORD i = 0; i < t->ObjectHigh; ++i) {
    const Object& o = t->Objects[i];
    if (o.Type == kFree) continue;
    for (DWORD k = 0; k < o.HolderCount; ++k)
      if (IsHolder(o.Holders[k], me)) return;
  }
  for (DWORD i = 0; i < t->ObjectHigh; ++i) {
    if (t->Objects[i].Type == kFree) continue;
    DropDeadHolders(s, i, wake);
    if (t->Objects[i].Type != kFree) return;
  }
  // Whoever opens the namespace from now on sees the flag under this lock and makes a new table;
  // the name is free before the lock is.
  t->Retired = 1;
  shm_unlink(s->name.c_str());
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
      if (w.InUse && !TaskAlive(w.Pid, 0, w.Start)) w.InUse = 0;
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
