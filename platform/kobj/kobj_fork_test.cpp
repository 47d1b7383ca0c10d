// The fork hooks: a forked child of a threaded process may not wait on a lock another thread of
// the parent held, and the allocator's are such locks; the child's hook must not allocate.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "platform/kobj/kobj_fixture.h"

uint64_t CountedAllocations();  // counted_new.cpp

namespace {

using ForkHooks = KobjTest;

// The parent's count after the fork holds what its hooks made before it; the child's copy must
// hold the same, so the child's hook made nothing. Several forks, since a growing list
// allocates only now and then.
TEST_F(ForkHooks, TheChildsHookAllocatesNothing) {
  HANDLE e = CreateEvent(nullptr, TRUE, FALSE, "MONSYNCCmdEVENTCHANNEL56058-AvK1-1");
  ASSERT_NE(e, nullptr);
  for (int round = 0; round < 4; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      uint64_t counted = CountedAllocations();
      _exit(write(fds[1], &counted, sizeof counted) == sizeof counted ? 0 : 1);
    }
    uint64_t parent = CountedAllocations();
    ASSERT_GT(pid, 0);
    uint64_t child = 0;
    EXPECT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    EXPECT_EQ(Reap(pid), 0);
    EXPECT_EQ(child, parent) << "round " << round;
    close(fds[0]);
    close(fds[1]);
  }
  // The child still uses the namespace as a process of its own.
  pid_t pid = Spawn([] {
    HANDLE c = OpenEvent(EVENT_ALL_ACCESS, FALSE, "MONSYNCCmdEVENTCHANNEL56058-AvK1-1");
    if (!c || !SetEvent(c)) return 1;
    CloseHandle(c);
    return 0;
  });
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  CloseHandle(e);
}

}  // namespace
