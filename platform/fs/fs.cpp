#include "platform/fs/fs.h"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/text.h"

namespace {

const char kArchiveName[] = "user.archive";
std::atomic<unsigned> g_tempCounter{0};

BOOL FailErrno() {
  SetLastError(ErrorFromErrno(errno));
  return FALSE;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool NoXattrSupport(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

FILETIME FromTimespec(const timespec& ts) {
  return U64ToFileTime(FILETIME_UNIX_EPOCH + static_cast<ULONGLONG>(ts.tv_sec) * 10000000ULL +
                       static_cast<ULONGLONG>(ts.tv_nsec) / 100);
}

// Marks an open file as changed; a file system without user xattrs keeps no mark.
void MarkArchive(int fd) {
  char value[4];
  if (fgetxattr(fd, kArchiveName, value, sizeof value) == 1 && value[0] == '1') return;
  fsetxattr(fd, kArchiveName, "1", 1, 0);
}

int OpenFlags(DWORD access) {
  int flags = O_CLOEXEC;
  if ((access & FS_READ) && (access & FS_WRITE)) return flags | O_RDWR;
  if (access & FS_WRITE) return flags | O_WRONLY;
  return flags | O_RDONLY;
}

// Opening a folder as a file is "access denied" on Windows, and a missing folder on the
// way is "path not found" rather than "file not found".
DWORD OpenError(int err, const char* path) {
  if (err == EISDIR) return ERROR_ACCESS_DENIED;
  if (err == ENOENT) {
    const char* slash = strrchr(path, '/');
    if (slash && slash != path) {
      struct stat st;
      const std::string folder(path, static_cast<size_t>(slash - path));
      if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    }
  }
  return ErrorFromErrno(err);
}

// Gives the replacement file the owner, mode and extended attributes of the file it replaces.
void CopyIdentity(int from, int to) {
  struct stat st;
  if (fstat(from, &st) == 0) {
    if (fchown(to, st.st_uid, st.st_gid) != 0) {
      // Only the super-user may give a file away; keeping our own owner is the best left.
    }
    fchmod(to, st.st_mode & 07777);
  }
  ssize_t listSize = flistxattr(from, nullptr, 0);
  if (listSize <= 0) return;
  std::string names(static_cast<size_t>(listSize), '\0');
  listSize = flistxattr(from, names.data(), names.size());
  if (listSize <= 0) return;
  names.resize(static_cast<size_t>(listSize));
  for (size_t at = 0; at < names.size(); at += strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    ssize_t valueSize = fgetxattr(from, name, nullptr, 0);
    if (valueSize < 0) continue;
    std::string value(static_cast<size_t>(valueSize), '\0');
    valueSize = fgetxattr(from, name, value.data(), value.size());
    if (valueSize < 0) continue;
    fsetxattr(to, name, value.data(), static_cast<size_t>(valueSize), 0);
  }
}

bool WriteAll(int fd, const void* buf, size_t len, size_t* done) {
  const char* p = static_cast<const char*>(buf);
  *done = 0;
  while (*done < len) {
    ssize_t n = write(fd, p + *done, len - *done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    *done += static_cast<size_t>(n);
  }
  return true;
}

std::string TempNameFor(const std::string& path) {
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".~%d.%u", static_cast<int>(getpid()),
           g_tempCounter.fetch_add(1));
  const size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + base + suffix;
}

}  // namespace

int FsOpen(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD attributes) {
  return FsOpen(path, access, share, disposition, attributes, FS_DEFAULT_MODE);
}

int FsOpen(const char* path, DWORD access, DWORD /*share*/, DWORD disposition, DWORD attributes,
           unsigned mode) {
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  const int flags = OpenFlags(access);
  bool existed = false;
  bool created = false;
  int fd = -1;
  switch (disposition) {
    case FS_CREATE_NEW:
      fd = open(path, flags | O_CREAT | O_EXCL, mode);
      if (fd < 0) {
        SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : OpenError(errno, path));
        return -1;
      }
      created = true;
      break;
    case FS_OPEN_EXISTING:
      fd = open(path, flags);
      existed = true;
      break;
    case FS_TRUNCATE_EXISTING:
      if (!(access & FS_WRITE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
      }
      fd = open(path, flags | O_TRUNC);
      existed = true;
      break;
    case FS_OPEN_ALWAYS:
    case FS_CREATE_ALWAYS: {
      // Tell "created" from "already existed" without a window between the two.
      const int existing = flags | (disposition == FS_CREATE_ALWAYS ? O_TRUNC : 0);
      for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        fd = open(path, existing);
        if (fd >= 0) {
          existed = true;
          break;
        }
        if (errno != ENOENT) break;
        fd = open(path, flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
          created = true;
          break;
        }
        if (errno != EEXIST) break;
      }
      break;
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return -1;
  }
  if (fd < 0) {
    SetLastError(OpenError(errno, path));
    return -1;
  }
  if ((created && (attributes & FS_ATTR_ARCHIVE)) ||
      (existed && (disposition == FS_CREATE_ALWAYS || disposition == FS_TRUNCATE_EXISTING))) {
    MarkArchive(fd);
  }
  SetLastError(existed && (disposition == FS_OPEN_ALWAYS || disposition == FS_CREATE_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return fd;
}

int FsOpenBeneath(const char* folder, const char* relative) {
  if (folder == nullptr || relative == nullptr || *folder == '\0' || *relative == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    SetLastError(OpenError(errno, folder));
    return -1;
  }
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  const int fd = static_cast<int>(syscall(SYS_openat2, dir, relative, &how, sizeof how));
  const int err = errno;
  close(dir);
  if (fd < 0) {
    // EXDEV: the path would leave the folder; ELOOP: a link on the way.
    SetLastError(err == EXDEV || err == ELOOP ? ERROR_ACCESS_DENIED
                 : err == ENOENT || err == ENOTDIR ? ERROR_FILE_NOT_FOUND
                                                   : ErrorFromErrno(err));
    return -1;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

BOOL FsRead(int fd, void* buf, DWORD len, DWORD* got) {
  if (got) *got = 0;
  char* p = static_cast<char*>(buf);
  DWORD done = 0;
  while (done < len) {
    ssize_t n = read(fd, p + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (got) *got = done;
      return FailErrno();
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (got) *got = done;
  return TRUE;
}

BOOL FsWrite(int fd, const void* buf, DWORD len, DWORD* written) {
  size_t done = 0;
  const bool ok = WriteAll(fd, buf, len, &done);
  const int err = errno;
  if (written) *written = static_cast<DWORD>(done);
  if (done > 0) MarkArchive(fd);
  if (!ok) {
    SetLastError(ErrorFromErrno(err));
    return FALSE;
  }
  return TRUE;
}

LONGLONG FsSeek(int fd, LONGLONG offset, int origin) {
  int whence;
  switch (origin) {
    case FS_BEGIN: whence = SEEK_SET; break;
    case FS_CURRENT: whence = SEEK_CUR; break;
    case FS_END: whence = SEEK_END; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return -1;
  }
  const off_t pos = lseek(fd, static_cast<off_t>(offset), whence);
  if (pos < 0) {
    FailErrno();
    return -1;
  }
  return pos;
}

BOOL FsSetEnd(int fd) {
  const off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0 || ftruncate(fd, pos) != 0) return FailErrno();
  MarkArchive(fd);
  return TRUE;
}

LONGLONG FsSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    FailErrno();
    return -1;
  }
  return st.st_size;
}

BOOL FsClose(int fd) {
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  // Linux closes the descriptor even when close reports EINTR: do not retry.
  if (close(fd) != 0 && errno != EINTR) return FailErrno();
  return TRUE;
}

BOOL FsFlush(int fd) { return fsync(fd) == 0 ? TRUE : FailErrno(); }

int FsProbe(const char* path) {
  if (!path) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EPERM ? 5 : 0;
  struct stat st;
  const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  close(fd);
  return folder ? 5 : 1;  // a folder cannot be opened as a file: "access denied"
}

BOOL FsDelete(const char* path) {
  if (unlink(path) == 0) return TRUE;
  return Fail(errno == EISDIR ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno));
}

BOOL FsRename(const char* from, const char* to, BOOL replace) {
  if (replace) return rename(from, to) == 0 ? TRUE : FailErrno();
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return TRUE;
  if (errno != EINVAL && errno != ENOSYS) return FailErrno();
  // A file system without no-replace renames: a hard link is just as exclusive.
  if (link(from, to) != 0) return FailErrno();
  if (unlink(from) != 0) {
    const int err = errno;
    unlink(to);
    SetLastError(ErrorFromErrno(err));
    return FALSE;
  }
  return TRUE;
}

BOOL FsExchange(const char* a, const char* b) {
  if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0) return TRUE;
  if (errno == EINVAL || errno == ENOSYS) return Fail(ERROR_NOT_SUPPORTED);
  return FailErrno();
}

BOOL FsCopy(const char* from, const char* to, BOOL failIfExists) {
  int src = open(from, O_RDONLY | O_CLOEXEC);
  if (src < 0) return Fail(OpenError(errno, from));
  struct stat st;
  if (fstat(src, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(src);
    return Fail(ERROR_ACCESS_DENIED);
  }
  struct stat target;
  if (stat(to, &target) == 0) {
    if (failIfExists) {
      close(src);
      return Fail(ERROR_FILE_EXISTS);
    }
    if (target.st_dev == st.st_dev && target.st_ino == st.st_ino) {
      close(src);  // copying a file onto itself would empty it
      return Fail(ERROR_SHARING_VIOLATION);
    }
  }
  // Copy into a temporary beside the target, then put it in place in one step.
  const std::string temp = TempNameFor(to);
  int dst = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (dst < 0) {
    const int err = errno;
    close(src);
    SetLastError(ErrorFromErrno(err));
    return FALSE;
  }
  char buf[65536];
  bool ok = true;
  int err = 0;
  for (;;) {
    ssize_t n = read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) ok = false, err = errno;
      break;
    }
    size_t done;
    if (!WriteAll(dst, buf, static_cast<size_t>(n), &done)) {
      ok = false, err = errno;
      break;
    }
  }
  if (ok) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(dst, times);  // the copy keeps the source's last-write time
    MarkArchive(dst);
  }
  close(src);
  if (close(dst) != 0 && ok) ok = false, err = errno;
  if (ok) {
    if (failIfExists) {
      if (link(temp.c_str(), to) != 0) ok = false, err = errno;
    } else if (rename(temp.c_str(), to) != 0) {
      ok = false, err = errno;
    }
  }
  unlink(temp.c_str());
  if (!ok) {
    SetLastError(err == EEXIST ? ERROR_FILE_EXISTS : ErrorFromErrno(err));
    return FALSE;
  }
  return TRUE;
}

BOOL FsGetLastWriteTime(const char* path, FILETIME* utc) {
  struct stat st;
  if (stat(path, &st) != 0) return FailErrno();
  *utc = FromTimespec(st.st_mtim);
  return TRUE;
}

BOOL FsGetFileSize(const char* path, ULONGLONG* size) {
  struct stat st;
  if (stat(path, &st) != 0) return FailErrno();
  *size = static_cast<ULONGLONG>(st.st_size);
  return TRUE;
}

BOOL FsSetLastWriteTime(const char* path, const FILETIME* utc) {
  const ULONGLONG v = FileTimeToU64(*utc);
  if (v < FILETIME_UNIX_EPOCH) return Fail(ERROR_INVALID_PARAMETER);
  const ULONGLONG since = v - FILETIME_UNIX_EPOCH;
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(since / 10000000ULL);
  times[1].tv_nsec = static_cast<long>(since % 10000000ULL) * 100;
  return utimensat(AT_FDCWD, path, times, 0) == 0 ? TRUE : FailErrno();
}

BOOL FsCreateFolder(const char* path) {
  if (mkdir(path, 0777) == 0) return TRUE;
  return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
}

BOOL FsCreateFolders(const char* path) {
  if (!path || !*path) return Fail(ERROR_PATH_NOT_FOUND);
  const std::string full = path;
  for (size_t at = 1; at <= full.size(); ++at) {
    if (at != full.size() && full[at] != '/') continue;
    if (full[at - 1] == '/') continue;  // doubled or trailing slash
    const std::string prefix = full.substr(0, at);
    if (mkdir(prefix.c_str(), 0777) == 0) continue;
    if (errno != EEXIST) return FailErrno();
    if (!FsIsFolder(prefix.c_str())) return Fail(ERROR_ALREADY_EXISTS);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL FsIsFolder(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

BOOL FsExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

BOOL FsRemoveFolder(const char* path) { return rmdir(path) == 0 ? TRUE : FailErrno(); }

BOOL FsGetArchive(const char* path, BOOL* set) {
  char value[4];
  const ssize_t n = getxattr(path, kArchiveName, value, sizeof value);
  if (n >= 0) {
    *set = n == 1 && value[0] == '1';
    return TRUE;
  }
  if (errno == ENODATA || errno == ERANGE || NoXattrSupport(errno)) {
    *set = FALSE;
    return TRUE;
  }
  return FailErrno();
}

BOOL FsSetArchive(const char* path, BOOL set) {
  if (set) {
    if (setxattr(path, kArchiveName, "1", 1, 0) == 0) return TRUE;
    return FailErrno();
  }
  if (removexattr(path, kArchiveName) == 0 || errno == ENODATA || NoXattrSupport(errno))
    return TRUE;
  return FailErrno();
}

BOOL FsListFolder(const char* folder, std::vector<FsEntry>* out) {
  out->clear();
  DIR* dir = opendir(folder);
  if (!dir) return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
  const int dfd = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;  // gone since readdir saw it
    FsEntry entry{};
    CopyText(entry.name, e->d_name);
    entry.link = S_ISLNK(st.st_mode);
    entry.folder = S_ISDIR(st.st_mode);
    entry.lastWrite = FromTimespec(st.st_mtim);
    entry.size = entry.folder ? 0 : static_cast<ULONGLONG>(st.st_size);
    const std::string full = FsJoin(folder, e->d_name);
    if (entry.link || !FsGetArchive(full.c_str(), &entry.archive)) entry.archive = FALSE;
    out->push_back(entry);
  }
  closedir(dir);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {

// Whether the descriptor and the name in dir are the same folder (not replaced meanwhile).
bool SameFolder(int fd, int dir, const char* name) {
  struct stat held, now;
  return fstat(fd, &held) == 0 && fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(now.st_mode) && held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// Deeper than this a pruning walk does not go (a tree of the caller's making is far shallower).
constexpr int kPruneDepth = 8;

// Prunes the folder open at fd (the descriptor is the walk's: closed here).
void PruneBelow(int fd, bool (*doomed)(const char*), int depth) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::string> folders;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode))
      folders.push_back(e->d_name);
    else if (S_ISREG(st.st_mode) && doomed(e->d_name))
      unlinkat(fd, e->d_name, 0);
  }
  if (depth < kPruneDepth) {
    for (const std::string& name : folders) {
      const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      PruneBelow(sub, doomed, depth + 1);
      unlinkat(fd, name.c_str(), AT_REMOVEDIR);  // only when it became empty
    }
  }
  closedir(dir);
}

}  // namespace

int FsHoldFolder(const char* path) {
  if (mkdir(path, 0777) != 0) {
    FailErrno();
    return -1;
  }
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    FailErrno();
    return -1;
  }
  // Another process's prune may have taken the new, empty folder for an abandoned one and
  // removed it before the lock was had: then it is not held.
  const char* slash = strrchr(path, '/');
  const std::string parent = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
  const int dir = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DWORD error = ERROR_SUCCESS;
  if (dir < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
    error = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ErrorFromErrno(errno);
  else if (!SameFolder(fd, dir, slash == nullptr ? path : slash + 1))
    error = ERROR_SHARING_VIOLATION;
  if (dir >= 0) close(dir);
  if (error != ERROR_SUCCESS) {
    close(fd);
    SetLastError(error);
    return -1;
  }
  return fd;
}

void FsReleaseFolder(int held, const char* path) {
  if (held < 0) return;
  if (path != nullptr) rmdir(path);  // while still held, so no prune meets it half gone
  close(held);
}

BOOL FsRemoveUnheldFolder(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FailErrno();
  BOOL removed = FALSE;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    SetLastError(ERROR_SHARING_VIOLATION);
  else
    removed = rmdir(path) == 0 ? TRUE : FailErrno();
  close(fd);
  return removed;
}

FsPruned FsPruneUnheld(const char* folder, const char* name, bool (*doomed)(const char* file)) {
  const int parent = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return FsPruned::kNotAFolder;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    close(parent);
    return FsPruned::kNotAFolder;
  }
  // Not knowing is "held": a file system without flock must not lose a live process's files.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    close(parent);
    return FsPruned::kHeld;
  }
  const int walk = dup(fd);
  if (walk >= 0) PruneBelow(walk, doomed, 1);
  if (SameFolder(fd, parent, name)) unlinkat(parent, name, AT_REMOVEDIR);
  close(fd);
  close(parent);
  return FsPruned::kPruned;
}

