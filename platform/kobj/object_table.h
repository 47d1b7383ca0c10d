// The shared object table behind the named kernel objects: one POSIX shared-memory segment per
// namespace ("/vendrel<ns>.objects"), guarded by a robust process-shared mutex. Waiting threads
// register a waiter record and sleep on its futex word; whoever changes an object wakes the
// waiters that named it. The table lives while a live process holds something in it: the last
// one to let go retires it (a flag under the lock) and removes its file, and a process that finds
// a retired table attaches a fresh one. Private to this folder.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/kobj/kobj.h"

namespace kobj {

constexpr DWORD kMaxObjects = 1024;
constexpr DWORD kMaxHolders = 32;
constexpr DWORD kMaxWaiters = 512;
constexpr DWORD kDescriptorBytes = 784;  // 96 ACEs
constexpr DWORD kNameWidth = 264;
constexpr DWORD kTableMagic = 0x4A424F56;  // "VOBJ"
constexpr DWORD kTableVersion = 2;

enum ObjectType : DWORD { kFree = 0, kSection = 1, kEvent = 2, kMutex = 3 };

#pragma pack(push, 1)
// A process that holds handles (or views) of an object.
struct Holder {
  int32_t Pid;
  DWORD Count;
  uint64_t Start;  // process start time, so a reused pid is not taken for the holder
};
struct Object {
  char Name[kNameWidth];  // "" for an unnamed object
  DWORD Type;
  DWORD Generation;  // changes with every new object in the slot
  DWORD OwnerUid;    // the creator: the object's owner
  DWORD HolderCount;
  DWORD Signalled;  // event
  DWORD ManualReset;
  // Owner thread of a mutex as OwnerId(pid, tid), 0 when free, plus kWaitersBit while threads
  // sleep on it. Taken and let go with compare-and-swap; only the owner changes MutexCount.
  uint64_t MutexOwner;
  uint64_t MutexThreadStart;  // 0 while unknown
  DWORD MutexCount;      // recursion
  DWORD MutexAbandoned;  // the owner died; the next acquirer is told so
  uint64_t SectionSize;
  DWORD Protect;
  DWORD DescriptorSize;
  Holder Holders[kMaxHolders];
  BYTE Descriptor[kDescriptorBytes];
};
struct Waiter {
  int32_t Futex;  // set to 1 when an awaited object changed
  DWORD InUse;
  int32_t Pid;
  int32_t Tid;
  uint64_t Start;
  DWORD Count;
  DWORD Reserved;
  DWORD Objects[MAXIMUM_WAIT_OBJECTS];
};
struct Table {
  DWORD Magic;
  DWORD Version;
  DWORD ObjectHigh;  // slots in use are below this mark
  DWORD WaiterHigh;
  DWORD NextGeneration;
  DWORD Retired;  // nothing is held and the file is gone: attach a fresh table
  DWORD Reserved[2];
  BYTE LockSpace[64];  // pthread_mutex_t
  BYTE Reserved2[32];
  Object Objects[kMaxObjects];
  Waiter Waiters[kMaxWaiters];
};
#pragma pack(pop)

static_assert(sizeof(Holder) == 16);
static_assert(offsetof(Object, Type) == 264 && offsetof(Object, Generation) == 268);
static_assert(offsetof(Object, OwnerUid) == 272 && offsetof(Object, HolderCount) == 276);
static_assert(offsetof(Object, Signalled) == 280 && offsetof(Object, ManualReset) == 284);
static_assert(offsetof(Object, MutexOwner) == 288 && offsetof(Object, MutexOwner) % 8 == 0);
static_assert(offsetof(Object, MutexThreadStart) == 296 && offsetof(Object, MutexCount) == 304);
static_assert(offsetof(Object, MutexAbandoned) == 308 && offsetof(Object, SectionSize) == 312);
static_assert(offsetof(Object, Protect) == 320 && offsetof(Object, DescriptorSize) == 324);
static_assert(offsetof(Object, Holders) == 328 && offsetof(Object, Descriptor) == 840);
static_assert(sizeof(Object) == 1624 && sizeof(Object) % 8 == 0);
static_assert(offsetof(Waiter, Start) == 16 && offsetof(Waiter, Objects) == 32);
static_assert(sizeof(Waiter) == 288);
static_assert(offsetof(Table, NextGeneration) == 16 && offsetof(Table, Retired) == 20);
static_assert(offsetof(Table, LockSpace) == 32 && offsetof(Table, Objects) == 128);
static_assert(sizeof(pthread_mutex_t) <= 64);
static_assert(sizeof(Table) == 128 + kMaxObjects * sizeof(Object) + kMaxWaiters * sizeof(Waiter));

// One attached namespace.
struct Space {
  Table* table;
  std::string prefix;  // "/vendrel<ns>", the start of every shared-memory name
  std::string name;    // the table's shared-memory name
  int users;           // calls of this process that started from a name and are under way
  bool stale;          // found retired: unmapped once no call uses it
};

constexpr uint64_t kWaitersBit = 1ull << 63;
constexpr uint64_t kOwnerMask = ~kWaitersBit;
inline uint64_t OwnerId(pid_t pid, pid_t tid) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | static_cast<uint32_t>(tid);
}
inline uint64_t LoadOwner(const Object& o) { return __atomic_load_n(&o.MutexOwner, __ATOMIC_ACQUIRE); }
inline bool SwapOwner(Object& o, uint64_t* expected, uint64_t desired) {
  return __atomic_compare_exchange_n(&o.MutexOwner, expected, desired, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

// Who is calling.
struct Self {
  pid_t pid;
  pid_t tid;
  uint64_t processStart;
  uint64_t threadStart;
  uint64_t ownerId;
};
const Self& Me();

// Start time of a live task (tid 0: the process), 0 when it is gone or a zombie.
uint64_t TaskStart(pid_t pid, pid_t tid);
// Whether the task runs and, with start not 0, is the one that started then. A task whose /proc
// entry cannot be read for want of a descriptor or memory counts as alive: taking a live owner
// for dead would hand its mutex to another thread, free its objects or drop its waits.
bool TaskAlive(pid_t pid, pid_t tid, uint64_t start);

// The table lock; taken around every look at or change of the table.
void Lock(Space* s);
void Unlock(Space* s);

// Threads to wake once the lock is released.
struct WakeList {
  int32_t* words[kMaxWaiters];
  DWORD count = 0;
};
void WakeWaiters(Space* s, DWORD object, WakeList* wake);
void Wake(const WakeList& wake);

// For a call that starts from a name: the table of the current VENDREL_NAMESPACE, attached on
// first use (a retired one is replaced), and locked. Without create a namespace that has no table
// fails with ERROR_FILE_NOT_FOUND (nothing is made). Null with the last error.
Space* LockNamespace(bool create);
// Ends such a call: retires the table first when retire is set and nothing live holds anything in
// it, unlocks, wakes, and lets go of s.
void UnlockNamespace(Space* s, WakeList* wake, bool retire);

// Under the lock: a live object by name (dead holders dropped, a mutex of a dead owner marked
// abandoned, an object nobody alive holds freed), or -1.
int FindByName(Space* s, const char* name, WakeList* wake);
// Under the lock: a free slot marked as type, or -1 with the last error.
int AllocObject(Space* s, DWORD type);
// Under the lock: counts one more handle or view of this process; FALSE when the table is full.
BOOL AddHolder(Space* s, DWORD object);
// Under the lock: one handle or view fewer; the object is freed when no holder is left, and the
// table retired when this process let go of its last object and no live process holds any.
void ReleaseHolder(Space* s, DWORD object, WakeList* wake);
// Under the lock: when no live process holds anything in the table, frees what dead ones left,
// marks the table retired and removes its file.
void RetireIfUnused(Space* s, WakeList* wake);
// Under the lock: marks a mutex of a dead owner abandoned (free, waiters bit set, so that the
// next taker goes through the lock and is told); TRUE when it did.
BOOL CheckMutexOwner(Space* s, DWORD object, bool thorough, WakeList* wake);
// Name of a section's shared-memory file.
std::string SectionFileName(Space* s, DWORD object, DWORD generation);

const GENERIC_MAPPING* MappingFor(DWORD type);

// Under the lock: marks the mutex owned by the calling thread abandoned and wakes its waiters.
void AbandonMutex(Space* s, DWORD object, WakeList* wake);
// Under the lock: is any thread registered as waiting for the object?
bool HasWaiters(Space* s, DWORD object);

// Under the lock: a waiter record for the calling thread, or -1.
int AllocWaiter(Space* s, const DWORD* objects, DWORD count);
void FreeWaiter(Space* s, int waiter);

// A mutex was taken (count went 0 -> 1) or let go by the calling thread; a thread that ends
// while it owns mutexes abandons them.
void NoteMutexTaken();
void NoteMutexLetGo();

}  // namespace kobj
