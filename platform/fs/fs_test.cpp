/*
 * Runs the Fs calls against real files and checks both what they return and what they leave on
 * disk. The FsTest fixture gives a test its own temporary folder, builds paths inside it with P,
 * and prepares and reads files with Put and Get, which go through the Fs calls themselves. Raw
 * system calls and std::filesystem step in where a state has to be made or checked independently:
 * modes, extended attributes, links. Tests about permissions, locks and holds fork a child and get
 * its verdict as an exit code. The last error is read straight after the call under test, since a
 * later Fs call may overwrite it.
 */
#include "platform/fs/fs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vendrel-fs-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so tmpl has to be a writable array and
    // is copied into dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes symbolic links as links, so the links some tests plant do not lead the
  // cleanup elsewhere.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns a temporary string: P("f").c_str() is valid only until the end of the full expression,
  // so use it directly as an argument and keep a std::string when the path is needed longer.
  std::string P(const char* name) const { return FsJoin(dir_, name); }

  // Creates the file or cuts an existing one to nothing, then writes text. ASSERT macros need a
  // function returning void, and a failure here returns from Put only; the calling test carries
  // on.
  void Put(const std::string& path, const std::string& text) {
    int fd = FsOpen(path.c_str(), FS_WRITE, 0, FS_CREATE_ALWAYS, FS_ATTR_NORMAL);
    ASSERT_GE(fd, 0);
    DWORD n;
    ASSERT_TRUE(FsWrite(fd, text.data(), static_cast<DWORD>(text.size()), &n));
    FsClose(fd);
  }

  // The result of the read is dropped, so a test that cares whether the file is there asks
  // FsExists or std::filesystem as well.
  std::string Get(const std::string& path) {
    std::string s;
    FsReadFile(path.c_str(), &s);
    return s;
  }

  bool Archive(const std::string& path) {
    // Starts as neither TRUE nor FALSE, so a value that was never filled in cannot pass for a set
    // attribute.
    BOOL set = -1;
    EXPECT_TRUE(FsGetArchive(path.c_str(), &set));
    return set == TRUE;
  }

  std::string dir_;
};