std::string FsJoin(const std::string& folder, const std::string& name) {
  size_t end = folder.size();
  while (end > 0 && folder[end - 1] == '/') --end;
  size_t start = 0;
  while (start < name.size() && name[start] == '/') ++start;
  if (end == 0 && folder.empty()) return name.substr(start);
  return folder.substr(0, end) + "/" + name.substr(start);
}

BOOL FsReadFile(const char* path, std::string* out) {
  out->clear();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OpenError(errno, path));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      SetLastError(ErrorFromErrno(err));
      return FALSE;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return TRUE;
}

int FsLockForUpdate(const char* path, unsigned mode) {
  // The file is replaced by rename after each update, so a lock taken on an inode that
  // has since been replaced guards nothing: check and take it again on the new one.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) {
      SetLastError(OpenError(errno, path));
      return -1;
    }
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int err = errno;
        close(fd);
        SetLastError(ErrorFromErrno(err));
        return -1;
      }
    }
    struct stat held, current;
    if (fstat(fd, &held) == 0 && stat(path, &current) == 0 && held.st_dev == current.st_dev &&
        held.st_ino == current.st_ino) {
      return fd;
    }
    close(fd);
  }
  SetLastError(ERROR_SHARING_VIOLATION);
  return -1;
}

BOOL FsReplaceFile(const char* path, const void* data, size_t size) {
  const std::string temp = TempNameFor(path);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
  int old = open(path, O_RDONLY | O_CLOEXEC);
  if (old >= 0) {
    CopyIdentity(old, fd);
    close(old);
  }
  size_t done;
  bool ok = WriteAll(fd, data, size, &done) && fsync(fd) == 0;
  int err = errno;
  if (ok) MarkArchive(fd);
  if (close(fd) != 0 && ok) ok = false, err = errno;
  if (ok && rename(temp.c_str(), path) != 0) ok = false, err = errno;
  if (!ok) {
    unlink(temp.c_str());
    SetLastError(ErrorFromErrno(err));
    return FALSE;
  }
  return TRUE;
}
