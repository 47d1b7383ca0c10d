// Lifetime of the shared-memory files behind the objects: what the last process leaves (nothing),
// what a killed one leaves and who reclaims it, and tables this build must not use.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kobj/kobj_fixture.h"
#include "platform/kobj/object_table.h"

namespace {

class Lifetime : public KobjTest {
 protected:
  // Runs body in a forked child that ends with exit(), so that exit hooks run as in a program.
  static pid_t SpawnExiting(const std::function<int()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) exit(body() & 0xFF);
    return pid;
  }
  std::string TablePath() const { return "/dev/shm/vendrel" + ns_ + ".objects"; }
};

TEST_F(Lifetime, NothingIsLeftOnceTheLastProcessIsGone) {
  HANDLE channel = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 77276, "MONCOMCHANNEL56058");
  HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, "ready");
  ASSERT_TRUE(channel && ready);
  auto* view = static_cast<char*>(MapViewOfFile(channel, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  std::string before = Leftovers();

  // A program that ends without closing anything: what only it held goes with it.
  pid_t quitter = SpawnExiting([] {
    HANDLE c = OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, "MONCOMCHANNEL56058");
    HANDLE own = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 4096, "ZIVADI2MMFHISTORYDATA");
    HANDLE m = CreateMutex(nullptr, TRUE, "56058VedraComSlot-1");
    char* v = c ? static_cast<char*>(MapViewOfFile(c, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
    if (!v || !own || !m || !MapViewOfFile(own, FILE_MAP_ALL_ACCESS, 0, 0, 0)) return 1;
    strcpy(v, "written before exit");
    return 0;
  });
  ASSERT_EQ(Reap(quitter), 0);
  EXPECT_STREQ(view, "written before exit");
  EXPECT_EQ(Leftovers(), before);

  // One that ends with _exit lets go the same way when it asks to first.
  pid_t quick = Spawn([] {
    HANDLE own = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 4096, "ZIVADI2MMFHISTORYDATA");
    if (!own || !MapViewOfFile(own, FILE_MAP_ALL_ACCESS, 0, 0, 0)) return 1;
    ReleaseProcessObjects();
    return 0;
  });
  ASSERT_EQ(Reap(quick), 0);
  EXPECT_EQ(Leftovers(), before);

  // A holder killed while it owns a mutex and holds a section of its own: nobody cleans up for it.
  pid_t victim = Spawn([] {
    HANDLE own = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 8192, "ZIVADI2MMFHISTORYDATA");
    HANDLE m = CreateMutex(nullptr, TRUE, "56058VedraCMDSlot-0");
    HANDLE r = OpenEvent(EVENT_MODIFY_STATE, FALSE, "ready");
    if (!own || !m || !r || !MapViewOfFile(own, FILE_MAP_ALL_ACCESS, 0, 0, 0)) return 1;
    SetEvent(r);
    pause();
    return 0;
  });
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  Kill(victim);
  EXPECT_NE(Leftovers(), before);  // its section file is still there

  // The last live holder leaves: the dead one's objects, every section file and the table go.
  UnmapViewOfFile(view);
  CloseHandle(channel);
  CloseHandle(ready);
  EXPECT_EQ(Leftovers(), "");

  // A create right after retirement starts a fresh table.
  HANDLE again = CreateEvent(nullptr, TRUE, FALSE, "ready");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);
  EXPECT_EQ(Leftovers(), "vendrel" + ns_ + ".objects");
  CloseHandle(again);
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(Lifetime, TheNextProcessReclaimsWhatAKilledLastHolderLeft) {
  struct Case {
    const char* what;
    std::function<int()> next;
  };
  const std::vector<Case> cases = {
      {"an open that finds nothing",
       [] { return OpenEvent(SYNCHRONIZE, FALSE, "MONSYNCCOMEVENTCHANNEL56058-0") == nullptr &&
                           GetLastError() == ERROR_FILE_NOT_FOUND
                       ? 0
                       : 1; }},
      {"a create, then exit without closing",
       [] {
         HANDLE e = CreateEvent(nullptr, TRUE, FALSE, "MONSYNCCOMEVENTCHANNEL56058-0");
         return e && GetLastError() == 0 ? 0 : 1;  // a new event, not the dead one's
       }},
  };
  for (const Case& c : cases) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t victim = Spawn([&] {
      HANDLE s = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 4096, "MONCOMCHANNEL56058");
      HANDLE e = CreateEvent(nullptr, TRUE, TRUE, "MONSYNCCOMEVENTCHANNEL56058-0");
      if (!s || !e || !MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0)) return 1;
      char ok = 1;
      if (write(pipefd[1], &ok, 1) != 1) return 2;
      pause();
      return 0;
    });
    char ok = 0;
    ASSERT_EQ(read(pipefd[0], &ok, 1), 1) << c.what;
    close(pipefd[0]);
    close(pipefd[1]);
    Kill(victim);
    EXPECT_NE(Leftovers(), "") << c.what;  // the table and the section file
    EXPECT_EQ(Reap(SpawnExiting(c.next)), 0) << c.what;
    EXPECT_EQ(Leftovers(), "") << c.what;
  }
}

