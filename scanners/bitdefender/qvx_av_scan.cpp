// QvxAvScan Av1|Av2: the BitDefender scanner worker of one engine instance.
#include <string>

#include "common/csv_log.h"
#include "platform/base/text.h"
#include "platform/process/process.h"
#include "scanners/bitdefender/bd_worker.h"

// SIGHUP (log rotation): the worker's log is opened again by its name.
static void ReopenLog(void* worker) {
  CsvLogReopen(&static_cast<BdWorker*>(worker)->log);
}

int main(int argc, char** argv) {
  // The product folder is the one that holds this executable. One too long for the field is
  // left empty rather than cut, since a cut path names another folder.
  char folder[260] = "";
  const std::string own = OwnExecutableFolder();
  if (own.size() < sizeof folder) CopyText(folder, own.c_str());
  // Lives as long as the process: slot threads and the engine's callback reach it.
  static BdWorker* worker = new BdWorker();
  // Before the worker starts its threads, which inherit the blocked signal.
  WatchLogReopenRequests(ReopenLog, worker);
  int rc = BdWorkerStart(worker, argc > 1 ? argv[1] : "", folder);
  if (rc != 0) return rc;
  BdMainLoop(worker);
  return BdWorkerShutdown(worker);
}
