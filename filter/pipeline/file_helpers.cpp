#include "filter/pipeline/file_helpers.h"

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
