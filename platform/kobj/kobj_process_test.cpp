// Kernel objects between processes: real forked children, killed ones included.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/kobj/kobj_fixture.h"

namespace {

using AcrossProcesses = KobjTest;

// Not a whole number of 4096-byte pages: 18 pages take 73728 bytes and 3548 bytes spill into a
// nineteenth, so the tail the test writes lies in a partly used page.
constexpr DWORD kChannelSize = 77276;

// The child finds the section by name, not through the inherited handle. Reaping it before the
// comparison orders its write before the parent's read, so no event is needed.
TEST_F(AcrossProcesses, SectionWrittenByOneIsReadByAnother) {
  HANDLE h = CreateFileMapping(nullptr, PAGE_READWRITE, 0, kChannelSize, "MONCOMCHANNEL56058");
  ASSERT_NE(h, nullptr);
  auto* v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, kChannelSize));
  ASSERT_NE(v, nullptr);
  pid_t child = Spawn([] {
    HANDLE c = OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, "MONCOMCHANNEL56058");
    if (!c) return 1;
    auto* w = static_cast<char*>(MapViewOfFile(c, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!w) return 2;
    // Offset 77260; the text takes 15 bytes with its terminator, so it ends one byte short of the
    // section's end.
    strcpy(w + kChannelSize - 16, "255 Clean. OK.");
    return 0;
  });
  EXPECT_EQ(Reap(child), 0);
  EXPECT_STREQ(v + kChannelSize - 16, "255 Clean. OK.");
  UnmapViewOfFile(v);
  CloseHandle(h);
}

TEST_F(AcrossProcesses, EventsSetElsewhereWakeAnyAndAllWaits) {
  // The order gives the indexes the waits report: 0 is manual reset, 1 is auto reset.
  HANDLE e[2] = {CreateEvent(nullptr, TRUE, FALSE, "MONSYNCCmdEVENTCHANNEL56058-AvK2-6"),
                 CreateEvent(nullptr, FALSE, FALSE, "MONSYNCCmdResultEVENTCHANNEL56058-AvK2-6")};
  // Made before the fork, like the two above, so that the child's opens cannot come too early.
  HANDLE go = CreateEvent(nullptr, FALSE, FALSE, "go");
  // The child sets the second event, then (after "go") the first.
  pid_t child = Spawn([] {
    HANDLE a = OpenEvent(EVENT_ALL_ACCESS, FALSE, "MONSYNCCmdEVENTCHANNEL56058-AvK2-6");
    HANDLE b = OpenEvent(EVENT_MODIFY_STATE, FALSE, "MONSYNCCmdResultEVENTCHANNEL56058-AvK2-6");
    HANDLE g = OpenEvent(SYNCHRONIZE, FALSE, "go");
    if (!a || !b || !g) return 1;
    SetEvent(b);
    if (WaitForSingleObject(g, 10000) != WAIT_OBJECT_0) return 2;
    // Set a second time because the parent's wait for any has already consumed the first signal.
    // Without it the wait for all could not complete.
    SetEvent(b);
    SetEvent(a);
    return 0;
  });
  // Returning index 1 resets that event, so the wait for all below starts with neither event
  // signalled.
  EXPECT_EQ(WaitForMultipleObjects(2, e, FALSE, 10000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, 20), WAIT_TIMEOUT);  // the first is still unset
  SetEvent(go);
  EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(Reap(child), 0);
  EXPECT_EQ(WaitForSingleObject(e[1], 0), WAIT_TIMEOUT);  // auto reset, taken by the wait-all
  EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_OBJECT_0);
  for (HANDLE h : {e[0], e[1], go}) CloseHandle(h);
}

