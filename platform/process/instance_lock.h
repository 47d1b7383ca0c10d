// One running copy of a program per installation root: the program takes an exclusive lock on
// "$VENDREL_ROOT/var/lib/vendrel/<role>.lock" before it touches anything and holds it for its
// life. The kernel lets go of it when the process ends, however it ends (a crash, SIGKILL), so
// a lock is never left stale; the file keeps the pid of the copy that holds it, for the message
// a second copy gives. run.sh takes its own ("gateway") with flock(1) on the same kind of file.
#pragma once

#include <string>

#include "platform/base/wintypes.h"

enum class InstanceLockResult {
  kTaken,   // this process holds the lock now
  kHeld,    // another copy runs on this root
  kFailed,  // the lock file could not be made or locked
};
const char* InstanceLockResultText(InstanceLockResult result);

struct InstanceLock {
  int fd = -1;        // the lock file, open while the lock is held (close-on-exec)
  DWORD holder = 0;   // kHeld: the running copy's pid (0 when it had not written it yet)
  std::string path;   // the lock file
  std::string reason; // kFailed: why, as the system says it
};

// "$VENDREL_ROOT/var/lib/vendrel/<role>.lock".
std::string InstanceLockPath(const char* role);
// Makes the folder when missing (mode 0750) and takes the lock without waiting.
InstanceLockResult TakeInstanceLock(const char* role, InstanceLock* lock);
// What a copy that did not get the lock says: "<role>: already running (pid N)", or why the
// lock could not be taken.
std::string InstanceLockRefusal(const char* role, InstanceLockResult result,
                                const InstanceLock& lock);
// Lets go of a lock taken (for a copy that hands over before it ends, and for tests).
void ReleaseInstanceLock(InstanceLock* lock);
