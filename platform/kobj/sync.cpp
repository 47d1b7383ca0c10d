// Events, mutexes and the waits on them.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/kobj/handles.h"

namespace kobj {
namespace {

// How often a waiter looks whether the owner of an awaited mutex is still alive: a killed
// owner cannot wake anyone.
constexpr int64_t kOwnerCheckMs = 50;

struct NewEvent {
  BOOL manualReset;
  BOOL initialState;
};

BOOL InitEvent(Space* s, DWORD index, void* arg, int*) {
  const NewEvent* n = static_cast<const NewEvent*>(arg);
  Object& o = s->table->Objects[index];
  o.ManualReset = n->manualReset ? 1 : 0;
  o.Signalled = n->initialState ? 1 : 0;
  return TRUE;
}

BOOL InitMutex(Space* s, DWORD index, void* arg, int*) {
  Object& o = s->table->Objects[index];
  if (*static_cast<BOOL*>(arg)) {
    const Self& me = Me();
    o.MutexOwner = me.ownerId;
    o.MutexThreadStart = me.threadStart;
    o.MutexCount = 1;
    NoteMutexTaken();
  }
  return TRUE;
}

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Under the lock: can the calling thread take object o now?
bool Ready(const Object& o, const Self& me) {
  if (o.Type == kEvent) return o.Signalled != 0;
  uint64_t owner = LoadOwner(o) & kOwnerMask;
  return owner == 0 || owner == me.ownerId;
}

// Takes a mutex: 0 taken, 1 taken and abandoned by its last owner, -1 changed hands meanwhile.
// Without the lock only a free mutex nobody waits for is taken (the fast path).
int TakeMutex(Object& o, const Self& me, bool locked) {
  uint64_t word = LoadOwner(o);
  if ((word & kOwnerMask) == me.ownerId) {
    ++o.MutexCount;
    return 0;
  }
  if ((word & kOwnerMask) != 0 || (!locked && word != 0)) return -1;
  if (!SwapOwner(o, &word, me.ownerId | (word & kWaitersBit))) return -1;
  o.MutexCount = 1;
  __atomic_store_n(&o.MutexThreadStart, me.threadStart, __ATOMIC_RELEASE);
  NoteMutexTaken();
  if (!locked || !o.MutexAbandoned) return 0;
  o.MutexAbandoned = 0;
  return 1;
}

// Under the lock: gives back a mutex a wait-all took before it found another one gone.
void UntakeMutex(Object& o, int taken) {
  if (o.MutexCount > 1) {
    --o.MutexCount;
    return;
  }
  o.MutexCount = 0;
  o.MutexThreadStart = 0;
  if (taken == 1) o.MutexAbandoned = 1;
  NoteMutexLetGo();
  __atomic_store_n(&o.MutexOwner, kWaitersBit, __ATOMIC_RELEASE);
}

// Under the lock, before sleeping: tells the owner of a mutex that someone waits. FALSE when the
// mutex turned out free.
bool MarkWaiting(Object& o, const Self& me) {
  uint64_t word = LoadOwner(o);
  while ((word & kOwnerMask) != 0 && (word & kOwnerMask) != me.ownerId && !(word & kWaitersBit))
    if (SwapOwner(o, &word, word | kWaitersBit)) return true;
  return (word & kOwnerMask) != 0;
}

DWORD Wait(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  HandleEntry* entries[MAXIMUM_WAIT_OBJECTS];
  DWORD objects[MAXIMUM_WAIT_OBJECTS];
  Space* s = nullptr;
  for (DWORD i = 0; i < count; ++i) {
    HandleEntry* e = Resolve(handles[i], kFree);
    if (!e || e->type == kSection) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (!(e->access & SYNCHRONIZE)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return WAIT_FAILED;
    }
    if (s && e->space != s) {  // objects of two namespaces cannot be awaited together
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    s = e->space;
    entries[i] = e;
    objects[i] = e->object;
    if (waitAll)
      for (DWORD k = 0; k < i; ++k)
        if (objects[k] == objects[i]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }
  const Self& me = Me();
  // A free mutex nobody waits for, or one the thread owns already, is taken without the lock.
  if (count == 1 && entries[0]->type == kMutex) {
    Object& m = s->table->Objects[objects[0]];
    if (m.Generation == entries[0]->generation && TakeMutex(m, me, false) == 0) return WAIT_OBJECT_0;
  }
  int64_t deadline = ms == INFINITE ? 0 : NowMs() + ms;
  int64_t nextOwnerCheck = 0;  // first pass: a quick look
  int waiter = -1;
  DWORD result = WAIT_TIMEOUT;
  DWORD error = ERROR_SUCCESS;
  WakeList wake;
  Lock(s);
  for (;;) {
    Object* o[MAXIMUM_WAIT_OBJECTS];
    bool gone = false;
    for (DWORD i = 0; i < count; ++i)
      if (!(o[i] = ObjectOf(entries[i]))) gone = true;
    if (gone) {
      result = WAIT_FAILED;
      error = ERROR_INVALID_HANDLE;
      break;
    }
    bool changed = false;
    if (waitAll) {
      bool all = true;
      for (DWORD i = 0; i < count && all; ++i) all = Ready(*o[i], me);
      if (all) {
        int taken[MAXIMUM_WAIT_OBJECTS];
        DWORD i = 0;
        for (; i < count; ++i) {
          taken[i] = o[i]->Type == kMutex ? TakeMutex(*o[i], me, true) : 0;
          if (taken[i] < 0) break;
        }
        if (i == count) {
          result = WAIT_OBJECT_0;
          for (DWORD k = 0; k < count; ++k) {
            if (o[k]->Type == kEvent && !o[k]->ManualReset) o[k]->Signalled = 0;
            if (taken[k] == 1 && result == WAIT_OBJECT_0) result = WAIT_ABANDONED_0 + k;
          }
          break;
        }
        while (i-- > 0)
          if (o[i]->Type == kMutex) UntakeMutex(*o[i], taken[i]);
        changed = true;
      }
    } else {
      DWORD i = 0;
      while (i < count && !Ready(*o[i], me)) ++i;
      if (i < count) {
        if (o[i]->Type == kEvent) {
          if (!o[i]->ManualReset) o[i]->Signalled = 0;
          result = WAIT_OBJECT_0 + i;
          break;
        }
        int taken = TakeMutex(*o[i], me, true);
        if (taken >= 0) {
          result = (taken ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
          break;
        }
        changed = true;
      }
    }
    if (changed) continue;
    int64_t now = NowMs();
    if (ms != INFINITE && now >= deadline) {
      result = WAIT_TIMEOUT;
      break;
    }
    // Owners that died without letting go: their mutexes become abandoned and free.
    bool foreignOwner = false;
    bool freed = false;
    bool thorough = nextOwnerCheck != 0 && now >= nextOwnerCheck;
    if (nextOwnerCheck == 0 || thorough) {
      for (DWORD i = 0; i < count; ++i)
        if (o[i]->Type == kMutex && CheckMutexOwner(s, objects[i], thorough, &wake)) freed = true;
      nextOwnerCheck = now + kOwnerCheckMs;
    }
    for (DWORD i = 0; i < count && !freed; ++i)
      if (o[i]->Type == kMutex) {
        if (!MarkWaiting(*o[i], me))
          freed = true;
        else if ((LoadOwner(*o[i]) & kOwnerMask) != me.ownerId)
          foreignOwner = true;
      }
    if (freed) continue;
    if (waiter < 0) {
      waiter = AllocWaiter(s, objects, count);
      if (waiter < 0) {
        result = WAIT_FAILED;
        error = GetLastError();
        break;
      }
    }
    int32_t* word = &s->table->Waiters[waiter].Futex;
    __atomic_store_n(word, 0, __ATOMIC_RELAXED);
    Unlock(s);
    Wake(wake);
    wake.count = 0;
    int64_t sleep = ms == INFINITE ? -1 : deadline - now;
    if (foreignOwner) {
      int64_t untilCheck = nextOwnerCheck - now;
      if (untilCheck < 1) untilCheck = 1;
      if (sleep < 0 || untilCheck < sleep) sleep = untilCheck;
    }
    timespec ts{};
    if (sleep >= 0) {
      ts.tv_sec = sleep / 1000;
      ts.tv_nsec = (sleep % 1000) * 1000000;
    }
    syscall(SYS_futex, word, FUTEX_WAIT, 0, sleep >= 0 ? &ts : nullptr, nullptr, 0);
    Lock(s);
  }
  if (waiter >= 0) FreeWaiter(s, waiter);
  Unlock(s);
  Wake(wake);
  if (result == WAIT_FAILED) SetLastError(error);
  return result;
}

}  // namespace
}  // namespace kobj

using namespace kobj;

HANDLE CreateEvent(SECURITY_ATTRIBUTES* sa, BOOL manualReset, BOOL initialState, const char* name) {
  NewEvent n{manualReset, initialState};
  return CreateObject(CreateRequest{kEvent, sa, name, EVENT_ALL_ACCESS, InitEvent, nullptr, &n});
}

HANDLE OpenEvent(DWORD access, BOOL inherit, const char* name) {
  (void)inherit;
  return OpenObject(kEvent, access, name, nullptr);
}

static BOOL ChangeEvent(HANDLE h, DWORD state) {
  HandleEntry* e = Resolve(h, kEvent);
  if (!e) return FALSE;
  if (!(e->access & EVENT_MODIFY_STATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  WakeList wake;
  Lock(e->space);
  Object* o = ObjectOf(e);
  if (o) {
    o->Signalled = state;
    if (state) WakeWaiters(e->space, e->object, &wake);
  }
  Unlock(e->space);
  Wake(wake);
  return o != nullptr;
}

BOOL SetEvent(HANDLE h) { return ChangeEvent(h, 1); }
BOOL ResetEvent(HANDLE h) { return ChangeEvent(h, 0); }

HANDLE CreateMutex(SECURITY_ATTRIBUTES* sa, BOOL initialOwner, const char* name) {
  return CreateObject(CreateRequest{kMutex, sa, name, MUTEX_ALL_ACCESS, InitMutex, nullptr, &initialOwner});
}

HANDLE OpenMutex(DWORD access, BOOL inherit, const char* name) {
  (void)inherit;
  return OpenObject(kMutex, access, name, nullptr);
}

BOOL ReleaseMutex(HANDLE h) {
  HandleEntry* e = Resolve(h, kMutex);
  if (!e) return FALSE;
  const Self& me = Me();
  Object& o = e->space->table->Objects[e->object];
  uint64_t word = LoadOwner(o);
  if (o.Generation != e->generation || (word & kOwnerMask) != me.ownerId) {
    SetLastError(o.Generation != e->generation ? ERROR_INVALID_HANDLE : ERROR_NOT_OWNER);
    return FALSE;
  }
  if (o.MutexCount > 1) {
    --o.MutexCount;
    return TRUE;
  }
  o.MutexCount = 0;
  __atomic_store_n(&o.MutexThreadStart, 0, __ATOMIC_RELEASE);
  NoteMutexLetGo();
  if (!(word & kWaitersBit) && SwapOwner(o, &word, 0)) return TRUE;
  // Someone sleeps on it: hand over through the lock.
  WakeList wake;
  Lock(e->space);
  __atomic_store_n(&o.MutexOwner, HasWaiters(e->space, e->object) ? kWaitersBit : 0, __ATOMIC_RELEASE);
  WakeWaiters(e->space, e->object, &wake);
  Unlock(e->space);
  Wake(wake);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD ms) { return Wait(1, &object, FALSE, ms); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD ms) {
  return Wait(count, objects, waitAll, ms);
}
