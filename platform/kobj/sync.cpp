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
    o.MutexPid = me.pid;
    o.MutexTid = me.tid;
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
  return o.MutexPid == 0 || (o.MutexPid == me.pid && o.MutexTid == me.tid);
}

// Under the lock: takes a ready object; TRUE when it was an abandoned mutex.
bool Take(Object& o, const Self& me) {
  if (o.Type == kEvent) {
    if (!o.ManualReset) o.Signalled = 0;
    return false;
  }
  if (o.MutexPid == 0) {
    o.MutexPid = me.pid;
    o.MutexTid = me.tid;
    o.MutexThreadStart = me.threadStart;
    o.MutexCount = 1;
    NoteMutexTaken();
  } else {
    ++o.MutexCount;
  }
  bool abandoned = o.MutexAbandoned != 0;
  o.MutexAbandoned = 0;
  return abandoned;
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
    if (waitAll) {
      bool all = true;
      for (DWORD i = 0; i < count && all; ++i) all = Ready(*o[i], me);
      if (all) {
        result = WAIT_OBJECT_0;
        for (DWORD i = 0; i < count; ++i)
          if (Take(*o[i], me) && result == WAIT_OBJECT_0) result = WAIT_ABANDONED_0 + i;
        break;
      }
    } else {
      DWORD i = 0;
      while (i < count && !Ready(*o[i], me)) ++i;
      if (i < count) {
        result = (Take(*o[i], me) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        break;
      }
    }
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
    if (freed) continue;
    for (DWORD i = 0; i < count; ++i)
      if (o[i]->Type == kMutex && o[i]->MutexPid != 0) foreignOwner = true;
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
  WakeList wake;
  Lock(e->space);
  Object* o = ObjectOf(e);
  DWORD error = ERROR_SUCCESS;
  if (!o) {
    error = ERROR_INVALID_HANDLE;
  } else if (o->MutexPid != me.pid || o->MutexTid != me.tid) {
    error = ERROR_NOT_OWNER;
  } else if (--o->MutexCount == 0) {
    o->MutexPid = 0;
    o->MutexTid = 0;
    NoteMutexLetGo();
    WakeWaiters(e->space, e->object, &wake);
  }
  Unlock(e->space);
  Wake(wake);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD ms) { return Wait(1, &object, FALSE, ms); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD ms) {
  return Wait(count, objects, waitAll, ms);
}
