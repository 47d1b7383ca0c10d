// The service frame: the command line that installs, removes or runs the service, its
// registration, the status it reports and the dispatch of control requests. ServiceBase
// has the default handlers; WorkerService the service's own work.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/service/event_log.h"
#include "platform/service/service_control.h"

constexpr size_t ACCOUNT_WIDTH = 1024;  // account and password, up to 1,023 characters each

enum ServiceAction {
  ACTION_RUN_AS_SERVICE = 0,
  ACTION_INSTALL = 1,
  ACTION_UNINSTALL = 2,
  ACTION_RUN_IN_FOREGROUND = 3,
  ACTION_HELP = 4,
};

struct CommandLineState {
  int action;
  char account[ACCOUNT_WIDTH];
  char password[ACCOUNT_WIDTH];
};

// Only the first argument is an option, and only when it begins with "-" or "/"; the word
// compares without case. The password argument is wiped from argv once copied, so that it
// does not show in the process list.
void ParseCommandLine(int argc, char** argv, CommandLineState* out);

extern const char EVENT_LOG_APPLICATION_KEY[];  // "...\\EventLog\\Application\\"

class ServiceBase {
 public:
  ServiceBase(const char* name, const char* displayName, const char* description);
  virtual ~ServiceBase();
  ServiceBase(const ServiceBase&) = delete;
  ServiceBase& operator=(const ServiceBase&) = delete;

  virtual void Handler(DWORD code);
  virtual void Run(DWORD argc, char** argv);
  virtual void OnStop();
  virtual void OnPause();
  virtual void OnContinue();
  virtual void OnInterrogate();
  virtual void OnShutdown();
  virtual void OnUserControl(DWORD code);
  virtual bool RunAsService();
  virtual bool InstallService(const char* account, const char* password);
  virtual bool UninstallService();
  virtual void RunInForeground();
  virtual void ShowHelp();

  // Reads the command line, does the chosen action and returns the process's exit code.
  int Main(int argc, char** argv);

  // Status reports: the long form stores the state and reports it with the given codes;
  // the short form reports the stored state with zeros.
  void SetStatus(DWORD state, DWORD win32ExitCode, DWORD specificExitCode, DWORD checkPoint,
                 DWORD waitHint);
  void SetStatus();
  // One event through the source; the strings fill %1 and %2.
  void ReportEvent(WORD type, DWORD eventId, const char* first = nullptr,
                   const char* second = nullptr);

  const char* Name() const { return name_; }
  const char* DisplayName() const { return displayName_; }
  DWORD State();
  DWORD Interval() const { return interval_.load(); }
  bool StopRequested() const { return stop_.load() != 0; }
  bool Paused() const { return paused_.load() != 0; }

  // The one service object of the process, for the service main and the control handler.
  static ServiceBase* Instance();

 protected:
  // Registers the control handler that reaches Handler() of this object.
  void RegisterHandler();
  bool RegisterEventSourceKeys(const char* executable);

  char name_[64];
  char displayName_[64];
  char description_[128];
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  DWORD state_ = SERVICE_STOPPED;
  DWORD controlsAccepted_ = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
  std::atomic<int> stop_{0};
  std::atomic<int> paused_{0};
  std::atomic<DWORD> interval_{1000};
  HANDLE eventSource_ = nullptr;
  std::recursive_mutex lock_;
};
