/*
 * Base of a program that runs as a system service or at a terminal and can install and remove
 * itself. Main parses the command line and carries out one action; a run goes through the control
 * dispatcher or calls Run directly. The dispatcher's callbacks are plain functions, so the
 * constructor leaves the object in g_service, where ServiceMain and ControlHandler find it.
 * Handler maps each control code to an On... hook and then reports the state again, with state_
 * and its reports under one recursive lock. Installing and uninstalling mirror each other: the
 * service is registered under name_, its event source under displayName_.
 */
#include "service/service_base.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/lsa/lsa.h"
#include "platform/process/instance_lock.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/service/service_manager.h"
#include "service/service_messages.h"

// Ends in a backslash so that a source's own key is formed by appending displayName_, as
// UninstallService does.
const char EVENT_LOG_APPLICATION_KEY[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// The object the callbacks work on: the one constructed last, or null once that one is destroyed.
static ServiceBase* g_service = nullptr;

void ParseCommandLine(int argc, char** argv, CommandLineState* out) {
  memset(out, 0, sizeof *out);
  out->action = ACTION_RUN_AS_SERVICE;
  // Only the first argument selects the action, and only behind "-" or "/": "/debug" is compared
  // as "debug". A missing, unmarked or unknown word leaves the action at running as a service.
  if (argc < 2 || !argv[1] || (argv[1][0] != '-' && argv[1][0] != '/')) return;
  const char* word = argv[1] + 1;
  if (!strcasecmp(word, "install") || !strcasecmp(word, "regserver")) {
    out->action = ACTION_INSTALL;
    if (argc > 2 && argv[2]) CopyText(out->account, argv[2]);
    if (argc > 3 && argv[3]) {
      CopyText(out->password, argv[3]);
      // The password is wiped from the argument memory, which process listings can show, once its
      // copy is taken. The length is computed before the first byte is zeroed.
      memset(argv[3], 0, strlen(argv[3]));
    }
  } else if (!strcasecmp(word, "uninstall") || !strcasecmp(word, "remove") ||
             !strcasecmp(word, "unregserver")) {
    out->action = ACTION_UNINSTALL;
  } else if (!strcasecmp(word, "debug")) {
    out->action = ACTION_RUN_IN_FOREGROUND;
  } else if (!strcasecmp(word, "help") || !strcmp(word, "?")) {
    out->action = ACTION_HELP;
  }
}

ServiceBase::ServiceBase(const char* name, const char* displayName, const char* description) {
  CopyText(name_, name);
  CopyText(displayName_, displayName);
  CopyText(description_, description);
  g_service = this;
  SetEventMessageTable(SERVICE_MESSAGES, SERVICE_MESSAGE_COUNT);
  eventSource_ = RegisterEventSource(nullptr, displayName_);
}

ServiceBase::~ServiceBase() {
  // If another object was constructed later, the pointer is that object's and stays.
  if (g_service == this) g_service = nullptr;
  if (eventSource_) DeregisterEventSource(eventSource_);
  eventSource_ = nullptr;
}

ServiceBase* ServiceBase::Instance() { return g_service; }

// Carries no object of its own; a control that arrives when no instance exists is dropped.
static void ControlHandler(DWORD code) {
  if (ServiceBase* service = ServiceBase::Instance()) service->Handler(code);
}

static void ServiceMain(DWORD argc, char** argv) {
  if (ServiceBase* service = ServiceBase::Instance()) service->Run(argc, argv);
}

// SetStatus reports through the handle stored here, so a Run override has to register before its
// first report.
void ServiceBase::RegisterHandler() { statusHandle_ = RegisterServiceCtrlHandler(name_, ControlHandler); }

DWORD ServiceBase::State() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return state_;
}

