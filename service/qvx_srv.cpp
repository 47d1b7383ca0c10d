// QvxSrv [-install [account password] | -uninstall | -debug | -help]: the worker service.
#include "service/worker_service.h"

int main(int argc, char** argv) {
  // One service object for the process's life; the control handler reaches it.
  static WorkerService* service = new WorkerService();
  return service->Main(argc, argv);
}
