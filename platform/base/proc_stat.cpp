#include "platform/base/proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

uint64_t ProcStartTime(int pid, int tid) {
  char buf[1024];
  const char* p = ProcStatFields(pid, tid, buf);
  if (!p) return 0;
  // The state, then fields 4.. ; start time is field 22.
  char state = p[0];
  if (state == 'Z' || state == 'X' || state == 'x') return 0;
  for (int field = 3; field < 22 && p; ++field) {
    p = strchr(p, ' ');
    if (p) ++p;
  }
  if (!p) return 0;
  unsigned long long start = strtoull(p, nullptr, 10);
  return start ? start : 1;
}
