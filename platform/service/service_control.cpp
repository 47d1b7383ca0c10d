/*
 * Turns signals into service control codes and passes them to the one registered handler. The
 * control signals are blocked first and then collected by DispatchLoop with sigtimedwait, so the
 * handler runs as ordinary thread code and not inside a signal handler. Under systemd the loop
 * runs on the calling thread while the service main runs on a new one; in the foreground the loop
 * gets a detached thread. Both starters must run before other threads exist, because a thread
 * inherits its creator's signal mask.
 */
#include "platform/service/service_control.h"

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process/process.h"

struct ServiceStatusRecord {
  std::mutex lock;
  SERVICE_STATUS status;
};

namespace {

ServiceStatusRecord g_status;
// Set by RegisterServiceCtrlHandler and read by DispatchLoop, usually on different threads. While
// it is null, received controls are dropped.
std::atomic<LPHANDLER_FUNCTION> g_handler{nullptr};

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP, SIGPWR}) sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  return set;
}

// Serves control signals until *done is set (never when done is null).
void DispatchLoop(const std::atomic<bool>* done) {
  sigset_t set = ControlSignals();
  while (!done || !done->load()) {
    siginfo_t info;
    // The wait ends after 200 ms so that done is looked at again even when no signal comes; a
    // timeout or an interruption returns -1 and starts the next round.
    timespec wait{0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&set, &info, &wait);
    if (sig <= 0) continue;
    DWORD control = ControlFromSignal(sig, info.si_code == SI_QUEUE, info.si_value.sival_int);
    LPHANDLER_FUNCTION handler = g_handler.load();
    if (control && handler) handler(control);
  }
}

bool BlockControlSignals() {
  sigset_t set = ControlSignals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

}  // namespace

DWORD ControlFromSignal(int signo, bool queued, int queuedValue) {
  switch (signo) {
    case SIGTERM:
    case SIGINT:
      return SERVICE_CONTROL_STOP;
    case SIGUSR1:
      return SERVICE_CONTROL_PAUSE;
    case SIGUSR2:
      return SERVICE_CONTROL_CONTINUE;
    case SIGHUP:
      return SERVICE_CONTROL_INTERROGATE;
    case SIGPWR:
      return SERVICE_CONTROL_SHUTDOWN;
    default:
      break;
  }
  // A queued value from 128 to 255 is the code itself. Otherwise the signal's distance from
  // SIGRTMIN is added to 128, so a plain SIGRTMIN + 2 gives 130.
  if (signo >= SIGRTMIN && signo <= SIGRTMAX) {
    if (queued && queuedValue >= static_cast<int>(SERVICE_USER_CONTROL_FIRST) &&
        queuedValue <= static_cast<int>(SERVICE_USER_CONTROL_LAST))
      return static_cast<DWORD>(queuedValue);
    DWORD code = SERVICE_USER_CONTROL_FIRST + static_cast<DWORD>(signo - SIGRTMIN);
    return code <= SERVICE_USER_CONTROL_LAST ? code : 0;
  }
  return 0;
}

BOOL SendServiceControl(DWORD pid, DWORD control) {
  int sig = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP: sig = SIGTERM; break;
    case SERVICE_CONTROL_PAUSE: sig = SIGUSR1; break;
    case SERVICE_CONTROL_CONTINUE: sig = SIGUSR2; break;
    case SERVICE_CONTROL_INTERROGATE: sig = SIGHUP; break;
    case SERVICE_CONTROL_SHUTDOWN: sig = SIGPWR; break;
    default: break;
  }
  int rc;
  if (sig) {
    rc = kill(static_cast<pid_t>(pid), sig);
  } else if (control >= SERVICE_USER_CONTROL_FIRST && control <= SERVICE_USER_CONTROL_LAST) {
    union sigval value;
    value.sival_int = static_cast<int>(control);
    // User codes all travel on SIGRTMIN with the code attached, which ControlFromSignal reads
    // back: 200 arrives as 200, not as 128.
    rc = sigqueue(static_cast<pid_t>(pid), SIGRTMIN, value);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (rc != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
  if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string parent;
  // Checked before the signal mask is changed, so a process that systemd did not start gets its
  // error with its signals untouched.
  if (!GetProcessName(GetParentProcessId(), &parent) || parent != "systemd") {
    SetLastError(1063);  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
    return FALSE;
  }
  if (!BlockControlSignals()) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  std::atomic<bool> done{false};
  std::string name = table[0].lpServiceName;
  LPSERVICE_MAIN_FUNCTION main = table[0].lpServiceProc;
  std::thread service;
  try {
    // The thread uses the locals of this function by reference, which holds because join comes
    // before the return. The name was copied so that argv can point to writable text.
    service = std::thread([&] {
      char* argv[2] = {name.data(), nullptr};
      main(1, argv);
      // Ends DispatchLoop at its next check, after which the thread is joined.
      done.store(true);
    });
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  DispatchLoop(&done);
  service.join();
  return TRUE;
}

BOOL StartForegroundControlDispatcher() {
  if (!BlockControlSignals()) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  try {
    // With a null done the loop has no end condition, so the thread is detached and not joined.
    std::thread(DispatchLoop, nullptr).detach();
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* serviceName,
                                                 LPHANDLER_FUNCTION handler) {
  if (!serviceName || !handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  g_handler.store(handler);
  return &g_status;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  // The process has a single status record, so a handle other than its address is refused.
  if (handle != &g_status || !status) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> hold(g_status.lock);
  g_status.status = *status;
  return TRUE;
}

void GetReportedServiceStatus(SERVICE_STATUS* out) {
  std::lock_guard<std::mutex> hold(g_status.lock);
  *out = g_status.status;
}
