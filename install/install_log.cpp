#include "install/install_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/base/root.h"
#include "platform/time/systime.h"

namespace {

std::once_flag g_pathOnce;
std::string g_path;

// "0" before a value below 10, else nothing: the log's own way of padding.
const char* Pad(int value) { return value < 10 ? "0" : ""; }

}  // namespace

const char* InstallLogPath() {
  // The machine's temporary folder lives under the root like everything machine-wide.
  std::call_once(g_pathOnce, [] { g_path = RootPath("/tmp") + "/qarv6_install_helper.log"; });
  return g_path.c_str();
}

void InstallLog(const char* message) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char line[10000];
  const int n = snprintf(line, sizeof line, "%s%d/%s%d/%d %s%d:%s%d:%s%d %.9900s\r\n",
                         Pad(t.wMonth), t.wMonth, Pad(t.wDay), t.wDay, t.wYear, Pad(t.wHour),
                         t.wHour, Pad(t.wMinute), t.wMinute, Pad(t.wSecond), t.wSecond,
                         message ? message : "");
  if (n <= 0) return;
  // The temporary folder is shared by every user: never follow a link planted there, and
  // write only into a plain file of our own.
  const int fd = open(InstallLogPath(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
    const size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    ssize_t w = write(fd, line, len);
    (void)w;
  }
  close(fd);
}

void InstallLogF(const char* format, ...) {
  char text[9901];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  InstallLog(text);
}
