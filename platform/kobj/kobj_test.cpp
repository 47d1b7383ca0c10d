// Kernel objects within one process: names, sections, events, mutexes, waits.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/kobj/kobj_fixture.h"

namespace {

using Names = KobjTest;
using Sections = KobjTest;
using Events = KobjTest;
using Mutexes = KobjTest;
using Waits = KobjTest;

// KOBJ_MAX_NAME counts characters without the terminator: a name of exactly that length works, one
// more is refused.
TEST_F(Names, LengthLimitAndExactMatch) {
  std::string longest(KOBJ_MAX_NAME, 'n');
  std::string tooLong(KOBJ_MAX_NAME + 1, 'n');
  std::string huge(100000, 'h');
  HANDLE ok = CreateEvent(nullptr, TRUE, FALSE, longest.c_str());
  ASSERT_NE(ok, nullptr);
  // Success with a new object sets the last error to 0. Callers rely on that to tell it from
  // ERROR_ALREADY_EXISTS, which also comes with a valid handle.
  EXPECT_EQ(GetLastError(), 0u);
  // ok stays open during the loop on purpose. If long names were cut to the limit, tooLong would
  // become longest and these calls would find that event instead of failing.
  for (const std::string* name : {&tooLong, &huge}) {
    SetLastError(0);
    EXPECT_EQ(CreateEvent(nullptr, TRUE, FALSE, name->c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(CreateMutex(nullptr, FALSE, name->c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(CreateFileMapping(nullptr, PAGE_READWRITE, 0, 4096, name->c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(OpenEvent(EVENT_ALL_ACCESS, FALSE, name->c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  }
  // Names are case sensitive: "Slot" and "slot" are two objects.
  HANDLE upper = CreateEvent(nullptr, TRUE, FALSE, "Slot");
  HANDLE lower = CreateEvent(nullptr, TRUE, FALSE, "slot");
  EXPECT_EQ(GetLastError(), 0u);
  ASSERT_TRUE(SetEvent(upper));
  // Setting one must leave the other unsignalled; the error 0 above already showed that the second
  // create did not open the first.
  EXPECT_EQ(WaitForSingleObject(lower, 0), WAIT_TIMEOUT);
  CloseHandle(upper);
  CloseHandle(lower);
  CloseHandle(ok);
}

// FindByName compares names without looking at the type, so a name taken by one kind is taken for
// the others too.
TEST_F(Names, CreateOpenAndKindsShareOneNameSpace) {
  // A value none of these calls should leave behind, so the check below proves that OpenEvent set
  // the error itself.
  SetLastError(77);
  EXPECT_EQ(OpenEvent(EVENT_ALL_ACCESS, FALSE, "MONSYNCCmdEVENTCHANNEL56058-Av1-0"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE a = CreateEvent(nullptr, TRUE, FALSE, "MONSYNCCmdEVENTCHANNEL56058-Av1-0");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  // Asks for auto reset and an initial signal, the opposite of a. Were the arguments applied, the
  // wait on a below would succeed.
  HANDLE b = CreateEvent(nullptr, FALSE, TRUE, "MONSYNCCmdEVENTCHANNEL56058-Av1-0");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);  // the existing state, not the new arguments
  // Just the two rights that setting and waiting need, without EVENT_ALL_ACCESS.
  HANDLE c = OpenEvent(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, "MONSYNCCmdEVENTCHANNEL56058-Av1-0");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(SetEvent(c));
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // manual reset: still signalled
  // Another kind under the same name.
  EXPECT_EQ(CreateMutex(nullptr, FALSE, "MONSYNCCmdEVENTCHANNEL56058-Av1-0"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Opening with the wrong kind gives the same error as creating, not ERROR_FILE_NOT_FOUND: the
  // name exists.
  EXPECT_EQ(OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, "MONSYNCCmdEVENTCHANNEL56058-Av1-0"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Handles of the wrong kind and closed handles are refused.
  EXPECT_FALSE(ReleaseMutex(a));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Each handle is closed on its own; the name stays taken until the third close.
  for (HANDLE h : {a, b, c}) EXPECT_TRUE(CloseHandle(h));
  // A closed handle value must fail cleanly, not release the object a second time.
  EXPECT_FALSE(CloseHandle(a));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(a));
  EXPECT_FALSE(CloseHandle(nullptr));
  // The last close freed the name.
  EXPECT_EQ(OpenEvent(EVENT_ALL_ACCESS, FALSE, "MONSYNCCmdEVENTCHANNEL56058-Av1-0"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Sections, ExistingSectionKeepsItsSizeAndContents) {
  HANDLE h = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 8192, "MONCOMCHANNEL56058");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  // Zero bytes asks for a view from the offset to the end of the section, here all 8192 bytes.
  auto* v = static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(v, nullptr);
  for (int i = 0; i < 8192; ++i) ASSERT_EQ(v[i], 0) << i;
  // The last byte lies in the second page, beyond the 4096 bytes requested below, so it shows
  // whether the section was shrunk or replaced.
  v[8191] = 0xAB;
  HANDLE again = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 4096, "MONCOMCHANNEL56058");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Mapping 8192 bytes through a handle that asked for 4096 works because the section's real size
  // counts.
  auto* w = static_cast<unsigned char*>(MapViewOfFile(again, FILE_MAP_ALL_ACCESS, 0, 0, 8192));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[8191], 0xAB);
  EXPECT_TRUE(UnmapViewOfFile(w));
  EXPECT_TRUE(UnmapViewOfFile(v));
  // The address was given back above, so a second unmap finds no view there.
  EXPECT_FALSE(UnmapViewOfFile(v));
  CloseHandle(again);
  CloseHandle(h);
}

TEST_F(Sections, ViewsNeverReachPastTheSection) {
  // Deliberately not a multiple of the page size: 19 pages are 77824 bytes, 548 more than the
  // section. A check made in whole pages would wrongly accept 77277.
  HANDLE h = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 77276, "MONCOMCHANNEL56058");
  ASSERT_NE(h, nullptr);
  // offset is passed as the low half of the 64-bit offset. bytes 0 means up to the end, and offset
  // + bytes may not exceed 77276: 4096 + 77276 = 81372 is refused. 81920 is 20 whole pages, so
  // that case fails on range and not on alignment, while {100, 10} lies in range and fails on
  // alignment alone.
  struct Case {
    DWORD offset;
    size_t bytes;
    DWORD error;  // 0: maps
  } cases[] = {
      {0, 77276, 0},
      {0, 0, 0},
      {4096, 77276 - 4096, 0},
      {0, 77277, ERROR_INVALID_PARAMETER},
      {4096, 77276, ERROR_INVALID_PARAMETER},
      {81920, 0, ERROR_INVALID_PARAMETER},        // offset past the end
      {0, ~size_t{0}, ERROR_INVALID_PARAMETER},   // no wrap-around
      {100, 10, ERROR_MAPPED_ALIGNMENT},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that an error left by the one before cannot satisfy the check.
    SetLastError(0);
    void* v = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, c.offset, c.bytes);
    if (c.error == 0) {
      EXPECT_NE(v, nullptr) << c.offset << " " << c.bytes;
      if (v) UnmapViewOfFile(v);
    } else {
      EXPECT_EQ(v, nullptr) << c.offset << " " << c.bytes;
      EXPECT_EQ(GetLastError(), c.error) << c.offset << " " << c.bytes;
    }
  }
  SetLastError(0);
  // There is no file behind the section to take a length from, so zero has no meaning as a size.
  EXPECT_EQ(CreateFileMapping(nullptr, PAGE_READWRITE, 0, 0, "zero"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A read-only handle gives read views only.
  HANDLE ro = OpenFileMapping(FILE_MAP_READ, FALSE, "MONCOMCHANNEL56058");
  ASSERT_NE(ro, nullptr);
  // The section can be written through h; it is the access ro was opened with that limits its
  // views.
  EXPECT_EQ(MapViewOfFile(ro, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  void* r = MapViewOfFile(ro, FILE_MAP_READ, 0, 0, 0);
  EXPECT_NE(r, nullptr);
  UnmapViewOfFile(r);
  CloseHandle(ro);
  CloseHandle(h);
}

TEST_F(Sections, AViewKeepsTheSectionAliveAfterClose) {
  HANDLE h = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 4096, "ZIVADI2MMFDATA");
  auto* v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(v, nullptr);
  strcpy(v, "kept");
  // From here on only the view v holds the section.
  CloseHandle(h);
  HANDLE again = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 4096, "ZIVADI2MMFDATA");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  auto* w = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
  EXPECT_STREQ(w, "kept");
  UnmapViewOfFile(w);
  // v is still a holder after w goes. The section ends only when again is closed as well.
  UnmapViewOfFile(v);
  CloseHandle(again);
  // Every handle and view gone: the next creator starts from zeros.
  HANDLE fresh = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 4096, "ZIVADI2MMFDATA");
  // 0 means a new object. With ERROR_ALREADY_EXISTS the old section would have survived its last
  // holder.
  EXPECT_EQ(GetLastError(), 0u);
  w = static_cast<char*>(MapViewOfFile(fresh, FILE_MAP_READ, 0, 0, 0));
  EXPECT_EQ(w[0], 0);
  UnmapViewOfFile(w);
  CloseHandle(fresh);
}

TEST_F(Events, AutoResetReleasesExactlyOneWaiterPerSet) {
  HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);  // unnamed: this process only
  ASSERT_NE(e, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) ++woken;
    });
  // It does not matter whether a thread is waiting yet: the signal stays until one wait takes it.
  ASSERT_TRUE(SetEvent(e));
  ASSERT_TRUE(Eventually([&] { return woken == 1; }));
  // Time for a second thread to wake wrongly; without the pause the check could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // the one release consumed the signal
  SetEvent(e);
  // The wake must be seen before the next set. An event holds one signal, not a count, so two
  // quick sets could merge and leave the third thread waiting for good at join.
  ASSERT_TRUE(Eventually([&] { return woken == 2; }));
  SetEvent(e);
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 3);
  // Set with nobody waiting: the next wait takes it, the one after does not.
  SetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST_F(Events, ManualResetReleasesEveryWaiterUntilReset) {
  HANDLE e = CreateEvent(nullptr, TRUE, FALSE, "MONSYNCCOMEVENTCHANNEL56058-3");
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) ++woken;
    });
  SetEvent(e);
  // All three must be through before ResetEvent: a thread that reached its wait after the reset
  // would never return.
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ResetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);
  CloseHandle(e);
}

// The mutex counts its owner's acquisitions: creation with TRUE makes 1, the wait below 2, and it
// is free only after two releases.
TEST_F(Mutexes, RecursiveOwnershipByThread) {
  HANDLE m = CreateMutex(nullptr, TRUE, "56058VedraCMDSlot-0");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owned twice now
  // Tries the mutex from a new thread that ends at once. On success that thread dies as the owner,
  // so the call also leaves the mutex abandoned.
  auto otherThreadTry = [&] {
    DWORD r = 0;
    std::thread([&] { r = WaitForSingleObject(m, 0); }).join();
    return r;
  };
  EXPECT_EQ(otherThreadTry(), WAIT_TIMEOUT);
  DWORD releaseError = 0;
  std::thread([&] {
    // The last error belongs to a thread, so it must be fetched on the thread whose release
    // failed.
    if (!ReleaseMutex(m)) releaseError = GetLastError();
  }).join();
  EXPECT_EQ(releaseError, ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(otherThreadTry(), WAIT_TIMEOUT);  // still owned once
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  // Free now: the other thread takes it and ends holding it, which abandons it.
  EXPECT_EQ(otherThreadTry(), WAIT_OBJECT_0);
  // The abandoned result still hands over ownership, so this wait counts as the first acquisition.
  EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // abandonment is told once
  // Two releases for the two waits above.
  ReleaseMutex(m);
  ReleaseMutex(m);
  CloseHandle(m);
}

TEST_F(Waits, AnyReturnsTheLowestReadyIndex) {
  HANDLE h[3] = {CreateEvent(nullptr, TRUE, FALSE, "e0"), CreateEvent(nullptr, TRUE, FALSE, "e1"),
                 CreateMutex(nullptr, FALSE, "m2")};
  // A count of 2 leaves out the mutex, which is free and would end the wait at once.
  EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 10), WAIT_TIMEOUT);
  SetEvent(h[1]);
  EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 0), WAIT_OBJECT_0 + 1);
  // Index 2 is ready too, but the lower index wins and the mutex must not be taken along the way.
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 1);
  SetEvent(h[0]);
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0);
  ResetEvent(h[0]);
  ResetEvent(h[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 2);
  // Undoes the wait above, which took the mutex.
  ReleaseMutex(h[2]);
  // A wake from another thread during an infinite wait.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(h[1]);
  });
  // Both events were reset before the thread started, so only its SetEvent can end this wait.
  EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  setter.join();
  // Bad requests.
  HANDLE dup[2] = {h[0], h[0]};
  HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
  for (HANDLE& x : many) x = h[0];
  HANDLE section = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 4096, "s");
  // Requests that must fail before any waiting. A repeated handle is refused when all is TRUE;
  // waiting for any one allows repeats, as the many-handles wait below shows. A section is a valid
  // handle but cannot be waited on.
  struct Case {
    DWORD count;
    const HANDLE* handles;
    BOOL all;
    DWORD error;
  } cases[] = {
      {0, h, FALSE, ERROR_INVALID_PARAMETER},
      {MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
      {2, dup, TRUE, ERROR_INVALID_PARAMETER},
      {1, &section, FALSE, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A made-up value that no create or open call returned.
  HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7777770));
  EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Many handles, the last one fires.
  SetEvent(h[1]);
  for (HANDLE& x : many) x = h[0];
  // The last slot allowed. The others hold h[0], which is reset next, so only the highest index
  // can answer.
  many[MAXIMUM_WAIT_OBJECTS - 1] = h[1];
  ResetEvent(h[0]);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0),
            WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS - 1);
  for (HANDLE x : h) CloseHandle(x);
  CloseHandle(section);
}

