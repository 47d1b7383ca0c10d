#include "platform/base/proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

const char* ProcStatFields(int pid, int tid, char (&buf)[1024]) {
  char path[64];
  if (tid)
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, tid);
  else
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return nullptr;
  buf[n] = '\0';
  char* close = strrchr(buf, ')');
  if (!close || close[1] != ' ') return nullptr;
  return close + 2;
}