void ServiceBase::SetStatus(DWORD state, DWORD win32ExitCode, DWORD specificExitCode,
                            DWORD checkPoint, DWORD waitHint) {
  // Storing the state and reporting it happen under one lock, so that reports from two threads go
  // out in the order in which state_ changed.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  state_ = state;
  SERVICE_STATUS status;
  status.dwServiceType = 0x10;  // own process
  status.dwCurrentState = state;
  // While the service is starting it accepts no controls; in every other state it accepts those in
  // controlsAccepted_.
  status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : controlsAccepted_;
  status.dwWin32ExitCode = win32ExitCode;
  status.dwServiceSpecificExitCode = specificExitCode;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  SetServiceStatus(statusHandle_, &status);
}

// Reports the current state again with zero exit codes, check point and wait hint. The lock is
// held across the call so that state_ cannot change between being read and being reported; the
// other overload locks again, which is why the mutex is recursive.
void ServiceBase::SetStatus() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  SetStatus(state_, 0, 0, 0, 0);
}

void ServiceBase::ReportEvent(WORD type, DWORD eventId, const char* first, const char* second) {
  const char* strings[2] = {first, second};
  // The count follows the last string given: a second string makes it 2, so first has to be given
  // along with it.
  WORD count = second ? 2 : (first ? 1 : 0);
  ::ReportEvent(eventSource_, type, 0, eventId, nullptr, count, 0, strings, nullptr);
}

void ServiceBase::Handler(DWORD code) {
  switch (code) {
    case SERVICE_CONTROL_STOP: OnStop(); break;
    case SERVICE_CONTROL_PAUSE: OnPause(); break;
    case SERVICE_CONTROL_CONTINUE: OnContinue(); break;
    case SERVICE_CONTROL_INTERROGATE: OnInterrogate(); break;
    case SERVICE_CONTROL_SHUTDOWN: OnShutdown(); break;
    default: OnUserControl(code); break;
  }
  // Follows every control, including interrogate, whose default hook does nothing: this report is
  // the reply.
  SetStatus();
}

void ServiceBase::Run(DWORD, char**) {}
// The default hooks only write an event. They leave state_ alone, so an override that really
// stops, pauses or continues the work has to set the new state itself.
void ServiceBase::OnStop() { ReportEvent(EVENTLOG_INFORMATION_TYPE, MSG_STOPPED, displayName_); }
void ServiceBase::OnPause() { ReportEvent(EVENTLOG_INFORMATION_TYPE, MSG_PAUSED, displayName_); }
void ServiceBase::OnContinue() { ReportEvent(EVENTLOG_INFORMATION_TYPE, MSG_CONTINUED, displayName_); }
void ServiceBase::OnInterrogate() {}
void ServiceBase::OnShutdown() { ReportEvent(EVENTLOG_INFORMATION_TYPE, MSG_SHUTDOWN, displayName_); }

// Receives each code that Handler has no case for. Codes below 201 double the interval and the
// rest halve it, dropping a remainder: from 500, code 200 gives 1000 and code 201 gives 250.
void ServiceBase::OnUserControl(DWORD code) {
  DWORD interval = code < 201 ? interval_.load() * 2 : interval_.load() / 2;
  interval_.store(interval);
  char text[16];
  snprintf(text, sizeof text, "%u", static_cast<unsigned>(interval));
  ReportEvent(EVENTLOG_INFORMATION_TYPE, MSG_INTERVAL, text);
}

