// The worker service: start-up, the supervision loop once a second, and the stop sequence.
#pragma once

#include "service/service_base.h"
#include "service/service_state.h"

constexpr int START_GRACE_SECONDS = 24;
constexpr DWORD LOOP_SLEEP_MS = 1000;
constexpr int STOP_WAIT_STEPS = 12;
constexpr DWORD STOP_LOOK_MS = 100;  // how often the loop's waits look for a stop request

extern const char SERVICE_NAME[];          // "QvxSrv"
extern const char SERVICE_DISPLAY_NAME[];  // "Orlenz Vendrel"
extern const char SERVICE_DESCRIPTION[];

class WorkerService : public ServiceBase {
 public:
  WorkerService();
  ~WorkerService() override;

  void Run(DWORD argc, char** argv) override;
  void OnStop() override;
  void OnPause() override;
  void OnContinue() override;
  // SIGHUP: the logs are opened again by name (log rotation), by the service's loop.
  void OnInterrogate() override;

  ServiceState* Shared() { return shared_; }

 private:
  // Start-up up to running; false when the service stops with the reason.
  bool StartUp(char (&reason)[CHANNEL_REASON_WIDTH]);
  void Pass();
  void StopSequence();
  void ReopenLogs();

  std::atomic<bool> reopenLogs_{false};

  // Made by Run and kept for the process's life: the rating threads use it until the end.
  ServiceState* shared_ = nullptr;
};
