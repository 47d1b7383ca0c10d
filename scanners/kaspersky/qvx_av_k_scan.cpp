// QvxAvKScan Av1|Av2: the Kaspersky scanner worker of one engine instance.
#include <string>

#include "common/csv_log.h"
#include "platform/base/text.h"
#include "platform/process/process.h"
#include "scanners/kaspersky/kav_worker.h"

// SIGHUP (log rotation): the worker's log is opened again by its name.
static void ReopenLog(void* worker) {
  CsvLogReopen(&static_cast<KavWorker*>(worker)->log);
}

int main(int argc, char** argv) {
  // The product folder is the one that holds this executable. One too long for the field is
  // left empty rather than cut, since a cut path names another folder.
  char folder[260] = "";
  const std::string own = OwnExecutableFolder();
  if (own.size() < sizeof folder) CopyText(folder, own.c_str());
  // Lives as long as the process: the collector may still use it while the process ends.
  static KavWorker* worker = new KavWorker();
  // Before the worker starts its threads, which inherit the blocked signal.
  WatchLogReopenRequests(ReopenLog, worker);
  int rc = KavWorkerStart(worker, argc > 1 ? argv[1] : "", folder);
  if (rc != 0) return rc;
  KavCommandLoop(worker);
  return KavWorkerShutdown(worker);
}
