// The service dispatcher and control requests. Control requests arrive as signals (see
// README.md for the mapping) and are handed to the registered handler on the dispatcher's
// thread; status reports are kept for the process.
#pragma once

#include "platform/base/wintypes.h"

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_USER_CONTROL_FIRST = 128;
constexpr DWORD SERVICE_USER_CONTROL_LAST = 255;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;

using SERVICE_STATUS_HANDLE = struct ServiceStatusRecord*;
using LPHANDLER_FUNCTION = void (*)(DWORD control);
using LPSERVICE_MAIN_FUNCTION = void (*)(DWORD argc, char** argv);

struct SERVICE_TABLE_ENTRY {
  const char* lpServiceName;
  LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

// Runs the first entry's service main on a new thread (argv: the service name) and serves
// control requests on the calling thread until it returns. Fails at once with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063) when this process was not started by
// systemd. Must be called before the process starts any other thread.
BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);

// For a program run in the foreground: control requests are served on a thread of their
// own for the rest of the process's life. Must be called before any other thread starts.
BOOL StartForegroundControlDispatcher();

// The handler that receives the control codes; the returned handle reports status.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* serviceName,
                                                 LPHANDLER_FUNCTION handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);
// The status reported last in this process (all zero before the first report).
void GetReportedServiceStatus(SERVICE_STATUS* out);

// The control code a signal stands for, 0 for none. queuedValue is the value a
// sigqueue() sender attached (ignored unless queued is true).
DWORD ControlFromSignal(int signo, bool queued, int queuedValue);
// Sends a control code to the service process pid as its signal. FALSE with 87 for a
// code that has no signal, or the error of the send.
BOOL SendServiceControl(DWORD pid, DWORD control);
