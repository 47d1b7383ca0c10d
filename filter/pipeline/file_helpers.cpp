#include "filter/pipeline/file_helpers.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fs/fs.h"

int ProbeFile(const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  int fd = FsOpen(path, FS_READ | FS_WRITE, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_EXISTING,
                  FS_ATTR_NORMAL);
  if (fd >= 0) {
    FsClose(fd);
    return 1;
  }
  return GetLastError() == ERROR_ACCESS_DENIED ? 5 : 0;
}

BOOL AppendToFile(const char* path, const void* bytes, DWORD length) {
  if (path == nullptr || *path == '\0') return FALSE;
  const DWORD access = FS_READ | FS_WRITE;
  const DWORD share = FS_SHARE_READ | FS_SHARE_WRITE;
  // A write marks the file for archiving anyway; marking it at its creation too costs a second
  // attribute write per saved download. An empty append still marks a file it creates.
  const DWORD attributes = length > 0 ? FS_ATTR_NORMAL : FS_ATTR_ARCHIVE;
  int fd = FsOpen(path, access, share, FS_OPEN_ALWAYS, attributes);
  if (fd < 0) {
    std::string folder(path);
    size_t cut = folder.find_last_of('/');
    if (cut == std::string::npos || cut == 0) return FALSE;
    folder.resize(cut);
    FsCreateFolders(folder.c_str());
    fd = FsOpen(path, access, share, FS_OPEN_ALWAYS, attributes);
    if (fd < 0) return FALSE;
  }
  BOOL ok = FsSeek(fd, 0, FS_END) >= 0;
  DWORD written = 0;
  if (ok && length > 0) ok = FsWrite(fd, bytes, length, &written) && written == length;
  FsClose(fd);
  return ok;
}

namespace {

constexpr size_t kSparePathWidth = 1024;

// "<folder of path>/spare"; false when path has no folder or the name would not fit.
bool SparePath(const char* path, char* spare, size_t size) {
  const char* cut = strrchr(path, '/');
  if (cut == nullptr || cut == path) return false;
  const int n = snprintf(spare, size, "%.*s/%s", static_cast<int>(cut - path), path, kSpareFileName);
  return n > 0 && static_cast<size_t>(n) < size;
}

}  // namespace

void TakeOverSpareFile(const char* path) {
  char spare[kSparePathWidth];
  if (path == nullptr || !SparePath(path, spare, sizeof spare)) return;
  FsRename(spare, path, FALSE);  // never over a file that is there: its bytes stay
}

void RecycleSavedFile(const char* path) {
  if (path == nullptr || *path == '\0') return;
  char spare[kSparePathWidth];
  if (SparePath(path, spare, sizeof spare)) {
    const int fd = FsOpen(path, FS_WRITE, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_EXISTING,
                          FS_ATTR_NORMAL);
    if (fd < 0) {
      // Gone already (moved or never made); any other failure (no descriptor left, say) is no
      // reason to keep a finished body: it is deleted by name below.
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
      FsDelete(path);
      return;
    }
    const BOOL emptied = FsSetEnd(fd);
    FsClose(fd);
    if (emptied && FsRename(path, spare, TRUE)) return;
  }
  FsDelete(path);
}