TEST_F(AcrossProcesses, KilledOwnerAbandonsTheMutexToTheNextWaiter) {
  for (bool reaped : {true, false}) {
    // Every handle is closed at the end of a round, so the second round gets a new, unsignalled
    // event and waits for its own child.
    HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, "ready");
    pid_t child = Spawn([] {
      HANDLE m = CreateMutex(nullptr, TRUE, "56058VedraCMDSlot-3");
      HANDLE r = OpenEvent(EVENT_MODIFY_STATE, FALSE, "ready");
      if (!m || !r) return 1;
      SetEvent(r);
      pause();
      return 0;
    });
    ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
    // The event is never set; it puts the mutex at index 1, so that the abandoned result is 0x80 +
    // 1 = 0x81. The mutex must be opened while the child lives: this handle keeps the object in
    // being after the kill, where otherwise the name would start afresh.
    HANDLE h[2] = {CreateEvent(nullptr, TRUE, FALSE, "never"),
                   OpenMutex(MUTEX_ALL_ACCESS, FALSE, "56058VedraCMDSlot-3")};
    ASSERT_NE(h[1], nullptr);
    EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 0), WAIT_TIMEOUT);
    kill(child, SIGKILL);
    if (reaped) Reap(child);  // else the child stays a zombie during the wait
    EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 10000), WAIT_ABANDONED_0 + 1) << reaped;
    EXPECT_TRUE(ReleaseMutex(h[1]));  // ownership came with it
    // Abandonment is reported once: after a proper release the next wait is an ordinary one.
    EXPECT_EQ(WaitForSingleObject(h[1], 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(h[1]));
    if (!reaped) Reap(child);
    for (HANDLE x : {ready, h[0], h[1]}) CloseHandle(x);
  }
}

// A waiter that has no descriptor left cannot read the owner's /proc entry: that is no sign of
// the owner's death, and the mutex stays the live owner's.
TEST_F(AcrossProcesses, AWaiterOutOfDescriptorsLeavesALiveOwnerItsMutex) {
  HANDLE m = CreateMutex(nullptr, TRUE, "56058VedraCMDSlot-4");
  ASSERT_NE(m, nullptr);
  pid_t child = Spawn([] {
    HANDLE h[2] = {CreateEvent(nullptr, TRUE, FALSE, "never"),
                   OpenMutex(MUTEX_ALL_ACCESS, FALSE, "56058VedraCMDSlot-4")};
    if (!h[0] || !h[1]) return 1;
    // Lowered only after both handles are open, so the shortage affects the wait and not the
    // opens.
    rlimit few{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 2;
    while (dup(0) >= 0) {
    }
    // Any other error would mean that dup failed for another reason and the descriptors are not
    // used up.
    if (errno != EMFILE) return 3;
    // Thorough owner checks run every 50 ms of the wait.
    const DWORD r = WaitForMultipleObjects(2, h, FALSE, 1500);
    // The low seven bits keep the code within an exit status: taking the mutex, abandoned (0x81)
    // or not (0x01), gives 11, and WAIT_FAILED gives 137.
    return r == WAIT_TIMEOUT ? 0 : 10 + static_cast<int>(r & 0x7F);
  });
  EXPECT_EQ(Reap(child), 0) << "the wait took the mutex from its live owner";
  EXPECT_TRUE(ReleaseMutex(m)) << "still ours";
  CloseHandle(m);
}

TEST_F(AcrossProcesses, ObjectsWhoseHoldersAllDiedStartAfresh) {
  HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, "ready");
  pid_t child = Spawn([] {
    HANDLE s = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 4096, "ZIVADI2MMFHISTORYDATA");
    HANDLE e = CreateEvent(nullptr, TRUE, TRUE, "MONSYNCCOMEVENTCHANNEL56058-0");
    HANDLE m = CreateMutex(nullptr, TRUE, "56058VedraComSlot-0");
    HANDLE r = OpenEvent(EVENT_MODIFY_STATE, FALSE, "ready");
    if (!s || !e || !m || !r) return 1;
    memset(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0), 0x5A, 4096);
    SetEvent(r);
    pause();
    return 0;
  });
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  // The probe is closed again before the kill, so the dead child is the last holder of its three
  // objects.
  HANDLE probe = OpenEvent(SYNCHRONIZE, FALSE, "MONSYNCCOMEVENTCHANNEL56058-0");
  ASSERT_NE(probe, nullptr);  // while the child lives the objects are there
  CloseHandle(probe);
  Kill(child);
  HANDLE s = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 8192, "ZIVADI2MMFHISTORYDATA");
  ASSERT_NE(s, nullptr);
  // Zero means created, not opened; it has to be read before another call of the layer changes it.
  EXPECT_EQ(GetLastError(), 0u);
  auto* v = static_cast<unsigned char*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 8192));
  ASSERT_NE(v, nullptr);  // the new size, not the dead one's
  for (int i = 0; i < 8192; ++i) ASSERT_EQ(v[i], 0) << i;
  HANDLE e = CreateEvent(nullptr, TRUE, FALSE, "MONSYNCCOMEVENTCHANNEL56058-0");
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  HANDLE m = CreateMutex(nullptr, FALSE, "56058VedraComSlot-0");
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // a new mutex, not an abandoned one
  ReleaseMutex(m);
  UnmapViewOfFile(v);
  for (HANDLE x : {ready, s, e, m}) CloseHandle(x);
}