TEST_F(Lifetime, ProcessesComingAndGoingShareOneTable) {
  // Several lanes of short-lived processes, one after another in each lane: every process makes
  // or opens the objects, uses them for a few rounds and closes them all, so the table is retired
  // and made again many times while new processes are attaching. Two tables at once would show
  // as two processes inside the mutex together.
  constexpr int kLanes = 4;
  constexpr int kProcessesPerLane = 40;
  constexpr int kRounds = 5;
  auto* inside = static_cast<int*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(inside, MAP_FAILED);
  auto rounds = [inside] {
    for (int i = 0; i < kRounds; ++i) {
      HANDLE m = CreateMutex(nullptr, FALSE, "56058VedraCMDSlot-2");
      if (!m) return 1;
      if (WaitForSingleObject(m, 10000) != WAIT_OBJECT_0) return 2;
      if (__atomic_exchange_n(inside, 1, __ATOMIC_ACQ_REL) != 0) return 3;
      HANDLE s = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 4096, "scratch");
      char* v = s ? static_cast<char*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
      if (!v) return 4;
      v[i] = 1;
      UnmapViewOfFile(v);
      CloseHandle(s);
      __atomic_store_n(inside, 0, __ATOMIC_RELEASE);
      if (!ReleaseMutex(m)) return 5;
      CloseHandle(m);
    }
    return 0;
  };
  std::vector<pid_t> lanes;
  for (int l = 0; l < kLanes; ++l)
    lanes.push_back(Spawn([&] {
      for (int p = 0; p < kProcessesPerLane; ++p)
        if (int rc = Reap(Spawn(rounds))) return rc;
      return 0;
    }));
  for (pid_t l : lanes) EXPECT_EQ(Reap(l), 0);
  munmap(inside, 4096);
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(Lifetime, TablesThisBuildMustNotUseAreReplacedOrRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  struct Case {
    const char* what;
    DWORD version;
    off_t size;
    uid_t owner;
    mode_t mode;
    bool used;  // replaced by a fresh table; else refused with ERROR_ACCESS_DENIED and kept
  };
  const Case cases[] = {
      {"left by an older build", 1, sizeof(kobj::Table), 0, 0666, true},
      {"cut short", kobj::kTableVersion, 100, 0, 0600, true},
      {"planted by another user", kobj::kTableVersion, sizeof(kobj::Table), 65534, 0600, false},
      {"writable by every user", kobj::kTableVersion, sizeof(kobj::Table), 0, 0666, false},
  };
  for (const Case& c : cases) {
    int fd = open(TablePath().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << c.what;
    ASSERT_EQ(ftruncate(fd, c.size), 0);
    if (c.size >= static_cast<off_t>(sizeof(kobj::Table))) {
      DWORD header[2] = {kobj::kTableMagic, c.version};
      ASSERT_EQ(pwrite(fd, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    }
    ASSERT_EQ(fchown(fd, c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(fchmod(fd, c.mode), 0);
    struct stat planted;
    fstat(fd, &planted);
    close(fd);

    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, "MONSYNCCOMEVENTCHANNEL56058-3");
    struct stat now;
    ASSERT_EQ(stat(TablePath().c_str(), &now), 0) << c.what;
    if (c.used) {
      EXPECT_NE(e, nullptr) << c.what;
      EXPECT_EQ(GetLastError(), 0u) << c.what;
      EXPECT_NE(now.st_ino, planted.st_ino) << c.what;
      EXPECT_EQ(now.st_mode & 0007, 0u) << c.what;
      CloseHandle(e);
    } else {
      EXPECT_EQ(e, nullptr) << c.what;
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.what;
      EXPECT_EQ(now.st_ino, planted.st_ino) << c.what;
      unlink(TablePath().c_str());
    }
    EXPECT_EQ(Leftovers(), "") << c.what;
  }
}

}  // namespace
