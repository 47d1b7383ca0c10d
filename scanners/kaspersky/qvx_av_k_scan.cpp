// QvxAvKScan Av1|Av2: the Kaspersky scanner worker of one engine instance.
#include <unistd.h>

#include <cstring>

#include "platform/base/text.h"
#include "scanners/kaspersky/kav_worker.h"

// The folder that holds this executable, without a trailing "/".
static void OwnFolder(char (&out)[260]) {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) n = 0;
  path[n] = '\0';
  if (char* slash = strrchr(path, '/')) *slash = '\0';
  CopyText(out, path);
}

int main(int argc, char** argv) {
  char folder[260];
  OwnFolder(folder);
  // Lives as long as the process: the collector may still use it while the process ends.
  static KavWorker* worker = new KavWorker();
  int rc = KavWorkerStart(worker, argc > 1 ? argv[1] : "", folder);
  if (rc != 0) return rc;
  KavCommandLoop(worker);
  return KavWorkerShutdown(worker);
}
