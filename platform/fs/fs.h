// Files and folders with the Windows file-call semantics that callers rely on:
// create dispositions, "already exists" after open-always, atomic rename, the
// archive attribute. File descriptors are plain ints, -1 invalid.
#pragma once

#include <string>
#include <vector>

#include "platform/base/wintypes.h"
#include "platform/time/systime.h"

using LONGLONG = int64_t;

// Access.
constexpr DWORD FS_READ = 1;
constexpr DWORD FS_WRITE = 2;
// Sharing: advisory only; several readers and writers are always let in.
constexpr DWORD FS_SHARE_READ = 1;
constexpr DWORD FS_SHARE_WRITE = 2;
constexpr DWORD FS_SHARE_DELETE = 4;
// Dispositions.
constexpr DWORD FS_CREATE_NEW = 1;        // fail (80) when the file exists
constexpr DWORD FS_CREATE_ALWAYS = 2;     // create or truncate; 183 when it existed
constexpr DWORD FS_OPEN_EXISTING = 3;     // fail (2) when missing
constexpr DWORD FS_OPEN_ALWAYS = 4;       // open or create; 183 when it existed
constexpr DWORD FS_TRUNCATE_EXISTING = 5; // fail (2) when missing, else truncate
// Attributes.
constexpr DWORD FS_ATTR_NORMAL = 0;
constexpr DWORD FS_ATTR_ARCHIVE = 0x20;
// Seek origins.
constexpr int FS_BEGIN = 0;
constexpr int FS_CURRENT = 1;
constexpr int FS_END = 2;

constexpr unsigned FS_DEFAULT_MODE = 0666;  // before the umask

// Opens or creates a file (close-on-exec). Success sets the last error to 0, or to 183
// when FS_OPEN_ALWAYS / FS_CREATE_ALWAYS found the file existing. Returns -1 on failure.
int FsOpen(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD attributes);
int FsOpen(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD attributes,
           unsigned mode);

// Opens the regular file at relative beneath folder for reading, never leaving folder: an
// absolute path, a ".." step or a symbolic link anywhere on the way fails (5), as does a name
// that is not a regular file. Missing (the file or a folder on the way): 2.
int FsOpenBeneath(const char* folder, const char* relative);

BOOL FsRead(int fd, void* buf, DWORD len, DWORD* got);
// Writes everything or fails; sets the archive attribute again when it was cleared.
BOOL FsWrite(int fd, const void* buf, DWORD len, DWORD* written);
LONGLONG FsSeek(int fd, LONGLONG offset, int origin);
BOOL FsSetEnd(int fd);  // cuts the file at the current position
LONGLONG FsSize(int fd);
BOOL FsClose(int fd);
BOOL FsFlush(int fd);

// 1 the file can be opened for reading, 5 access denied (also for a folder), 0 anything else.
int FsProbe(const char* path);

BOOL FsDelete(const char* path);
// Atomic; with replace FALSE fails with 183 when the target exists.
BOOL FsRename(const char* from, const char* to, BOOL replace);
// Swaps two paths (files or folders) in one step: each then names what the other named. Both
// must exist (2 otherwise); a file system that cannot swap fails with 50.
BOOL FsExchange(const char* a, const char* b);
// With failIfExists fails with 80 when the target exists.
BOOL FsCopy(const char* from, const char* to, BOOL failIfExists);

BOOL FsGetLastWriteTime(const char* path, FILETIME* utc);
// The size of what path names (links followed); opens nothing, so a FIFO cannot hold it.
BOOL FsGetFileSize(const char* path, ULONGLONG* size);
BOOL FsSetLastWriteTime(const char* path, const FILETIME* utc);

BOOL FsCreateFolder(const char* path);   // one level; 183 when present
BOOL FsCreateFolders(const char* path);  // every missing level; success when present
BOOL FsIsFolder(const char* path);
BOOL FsExists(const char* path);
BOOL FsRemoveFolder(const char* path);   // empty folder only

// The archive attribute, kept in the extended attribute "user.archive" (value "1").
// Where user xattrs are not supported it reads as not set.
BOOL FsGetArchive(const char* path, BOOL* set);
BOOL FsSetArchive(const char* path, BOOL set);

struct FsEntry {
  char name[260];
  BOOL folder;
  BOOL archive;
  FILETIME lastWrite;  // UTC
  ULONGLONG size;
  BOOL link;  // a symbolic link: never followed, so never a folder and never archive-marked
};
// Every entry of a folder except "." and "..", in no particular order. Symbolic links are
// listed as themselves, so a walk over the listing never leaves the folder through one.
BOOL FsListFolder(const char* folder, std::vector<FsEntry>* out);

// A folder that this process holds while it runs, so that FsPruneUnheld in another process
// leaves what is below it alone: the hold ends with FsReleaseFolder or with the process, however
// it ends (a kill included). The folder must be new (183 when something is at path); returns the
// descriptor that holds it, or -1 with the last error.
int FsHoldFolder(const char* path);
// Ends the hold; the folder is removed when it is empty.
void FsReleaseFolder(int held, const char* path);

// Removes the empty folder at path unless a live process holds it (FsHoldFolder): FALSE with 32
// then, 145 when it is not empty.
BOOL FsRemoveUnheldFolder(const char* path);

enum class FsPruned {
  kPruned,      // no process held it: pruned (and removed when it became empty)
  kHeld,        // a live process holds it (or whether one does cannot be told): untouched
  kNotAFolder,  // not a folder (a symbolic link, a file), or gone
};
// The folder name directly in folder, when no live process holds it (FsHoldFolder): every
// regular file below it for which doomed(file name) answers true is deleted, and every folder
// below it that is then empty is removed, name itself included. Nothing is reached through a
// symbolic link: each level is opened from the one above without following links, and a link is
// never deleted or descended into. While it prunes, the caller holds name itself.
FsPruned FsPruneUnheld(const char* folder, const char* name, bool (*doomed)(const char* file));

// folder + "/" + name, with exactly one "/" between.
std::string FsJoin(const std::string& folder, const std::string& name);

// Whole-file helpers for files that several processes update (registry, profiles).
// Reads a whole file; FALSE with 2 when it is missing.
BOOL FsReadFile(const char* path, std::string* out);
// Opens the file now at path (creating it empty with mode when missing) and takes an exclusive
// lock on it; the lock guards read-modify-write cycles that end in FsReplaceFile.
// Read the current content through the returned fd; FsClose releases the lock.
int FsLockForUpdate(const char* path, unsigned mode = FS_DEFAULT_MODE);
// Replaces the file at path atomically (temporary file in the same folder, then rename):
// readers see the old content or the new, never a mix. The new file keeps the mode,
// owner and extended attributes (ACLs included) of the one it replaces, and is flushed
// to disk before the rename.
BOOL FsReplaceFile(const char* path, const void* data, size_t size);
