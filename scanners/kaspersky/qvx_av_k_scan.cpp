// QvxAvKScan Av1|Av2: the Kaspersky scanner worker of one engine instance.
#include <string>

#include "platform/base/text.h"
#include "platform/process/process.h"
#include "scanners/kaspersky/kav_worker.h"

int main(int argc, char** argv) {
  // The product folder is the one that holds this executable. One too long for the field is
  // left empty rather than cut, since a cut path names another folder.
  char folder[260] = "";
  const std::string own = OwnExecutableFolder();
  if (own.size() < sizeof folder) CopyText(folder, own.c_str());
  // Lives as long as the process: the collector may still use it while the process ends.
  static KavWorker* worker = new KavWorker();
  int rc = KavWorkerStart(worker, argc > 1 ? argv[1] : "", folder);
  if (rc != 0) return rc;
  KavCommandLoop(worker);
  return KavWorkerShutdown(worker);
}
