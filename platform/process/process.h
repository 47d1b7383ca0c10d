// Processes: start a program from a command line, list the running processes with the
// path of their executable, test and terminate a process by id. Process ids are the
// system's pids.
#pragma once

#include <string>
#include <vector>

#include "platform/base/wintypes.h"

// Splits a command line into arguments: blanks separate, double quotes group (a quote
// toggles quoting and is dropped), 2n backslashes before a quote give n backslashes,
// 2n+1 give n backslashes and a literal quote; other backslashes stand as they are.
std::vector<std::string> SplitCommandLine(const char* commandLine);

// Starts the program named by the first argument of commandLine with the others, in
// currentFolder (null: this process's folder), with standard input from /dev/null, the
// default signal handling and no blocked signals. The new process is not a child of this
// one (it belongs to the caller's session's reaper), so it needs no waiting for. Returns
// 0 and the pid in *pid (may be null), or the error number when the program could not be
// started (2 not found, 5 not executable, 87 an empty command line ...), also set as the
// last error.
DWORD StartProcess(const char* commandLine, const char* currentFolder, DWORD* pid);

// The ids of every running process.
std::vector<DWORD> EnumProcesses();

// The full path of the executable of process pid ("... (deleted)" once the file is gone).
// FALSE when the process cannot be looked into (gone, a zombie, a kernel thread, another
// user's process without the rights), with the last error set. The path is cut to size-1.
BOOL GetProcessImagePath(DWORD pid, char* out, DWORD size);

// Ends the process at once (the exit code cannot be chosen here: it dies by SIGKILL).
// FALSE with the last error when it does not exist or may not be signalled.
BOOL TerminateProcessById(DWORD pid);

// SIGHUP asks every program of the product to open its log files again by name (after log
// rotation moved them away). Sends it to pid; FALSE with the last error as TerminateProcessById.
BOOL SendLogReopenRequest(DWORD pid);
// For a program without a service control dispatcher (a scanner worker): SIGHUP is blocked in
// the calling thread and taken by a thread of its own, which calls onRequest(context) for each
// one (so onRequest may lock and open files). Threads inherit the blocked signal, so call it
// before any other thread starts. Other signals keep their handling. FALSE when the thread
// could not be started.
BOOL WatchLogReopenRequests(void (*onRequest)(void* context), void* context);

// TRUE while pid names a process that has not exited (a zombie counts as exited).
BOOL IsProcessRunning(DWORD pid);
// Waits until the process has exited, at most ms milliseconds of real time (processes
// run on the real clock, whatever the time seam says). TRUE when it has exited.
BOOL WaitForProcessExit(DWORD pid, DWORD ms);

DWORD GetCurrentProcessId();
DWORD GetParentProcessId();
// The short name of a process ("systemd"), FALSE when it cannot be read.
BOOL GetProcessName(DWORD pid, std::string* out);

// The full path of this process's executable and the folder that holds it (no trailing "/").
std::string OwnExecutablePath();
std::string OwnExecutableFolder();
// This process's command line: its arguments as started, joined by single blanks.
std::string OwnCommandLine();