// An all-wait takes its objects in one step: while one is missing the others stay free for other
// threads.
TEST_F(Waits, AllTakesEveryObjectAtOnceOrNone) {
  HANDLE m = CreateMutex(nullptr, FALSE, "56058VedraComSlot-1");
  HANDLE e = CreateEvent(nullptr, FALSE, FALSE, "auto");
  HANDLE both[2] = {m, e};
  // A marker that no wait returns, so it reads as "still waiting".
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] {
    result = WaitForMultipleObjects(2, both, TRUE, INFINITE);
    // Given back on the waiter's own thread, as only the owner can release it; otherwise the
    // thread would end holding it and abandon it.
    if (result == WAIT_OBJECT_0) ReleaseMutex(m);
  });
  // Lets the waiter block first, or the next check would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The waiter must not hold the free mutex while the event is still missing.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  SetEvent(e);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result, 0xDEADu);  // the mutex is ours: still not all
  // Now both are ready, and this release is what wakes the waiter.
  ReleaseMutex(m);
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // the auto-reset event was consumed
  // With a time-out and one object missing nothing is taken.
  SetEvent(e);
  std::thread([&] { WaitForSingleObject(m, INFINITE); }).join();  // abandoned by that thread
  // The wait succeeds and takes both objects; the result only reports that the mutex had been
  // abandoned.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_ABANDONED_0);
  ReleaseMutex(m);
  ResetEvent(e);
  // The mutex is free again but the event is not set, so the wait runs out after 20 ms.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), WAIT_TIMEOUT);
  CloseHandle(m);
  CloseHandle(e);
}

}  // namespace