// Runs fn in a child that has dropped to the unprivileged user 65534; returns its exit code.
template <typename Fn>
int AsNobody(Fn fn) {
  // Permission checks do not bind root, so a denial can only be seen from a child that gave up its
  // rights; the parent keeps its own for the remaining tests.
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. Exit code 99
    // reports that the drop failed, as it does when the tests do not run as root.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    // _exit skips the exit handlers and stdio buffers copied from the parent. Only the low 8 bits
    // of the result survive, so fn must return 0 to 255.
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1, which no fn result can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FsTest, DispositionsOnExistingAndMissingFiles) {
  // One row per disposition and starting state: whether "old" is there beforehand, whether the
  // open succeeds, the last error it leaves, and the content afterwards. An empty contentAfter
  // means an empty file, unlike nullptr.
  struct Case {
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD error;
    const char* contentAfter;  // nullptr: no file afterwards
  } cases[] = {
      {FS_CREATE_NEW, false, true, 0, ""},
      {FS_CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {FS_CREATE_ALWAYS, false, true, 0, ""},
      {FS_CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {FS_OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {FS_OPEN_EXISTING, true, true, 0, "old"},
      {FS_OPEN_ALWAYS, false, true, 0, ""},
      {FS_OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {FS_TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {FS_TRUNCATE_EXISTING, true, true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
    const std::string path = P("f");
    unlink(path.c_str());
    if (c.exists) Put(path, "old");
    // A value no row expects, set after Put because Put opens a file too. A row expecting 0
    // therefore passes only if FsOpen itself cleared the error on success.
    SetLastError(12345);
    int fd = FsOpen(path.c_str(), FS_READ | FS_WRITE, FS_SHARE_READ | FS_SHARE_WRITE,
                    c.disposition, FS_ATTR_NORMAL);
    EXPECT_EQ(fd >= 0, c.opens);
    EXPECT_EQ(GetLastError(), c.error);
    if (fd >= 0) {
      EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      FsClose(fd);
    }
    if (c.contentAfter) {
      // Shows whether the open truncated: of the rows that start with "old", create-always and
      // truncate-existing end with "", the others still hold "old".
      EXPECT_EQ(Get(path), c.contentAfter);
    } else {
      EXPECT_FALSE(FsExists(path.c_str()));
    }
  }
}

TEST_F(FsTest, OpenErrorsAndModes) {
  EXPECT_EQ(FsOpen(P("f").c_str(), FS_READ, 0, 99, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A missing folder on the way gives "path not found", distinct from the "file not found" of a
  // missing last name.
  EXPECT_EQ(FsOpen(P("no/f").c_str(), FS_WRITE, 0, FS_CREATE_ALWAYS, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(FsOpen(dir_.c_str(), FS_READ | FS_WRITE, 0, FS_OPEN_EXISTING, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // The umask belongs to the whole process, so it is fixed for just these two opens and restored
  // before any ASSERT can leave the test. With 022, the default 0666 becomes 0644, while 0600 has
  // no bits to lose.
  const mode_t old = umask(022);
  int fd = FsOpen(P("plain").c_str(), FS_WRITE, 0, FS_CREATE_NEW, 0);
  int fd2 = FsOpen(P("private").c_str(), FS_WRITE, 0, FS_CREATE_NEW, 0, 0600);
  umask(old);
  FsClose(fd);
  FsClose(fd2);
  struct stat st;
  ASSERT_EQ(stat(P("plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(P("private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FsTest, ReadWriteSeekAndCutAtPosition) {
  int fd = FsOpen(P("f").c_str(), FS_READ | FS_WRITE, 0, FS_CREATE_NEW, 0);
  ASSERT_GE(fd, 0);
  DWORD n = 0;
  ASSERT_TRUE(FsWrite(fd, "hello world", 11, &n));
  EXPECT_EQ(n, 11u);
  // Cutting at position 5 turns the 11 bytes "hello world" into "hello". Two back from the end is
  // then 3, and the 16-byte read returns just the 2 bytes "lo".
  EXPECT_EQ(FsSeek(fd, 5, FS_BEGIN), 5);
  ASSERT_TRUE(FsSetEnd(fd));
  EXPECT_EQ(FsSize(fd), 5);
  EXPECT_EQ(FsSeek(fd, -2, FS_END), 3);
  char buf[16] = {};
  ASSERT_TRUE(FsRead(fd, buf, sizeof buf, &n));
  EXPECT_EQ(n, 2u);
  EXPECT_STREQ(buf, "lo");
  ASSERT_TRUE(FsRead(fd, buf, sizeof buf, &n));
  EXPECT_EQ(n, 0u);  // end of file is a successful read of nothing
  // The position is 5 here, so going back 10 would land at -5, before the start of the file.
  EXPECT_EQ(FsSeek(fd, -10, FS_CURRENT), -1);
  EXPECT_TRUE(FsFlush(fd));
  EXPECT_TRUE(FsClose(fd));
  // The number in fd is stale but nothing has been opened since the close, so it cannot name
  // another file yet.
  EXPECT_FALSE(FsWrite(fd, "x", 1, &n));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(Get(P("f")), "hello");
  ULONGLONG size = 0;
  EXPECT_TRUE(FsGetFileSize(P("f").c_str(), &size));
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(FsGetFileSize(P("missing").c_str(), &size));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FsTest, ProbeTellsOpenableDeniedAndMissing) {
  Put(P("readable"), "x");
  Put(P("secret"), "x");
  chmod(P("secret").c_str(), 0600);
  // mkdtemp makes the folder 0700. Without search permission for others the child could reach
  // neither file, and the probes would say nothing about the modes of the files themselves.
  chmod(dir_.c_str(), 0755);
  EXPECT_EQ(FsProbe(P("readable").c_str()), 1);
  EXPECT_EQ(FsProbe(P("missing").c_str()), 0);
  EXPECT_EQ(FsProbe(P("missing/deeper").c_str()), 0);
  EXPECT_EQ(FsProbe(dir_.c_str()), 5);
  const std::string secret = P("secret"), readable = P("readable");
  // Packs two probes into one exit code: 5 (denied) for secret times 10, plus 1 (openable) for
  // readable, makes 51. A failed drop to the other user shows up as 99.
  EXPECT_EQ(AsNobody([&] { return FsProbe(secret.c_str()) * 10 + FsProbe(readable.c_str()); }),
            51);
}

TEST_F(FsTest, RenameWithAndWithoutReplace) {
  Put(P("a"), "A");
  Put(P("b"), "B");
  EXPECT_FALSE(FsRename(P("a").c_str(), P("b").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // A refused rename must leave both files as they were, so both contents are checked and not just
  // the error.
  EXPECT_EQ(Get(P("a")), "A");
  EXPECT_EQ(Get(P("b")), "B");
  EXPECT_TRUE(FsRename(P("a").c_str(), P("b").c_str(), TRUE));
  EXPECT_FALSE(FsExists(P("a").c_str()));
  EXPECT_EQ(Get(P("b")), "A");
  EXPECT_TRUE(FsRename(P("b").c_str(), P("c").c_str(), FALSE));
  EXPECT_EQ(Get(P("c")), "A");
  EXPECT_FALSE(FsRename(P("missing").c_str(), P("d").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A folder that is being replaced is either the old one or the new one, never a mix or missing.
TEST_F(FsTest, ExchangeSwapsFoldersAndNeedsBoth) {
  ASSERT_TRUE(FsCreateFolder(P("old").c_str()));
  ASSERT_TRUE(FsCreateFolder(P("new").c_str()));
  Put(P("old/set"), "old set");
  Put(P("new/set"), "new set");
  EXPECT_TRUE(FsExchange(P("new").c_str(), P("old").c_str()));
  EXPECT_EQ(Get(P("old/set")), "new set");
  EXPECT_EQ(Get(P("new/set")), "old set");
  EXPECT_FALSE(FsExchange(P("new").c_str(), P("missing").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The failed swap must not have moved the one folder that does exist.
  EXPECT_EQ(Get(P("new/set")), "old set");
}

TEST_F(FsTest, CopyKeepsTimeAndRefusesItselfAndExistingTargets) {
  Put(P("src"), "content");
  // FILETIME counts 100 ns steps, 10000000 to the second, so this is 1000000000 seconds after the
  // Unix epoch. A whole second survives file systems that store coarse times.
  const FILETIME old = U64ToFileTime(FILETIME_UNIX_EPOCH + 1000000000ULL * 10000000ULL);
  ASSERT_TRUE(FsSetLastWriteTime(P("src").c_str(), &old));
  ASSERT_TRUE(FsCopy(P("src").c_str(), P("dst").c_str(), TRUE));
  EXPECT_EQ(Get(P("dst")), "content");
  FILETIME t;
  ASSERT_TRUE(FsGetLastWriteTime(P("dst").c_str(), &t));
  EXPECT_EQ(FileTimeToU64(t), FileTimeToU64(old));

  Put(P("dst"), "other");
  EXPECT_FALSE(FsCopy(P("src").c_str(), P("dst").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(Get(P("dst")), "other");
  EXPECT_TRUE(FsCopy(P("src").c_str(), P("dst").c_str(), FALSE));
  EXPECT_EQ(Get(P("dst")), "content");

  // Copying a file onto itself has to be refused before the target is truncated, or the source
  // content would be gone; the next check looks for that.
  EXPECT_FALSE(FsCopy(P("src").c_str(), P("src").c_str(), FALSE));
  EXPECT_EQ(Get(P("src")), "content");
  EXPECT_FALSE(FsCopy(P("missing").c_str(), P("x").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::vector<FsEntry> entries;
  FsListFolder(dir_.c_str(), &entries);
  // Only src and dst may remain: the refused and failed copies, the one to "x" included, add
  // nothing to the folder.
  EXPECT_EQ(entries.size(), 2u) << "no temporary left behind";
}

TEST_F(FsTest, ArchiveSetOnCreateAndOnChangeAndClearable) {
  const std::string f = P("log");
  int fd = FsOpen(f.c_str(), FS_READ | FS_WRITE, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_ALWAYS,
                  FS_ATTR_ARCHIVE);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Archive(f));
  ASSERT_TRUE(FsSetArchive(f.c_str(), FALSE));
  EXPECT_FALSE(Archive(f));
  DWORD n;
  // The attribute was cleared through the path while fd stayed open, so the write has to notice
  // that and set it again, not rely on what held at open time.
  ASSERT_TRUE(FsWrite(fd, "line\r\n", 6, &n));
  EXPECT_TRUE(Archive(f)) << "a write marks the file changed again";
  FsClose(fd);

  Put(P("plain"), "");  // created without the attribute and never written
  EXPECT_FALSE(Archive(P("plain")));
  ASSERT_TRUE(FsSetArchive(P("plain").c_str(), TRUE));
  EXPECT_TRUE(Archive(P("plain")));

  // What an administrator sets by hand is read the same way.
  ASSERT_EQ(setxattr(P("plain").c_str(), "user.archive", "0", 1, 0), 0);
  // The value decides, not the presence: the attribute exists here with the value "0" and still
  // reads as not set.
  EXPECT_FALSE(Archive(P("plain")));

  BOOL set;
  EXPECT_FALSE(FsGetArchive(P("missing").c_str(), &set));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FsTest, FoldersCreateListAndRemove) {
  const std::string sub = P("a");
  EXPECT_TRUE(FsCreateFolder(sub.c_str()));
  EXPECT_FALSE(FsCreateFolder(sub.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(FsCreateFolder(P("x/y").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Doubled and trailing slashes count as one separator. The call also starts from a folder "a"
  // that already exists, and repeating it below succeeds with nothing left to create.
  EXPECT_TRUE(FsCreateFolders(P("a/b//c/").c_str()));
  EXPECT_TRUE(FsCreateFolders(P("a/b/c").c_str()));
  EXPECT_TRUE(FsIsFolder(P("a/b/c").c_str()));
  Put(P("file"), "12345");
  // An existing name counts as success only when it is a folder; a regular file in the way is a
  // failure.
  EXPECT_FALSE(FsCreateFolders(P("file").c_str()));
  EXPECT_FALSE(FsIsFolder(P("file").c_str()));
  EXPECT_TRUE(FsExists(P("file").c_str()));

  const FILETIME when = U64ToFileTime(FILETIME_UNIX_EPOCH + 1234567890ULL * 10000000ULL);
  ASSERT_TRUE(FsSetLastWriteTime(P("file").c_str(), &when));
  FsSetArchive(P("file").c_str(), TRUE);
  std::vector<FsEntry> entries;
  ASSERT_TRUE(FsListFolder(dir_.c_str(), &entries));
  // FsListFolder promises no order, so the entries are sorted by name before being checked by
  // index.
  std::sort(entries.begin(), entries.end(),
            [](const FsEntry& x, const FsEntry& y) { return strcmp(x.name, y.name) < 0; });
  // Just "a" and "file": the listing covers one level, so "a/b" is not in it, and the failed
  // creation of "x/y" left no "x" behind.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_STREQ(entries[0].name, "a");
  EXPECT_TRUE(entries[0].folder);
  EXPECT_STREQ(entries[1].name, "file");
  EXPECT_FALSE(entries[1].folder);
  EXPECT_TRUE(entries[1].archive);
  EXPECT_EQ(entries[1].size, 5u);
  EXPECT_EQ(FileTimeToU64(entries[1].lastWrite), FileTimeToU64(when));
  EXPECT_FALSE(FsListFolder(P("missing").c_str(), &entries));

  EXPECT_FALSE(FsRemoveFolder(P("a/b").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  // FsDelete is for files; a folder is refused with "access denied", whether or not it is empty.
  EXPECT_FALSE(FsDelete(P("a").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(FsRemoveFolder(P("a/b/c").c_str()));
  EXPECT_TRUE(FsDelete(P("file").c_str()));
  EXPECT_FALSE(FsDelete(P("file").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Needs no fixture, as joining only handles text. Slashes meeting at the seam collapse to one,
// those inside a name stay, and an empty folder adds none, so "x" remains relative.
TEST(FsJoinTest, OneSlashBetween) {
  struct Case {
    const char* folder;
    const char* name;
    const char* joined;
  } cases[] = {
      {"/var/log", "x.txt", "/var/log/x.txt"}, {"/var/log/", "x.txt", "/var/log/x.txt"},
      {"/var/log//", "/x.txt", "/var/log/x.txt"}, {"/", "etc", "/etc"},
      {"", "x", "x"}, {"rel", "sub/x", "rel/sub/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(FsJoin(c.folder, c.name), c.joined) << c.folder;
}

TEST_F(FsTest, ReplaceKeepsModeAndAttributes) {
  const std::string f = P("settings");
  Put(f, "old");
  chmod(f.c_str(), 0640);
  // The replacement is a new file renamed into place, so mode and attributes survive only if they
  // are carried over; this one, unrelated to the archive mark, stands for attributes in general.
  ASSERT_EQ(setxattr(f.c_str(), "user.note", "kept", 4, 0), 0);
  ASSERT_TRUE(FsReplaceFile(f.c_str(), "new", 3));
  EXPECT_EQ(Get(f), "new");
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  char value[8] = {};
  EXPECT_EQ(getxattr(f.c_str(), "user.note", value, sizeof value), 4);
  EXPECT_STREQ(value, "kept");
  EXPECT_FALSE(FsReplaceFile(P("missing/f").c_str(), "x", 1));
}

// Threads and processes each add to one counter through lock + replace: nothing is lost.
TEST_F(FsTest, LockedUpdatesLoseNothing) {
  const std::string f = P("counter");
  // One round locks, reads through the locked descriptor, replaces the file and only then closes.
  // Closing before the replace would let another updater read the old number. The lock is taken
  // anew each round because the replace puts a different file at the path.
  auto bump = [&f](int times) {
    for (int i = 0; i < times; ++i) {
      int fd = FsLockForUpdate(f.c_str());
      if (fd < 0) return false;
      char buf[32] = {};
      DWORD n;
      FsRead(fd, buf, sizeof buf - 1, &n);
      // In the very first round the file was just created empty, so buf is "", atoi gives 0 and
      // "1" is written.
      const std::string next = std::to_string(atoi(buf) + 1);
      const bool ok = FsReplaceFile(f.c_str(), next.data(), next.size());
      FsClose(fd);
      if (!ok) return false;
    }
    return true;
  };
  // Forked before the threads start, because a child gets only the forking thread and could
  // inherit locks that other threads held. Failures in the child reach the parent only through its
  // exit code.
  pid_t child = fork();
  if (child == 0) _exit(bump(200) ? 0 : 1);
  std::vector<std::thread> threads;
  // Threads of one process must exclude each other too, so a lock owned by the process as a whole,
  // like a classic fcntl record lock, would not be enough.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { EXPECT_TRUE(bump(200)); });
  for (auto& t : threads) t.join();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // One child and four threads with 200 rounds each make 1000; a lost update would leave a smaller
  // number.
  EXPECT_EQ(Get(f), "1000");
}

// Opening beneath a folder never reaches a file outside it, whatever the name holds.
TEST_F(FsTest, OpenBeneathStaysInsideTheFolder) {
  ASSERT_TRUE(FsCreateFolder(P("in").c_str()));
  ASSERT_TRUE(FsCreateFolder(P("in/sub").c_str()));
  Put(P("in/sub/ok.bin"), "inside");
  Put(P("outside.bin"), "outside");
  // Two ways out by link: one as the last name, straight to a file, and one as a folder on the
  // way, leading back to the parent of "in".
  ASSERT_EQ(symlink(P("outside.bin").c_str(), P("in/link.bin").c_str()), 0);
  ASSERT_EQ(symlink(dir_.c_str(), P("in/up").c_str()), 0);
  const std::string in = P("in");
  struct Case {
    std::string name;
    DWORD error;  // 0: opens
    const char* why;
  } cases[] = {
      {"sub/ok.bin", 0, "a file below the folder"},
      {"sub/../sub/ok.bin", 0, "a step back that stays inside"},
      {"../outside.bin", ERROR_ACCESS_DENIED, "climbs out"},
      {"sub/../../outside.bin", ERROR_ACCESS_DENIED, "climbs out further down"},
      {P("outside.bin"), ERROR_ACCESS_DENIED, "an absolute path elsewhere"},
      {"link.bin", ERROR_ACCESS_DENIED, "a link to a file outside"},
      {"up/outside.bin", ERROR_ACCESS_DENIED, "a link to a folder outside"},
      {"sub", ERROR_ACCESS_DENIED, "a folder is not a file"},
      {"sub/missing.bin", ERROR_FILE_NOT_FOUND, "missing"},
  };
  for (const Case& c : cases) {
    const int fd = FsOpenBeneath(in.c_str(), c.name.c_str());
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << c.why;
      char buf[16] = {};
      DWORD got = 0;
      EXPECT_TRUE(FsRead(fd, buf, sizeof buf - 1, &got)) << c.why;
      // The two files hold different text, so the content proves which one was opened, not merely
      // that an open succeeded.
      EXPECT_STREQ(buf, "inside") << c.why;
      FsClose(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.why;
      EXPECT_EQ(GetLastError(), c.error) << c.why;
    }
  }
}

// The length check keeps name + n - 4 from pointing before the string. "body.txt.bin" has 12
// characters and its last four are ".bin", so it is not doomed.
bool EndsInTxt(const char* name) {
  const size_t n = strlen(name);
  return n >= 4 && strcmp(name + n - 4, ".txt") == 0;
}

// What a process holds stays as it is; what nobody holds any more (its holder ended, killed
// included) loses its doomed files and emptied folders, and nothing outside is ever reached
// through a link.
TEST_F(FsTest, PruneTouchesOnlyWhatNoLiveProcessHolds) {
  const std::string outside = P("outside");
  std::filesystem::create_directories(outside);
  Put(outside + "/victim.txt", "not ours");

  // The hold lasts as long as this descriptor, so it is kept open until FsReleaseFolder near the
  // end of the test.
  const int held = FsHoldFolder(P("live").c_str());
  ASSERT_GE(held, 0);
  EXPECT_EQ(FsHoldFolder(P("live").c_str()), -1) << "a held folder is a new one";
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  Put(P("live") + "/a.txt", "in use");

  // A holder that is killed holds nothing.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (FsHoldFolder(P("dead").c_str()) < 0) _exit(1);
    pause();
    _exit(0);
  }
  while (!std::filesystem::exists(P("dead"))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The folder becomes visible before its creator can hold it, so the child gets a moment to
  // finish FsHoldFolder before the prune below relies on the hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(FsPruneUnheld(dir_.c_str(), "dead", EndsInTxt), FsPruned::kHeld) << "its holder lives";
  kill(child, SIGKILL);
  // kill only sends the signal. Waiting makes sure the child has ended, and its descriptors with
  // it, before the folder is expected to be free.
  waitpid(child, nullptr, 0);
  for (const char* sub : {"/1", "/2", "/3/deeper"}) std::filesystem::create_directories(P("dead") + sub);
  Put(P("dead") + "/1/body.txt", "partial");
  Put(P("dead") + "/2/body.txt", "partial");
  Put(P("dead") + "/2/body.txt.bin", "saved");
  ASSERT_EQ(symlink(outside.c_str(), (P("dead") + "/3/deeper/out").c_str()), 0);
  // This link's own name ends in ".txt", so the predicate alone would doom it; it must stay
  // because it is a link, and its target must stay as well.
  ASSERT_EQ(symlink((outside + "/victim.txt").c_str(), (P("dead") + "/1/link.txt").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), P("linked").c_str()), 0);

  // The holder here is the pruning process itself, through another descriptor, and that counts as
  // held too. The file a.txt would match the predicate if the hold were ignored.
  EXPECT_EQ(FsPruneUnheld(dir_.c_str(), "live", EndsInTxt), FsPruned::kHeld);
  EXPECT_EQ(Get(P("live") + "/a.txt"), "in use");
  EXPECT_EQ(FsPruneUnheld(dir_.c_str(), "linked", EndsInTxt), FsPruned::kNotAFolder);
  EXPECT_EQ(FsPruneUnheld(dir_.c_str(), "missing", EndsInTxt), FsPruned::kNotAFolder);
  // Both body.txt files go, yet every branch keeps something: a link in 1, the .bin file in 2, a
  // link in 3/deeper. So no folder is empty, and "dead" itself stays although the result is
  // kPruned.
  EXPECT_EQ(FsPruneUnheld(dir_.c_str(), "dead", EndsInTxt), FsPruned::kPruned);
  EXPECT_FALSE(std::filesystem::exists(P("dead") + "/1/body.txt"));
  EXPECT_FALSE(std::filesystem::exists(P("dead") + "/2/body.txt"));
  EXPECT_EQ(Get(P("dead") + "/2/body.txt.bin"), "saved");
  EXPECT_TRUE(std::filesystem::is_symlink(P("dead") + "/1/link.txt")) << "a link is not deleted";
  EXPECT_TRUE(std::filesystem::is_symlink(P("dead") + "/3/deeper/out"));
  EXPECT_EQ(Get(outside + "/victim.txt"), "not ours");

  // Emptied folders go, the pruned one too.
  std::filesystem::remove(P("dead") + "/1/link.txt");
  std::filesystem::remove(P("dead") + "/3/deeper/out");
  std::filesystem::remove(P("dead") + "/2/body.txt.bin");
  // With the leftovers gone, removal works from the bottom up: 3 becomes empty only once 3/deeper
  // has been removed, and "dead" only after 1, 2 and 3.
  EXPECT_EQ(FsPruneUnheld(dir_.c_str(), "dead", EndsInTxt), FsPruned::kPruned);
  EXPECT_FALSE(std::filesystem::exists(P("dead")));

  // A held folder is not removed even when empty; once let go it is.
  ASSERT_EQ(unlink((P("live") + "/a.txt").c_str()), 0);
  EXPECT_FALSE(FsRemoveUnheldFolder(P("live").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Put back before the release, so that FsReleaseFolder finds the folder not empty and has to
  // leave it for the prune that follows.
  Put(P("live") + "/a.txt", "in use");
  // A released hold removes its folder when it is empty, and leaves it to a prune otherwise.
  FsReleaseFolder(held, P("live").c_str());
  EXPECT_TRUE(std::filesystem::exists(P("live") + "/a.txt"));
  EXPECT_EQ(FsPruneUnheld(dir_.c_str(), "live", EndsInTxt), FsPruned::kPruned);
  EXPECT_FALSE(std::filesystem::exists(P("live")));
  std::filesystem::create_directories(P("free"));
  EXPECT_TRUE(FsRemoveUnheldFolder(P("free").c_str()));
  EXPECT_FALSE(std::filesystem::exists(P("free")));
}

}  // namespace