bool ServiceBase::RunAsService() {
  // The null entry marks the end of the table.
  SERVICE_TABLE_ENTRY table[] = {{name_, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcher(table);
}

void ServiceBase::RunInForeground() {
  // Control requests reach the work here too, so that a run at a terminal can be paused
  // and stopped (Ctrl-C) like the service.
  StartForegroundControlDispatcher();
  // Run gets no arguments here, so an override must not count on argv being there.
  Run(0, nullptr);
}

void ServiceBase::ShowHelp() {
  MessageBox("RED Edivade supporting service\nUsage: QvxSrv [-install -RegServer -uninstall "
             "-UnRegServer -help]\n",
             displayName_, MB_OK);
}

// The result covers the source's key and its two values. The "Sources" list is updated only after
// those succeed, and a failure to read or write it does not change the result.
bool ServiceBase::RegisterEventSourceKeys(const char* executable) {
  HKEY application = nullptr;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, EVENT_LOG_APPLICATION_KEY, KEY_ALL_ACCESS, &application,
                     nullptr) != ERROR_SUCCESS)
    return false;
  HKEY source = nullptr;
  bool ok = RegCreateKeyEx(application, displayName_, KEY_ALL_ACCESS, &source, nullptr) == 0;
  if (ok) {
    DWORD types = 7;
    ok = RegSetValueEx(source, "EventMessageFile", REG_SZ,
                       reinterpret_cast<const BYTE*>(executable),
                       static_cast<DWORD>(strlen(executable) + 1)) == 0 &&
         RegSetValueEx(source, "TypesSupported", REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                       sizeof types) == 0;
    RegCloseKey(source);
  }
  if (ok) {
    std::vector<std::string> sources;
    std::string appKey = EVENT_LOG_APPLICATION_KEY;
    if (RegReadMultiString(appKey.c_str(), "Sources", &sources)) {
      bool present = false;
      for (const std::string& name : sources) present = present || name == displayName_;
      // Installing again must not list the name twice, so the list is rewritten only when the name
      // is absent.
      if (!present) {
        // A REG_MULTI_SZ value is a run of zero-terminated strings closed by one more zero: "A" in
        // the list and "B" added become A, 0, B, 0, 0, five bytes.
        std::string data;
        for (const std::string& name : sources) data += name + '\0';
        data += displayName_;
        data += '\0';
        data += '\0';
        RegSetValueEx(application, "Sources", REG_MULTI_SZ,
                      reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
      }
    }
  }
  RegCloseKey(application);
  return ok;
}

bool ServiceBase::InstallService(const char* account, const char* password) {
  const bool asAccount = account && account[0] && password && password[0];
  // Checked before the service manager is opened, so a refusal leaves nothing created.
  if (asAccount && !LsaAccountHasRight(account, SE_SERVICE_LOGON_NAME)) {
    fprintf(stderr,
            "The account %s does not hold the right to log on as a service; grant it with "
            "\"GrantLogonRight %s\" and install again.\n",
            account, account);
    return false;
  }
  SC_HANDLE manager = OpenSCManager(nullptr, SERVICES_ACTIVE_DATABASE, SC_MANAGER_CREATE_SERVICE);
  if (!manager) return false;
  std::string executable = OwnExecutablePath();
  if (password && password[0])
    printf("Note: the password is not needed on this system; it is ignored and not stored.\n");
  SC_HANDLE service = CreateService(
      manager, name_, displayName_, 0, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
      SERVICE_ERROR_IGNORE, executable.c_str(), nullptr, nullptr, nullptr,
      asAccount ? account : nullptr, nullptr);
  if (!service) {
    CloseServiceHandle(manager);
    return false;
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!RegisterEventSourceKeys(executable.c_str())) return false;
  // The description is optional and goes straight into the service's registry key; failing to
  // write it does not fail the installation.
  if (description_[0]) {
    std::string key = std::string(SERVICES_KEY) + "\\" + name_;
    HKEY handle = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &handle) == 0) {
      RegSetValueEx(handle, "Description", REG_SZ, reinterpret_cast<const BYTE*>(description_),
                    static_cast<DWORD>(strlen(description_) + 1));
      RegCloseKey(handle);
    }
  }
  ReportEvent(EVENTLOG_INFORMATION_TYPE, MSG_INSTALLED, displayName_);
  return true;
}

// Sixteen characters are enough for any DWORD: the largest, 4294967295, has ten digits.
static void ErrorCodeText(char (&out)[16], DWORD error) {
  snprintf(out, sizeof out, "%u", static_cast<unsigned>(error));
}

