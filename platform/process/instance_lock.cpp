#include "platform/process/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/root.h"
#include "platform/process/process.h"

namespace {

constexpr char kLockFolder[] = "/var/lib/vendrel";
// A copy that has just taken the lock writes its pid right after: so long is it waited for.
constexpr int kHolderLooks = 20;
constexpr useconds_t kHolderLookUs = 50000;

bool MakeFolders(const std::string& folder, std::string* reason) {
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    const std::string part = folder.substr(0, at);
    if (mkdir(part.c_str(), 0750) == 0 || errno == EEXIST) continue;
    *reason = part + ": " + strerror(errno);
    return false;
  }
  return true;
}

DWORD ReadHolder(int fd) {
  char text[24] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const unsigned long pid = strtoul(text, &end, 10);
  return end != text && (*end == '\n' || *end == '\0') ? static_cast<DWORD>(pid) : 0;
}

bool WriteHolder(int fd) {
  char text[24];
  const int length = snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(GetCurrentProcessId()));
  return ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(length), 0) == length;
}

}  // namespace

const char* InstanceLockResultText(InstanceLockResult result) {
  switch (result) {
    case InstanceLockResult::kTaken: return "taken";
    case InstanceLockResult::kHeld: return "already running";
    case InstanceLockResult::kFailed: return "lock failed";
  }
  return "?";
}

std::string InstanceLockPath(const char* role) {
  return RootPath(kLockFolder) + "/" + role + ".lock";
}

InstanceLockResult TakeInstanceLock(const char* role, InstanceLock* lock) {
  lock->fd = -1;
  lock->holder = 0;
  lock->reason.clear();
  lock->path = InstanceLockPath(role);
  if (!MakeFolders(RootPath(kLockFolder), &lock->reason)) return InstanceLockResult::kFailed;
  const int fd = open(lock->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    lock->reason = lock->path + ": " + strerror(errno);
    return InstanceLockResult::kFailed;
  }
  int rc;
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0 && errno == EWOULDBLOCK) {
    for (int look = 0; look < kHolderLooks && (lock->holder = ReadHolder(fd)) == 0; ++look)
      usleep(kHolderLookUs);
    close(fd);
    return InstanceLockResult::kHeld;
  }
  if (rc != 0 || !WriteHolder(fd)) {
    lock->reason = lock->path + ": " + strerror(errno);
    close(fd);
    return InstanceLockResult::kFailed;
  }
  lock->fd = fd;
  return InstanceLockResult::kTaken;
}

std::string InstanceLockRefusal(const char* role, InstanceLockResult result,
                                const InstanceLock& lock) {
  if (result == InstanceLockResult::kHeld)
    return std::string(role) + ": already running (pid " + std::to_string(lock.holder) + ")";
  if (result == InstanceLockResult::kFailed)
    return std::string(role) + ": cannot take the lock of its installation: " + lock.reason;
  return "";
}

void ReleaseInstanceLock(InstanceLock* lock) {
  if (lock->fd >= 0) close(lock->fd);
  lock->fd = -1;
}