TEST_F(AcrossProcesses, MutexExcludesThreadsOfSeveralProcesses) {
  // Two processes of two threads each add to a plain counter under the mutex; lost updates
  // would show a hole in mutual exclusion between the lock-free and the locked paths.
  constexpr int kAdds = 20000;
  HANDLE s = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 4096, "counter");
  HANDLE m = CreateMutex(nullptr, FALSE, "56058VedraCMDSlot-5");
  auto* counter = static_cast<volatile long*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(counter, nullptr);
  // Each thread opens handles of its own, so the four share only the named objects.
  auto work = [] {
    HANDLE mm = OpenMutex(MUTEX_ALL_ACCESS, FALSE, "56058VedraCMDSlot-5");
    HANDLE ss = OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, "counter");
    auto* c = static_cast<volatile long*>(MapViewOfFile(ss, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!mm || !c) return 1;
    int rc = 0;
    for (int i = 0; i < kAdds && rc == 0; ++i) {
      if (WaitForSingleObject(mm, 10000) != WAIT_OBJECT_0) rc = 2;
      // Every third round takes the mutex twice and so needs both releases below; one too few
      // would keep the other threads out.
      if (i % 3 == 0 && WaitForSingleObject(mm, 0) != WAIT_OBJECT_0) rc = 3;  // recursion too
      // Read and write are separate steps on purpose: two threads inside at once would both store
      // the same sum.
      long v = *c;
      *c = v + 1;
      if (i % 3 == 0) ReleaseMutex(mm);
      if (!ReleaseMutex(mm)) rc = 4;
    }
    UnmapViewOfFile(const_cast<long*>(c));
    CloseHandle(ss);
    CloseHandle(mm);
    return rc;
  };
  auto twoThreads = [&] {
    int a = 0, b = 0;
    std::thread t([&] { a = work(); });
    b = work();
    t.join();
    return a ? a : b;
  };
  // Forked before this process starts its second thread, so the child does not copy a threaded
  // process.
  pid_t child = Spawn(twoThreads);
  EXPECT_EQ(twoThreads(), 0);
  EXPECT_EQ(Reap(child), 0);
  EXPECT_EQ(*counter, 4L * kAdds);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // free and not abandoned at the end
  ReleaseMutex(m);
  UnmapViewOfFile(const_cast<long*>(counter));
  CloseHandle(m);
  CloseHandle(s);
}

// Each side signals only after the other has answered, so no event is set twice before it is
// consumed, and a single lost wake-up stops the exchange until a wait times out.
TEST_F(AcrossProcesses, PingPongThroughTwoAutoResetEvents) {
  HANDLE ping = CreateEvent(nullptr, FALSE, FALSE, "ping");
  HANDLE pong = CreateEvent(nullptr, FALSE, FALSE, "pong");
  constexpr int kRounds = 2000;
  pid_t child = Spawn([] {
    HANDLE a = OpenEvent(EVENT_ALL_ACCESS, FALSE, "ping");
    HANDLE b = OpenEvent(EVENT_ALL_ACCESS, FALSE, "pong");
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForSingleObject(a, 10000) != WAIT_OBJECT_0) return 1;
      SetEvent(b);
    }
    return 0;
  });
  int answered = 0;
  for (int i = 0; i < kRounds; ++i) {
    SetEvent(ping);
    if (WaitForSingleObject(pong, 10000) != WAIT_OBJECT_0) break;
    ++answered;
  }
  EXPECT_EQ(answered, kRounds);  // no wake-up lost on the way
  EXPECT_EQ(Reap(child), 0);
  CloseHandle(ping);
  CloseHandle(pong);
}

}  // namespace