// True only when both the service and its event source key were deleted; the outcome of rewriting
// the "Sources" list is not counted.
bool ServiceBase::UninstallService() {
  char code[16];
  SC_HANDLE manager = OpenSCManager(nullptr, SERVICES_ACTIVE_DATABASE, SC_MANAGER_CONNECT);
  if (!manager) {
    // The error is read first, since later system calls may replace it.
    ErrorCodeText(code, GetLastError());
    ReportEvent(EVENTLOG_ERROR_TYPE, MSG_SCM_CONNECT_FAILED, code);
    return false;
  }
  SC_HANDLE service =
      OpenService(manager, name_, SERVICE_DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) {
    ErrorCodeText(code, GetLastError());
    ReportEvent(EVENTLOG_ERROR_TYPE, MSG_SERVICE_OPEN_FAILED, code);
    CloseServiceHandle(manager);
    return false;
  }
  bool deleted = DeleteService(service);
  if (!deleted) {
    // Taken before the handles are closed, for the same reason as above.
    ErrorCodeText(code, GetLastError());
    ReportEvent(EVENTLOG_ERROR_TYPE, MSG_SERVICE_DELETE_FAILED, code);
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!deleted) return false;
  // Reported while the source's registry key still exists; the key is deleted next.
  ReportEvent(EVENTLOG_INFORMATION_TYPE, MSG_UNINSTALLED, displayName_);

  std::string sourceKey = std::string(EVENT_LOG_APPLICATION_KEY) + displayName_;
  LONG rc = RegDeleteKey(HKEY_LOCAL_MACHINE, sourceKey.c_str());
  std::vector<std::string> sources;
  if (RegReadMultiString(EVENT_LOG_APPLICATION_KEY, "Sources", &sources)) {
    // Rebuilds the list without this source, dropping every entry equal to displayName_: A, B, C
    // without B becomes A, 0, C, 0, 0.
    std::string data;
    for (const std::string& name : sources)
      if (name != displayName_) data += name + '\0';
    data += '\0';
    HKEY application = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, EVENT_LOG_APPLICATION_KEY, 0, KEY_SET_VALUE,
                     &application) == 0) {
      RegSetValueEx(application, "Sources", REG_MULTI_SZ,
                    reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
      RegCloseKey(application);
    }
  }
  return rc == ERROR_SUCCESS;
}

// One copy runs per installation root: a second one (started by hand, or by run.sh beside a
// running one) would end the first one's workers and take over its channel. Taken before
// anything is touched and held until the process ends.
static bool OnlyCopyOnRoot(const char* name) {
  // Static, so that the lock object outlives this call.
  static InstanceLock lock;
  const InstanceLockResult result = TakeInstanceLock(name, &lock);
  if (result == InstanceLockResult::kTaken) return true;
  fprintf(stderr, "%s\n", InstanceLockRefusal(name, result, lock).c_str());
  return false;
}

int ServiceBase::Main(int argc, char** argv) {
  CommandLineState cl;
  ParseCommandLine(argc, argv, &cl);
  // Only the two running actions need the lock; install, uninstall and help also work beside a
  // running copy.
  const bool runs = cl.action == ACTION_RUN_IN_FOREGROUND || cl.action == ACTION_RUN_AS_SERVICE;
  if (runs && !OnlyCopyOnRoot(name_)) {
    explicit_bzero(cl.password, sizeof cl.password);
    return 1;
  }
  // At a terminal the events are shown too; under systemd they only go to syslog.
  if (cl.action != ACTION_RUN_AS_SERVICE) SetEventEcho(2);
  // Stays 0 for help and for both kinds of run, whatever the dispatcher returns; only a failed
  // install or uninstall turns it into 1.
  int rc = 0;
  switch (cl.action) {
    case ACTION_INSTALL:
      rc = InstallService(cl.account, cl.password) ? 0 : 1;
      break;
    case ACTION_UNINSTALL:
      rc = UninstallService() ? 0 : 1;
      break;
    case ACTION_RUN_IN_FOREGROUND:
      RunInForeground();
      break;
    case ACTION_HELP:
      ShowHelp();
      break;
    default:
      // Not started by systemd: the dispatcher fails at once and the process ends silently.
      RunAsService();
      break;
  }
  // Unlike a plain memset of a buffer that is not read again, this clearing cannot be optimised
  // away.
  explicit_bzero(cl.password, sizeof cl.password);
  return rc;
}
