#include "platform/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/base/proc_stat.h"
#include "platform/base/text.h"

std::vector<std::string> SplitCommandLine(const char* commandLine) {
  std::vector<std::string> args;
  if (!commandLine) return args;
  const char* p = commandLine;
  while (*p) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    std::string arg;
    bool quoted = false;
    while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
      if (*p == '\\') {
        size_t n = 0;
        while (p[n] == '\\') ++n;
        if (p[n] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) arg.push_back('"');
          else quoted = !quoted;
          p += n + 1;
        } else {
          arg.append(n, '\\');
          p += n;
        }
      } else if (*p == '"') {
        quoted = !quoted;
        ++p;
      } else {
        arg.push_back(*p++);
      }
    }
    args.push_back(arg);
  }
  return args;
}

namespace {

// What the helper processes report back through the status pipe.
struct StartRecord {
  int kind;  // 0 the pid of the new process, 1 an errno of the start, 2 of the folder change
  int value;
};

void Report(int fd, int kind, int value) {
  StartRecord r{kind, value};
  ssize_t ignored = write(fd, &r, sizeof r);
  (void)ignored;
}

}  // namespace

DWORD StartProcess(const char* commandLine, const char* currentFolder, DWORD* pid) {
  if (pid) *pid = 0;
  std::vector<std::string> args = SplitCommandLine(commandLine);
  if (args.empty() || args[0].empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  // Everything the new process needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are made. _Fork runs no fork handlers: in the child of a threaded
  // caller a handler could wait for ever on a lock (the allocator's, say) that a thread of the
  // caller held at the fork.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const bool searchPath = args[0].find('/') == std::string::npos;
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigset_t none;
  sigemptyset(&none);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    DWORD e = ErrorFromErrno(errno);
    SetLastError(e);
    return e;
  }
  pid_t middle = _Fork();
  if (middle < 0) {
    DWORD e = ErrorFromErrno(errno);
    close(fds[0]);
    close(fds[1]);
    SetLastError(e);
    return e;
  }
  if (middle == 0) {
    // The go-between: a new session, then the real process, then gone, so that the new
    // process is handed to the reaper and never waits as a zombie of ours.
    close(fds[0]);
    setsid();
    pid_t child = _Fork();
    if (child < 0) {
      Report(fds[1], 1, errno);
      _exit(1);
    }
    if (child == 0) {
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
      if (currentFolder && currentFolder[0] && chdir(currentFolder) != 0) {
        Report(fds[1], 2, errno);
        _exit(127);
      }
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0 && devnull != 0) {
        dup2(devnull, 0);
        close(devnull);
      }
      if (searchPath) execvp(argv[0], argv.data());
      else execv(argv[0], argv.data());
      Report(fds[1], 1, errno);
      _exit(127);
    }
    Report(fds[1], 0, static_cast<int>(child));
    _exit(0);
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t child = 0;
  int startErrno = 0;
  bool folderFailed = false;
  StartRecord r;
  for (;;) {
    ssize_t n = read(fds[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == 0) child = r.value;
    else {
      startErrno = r.value;
      folderFailed = r.kind == 2;
    }
  }
  close(fds[0]);
  if (startErrno != 0 || child <= 0) {
    DWORD e = ErrorFromErrno(startErrno ? startErrno : ECHILD);
    if (folderFailed && e == ERROR_FILE_NOT_FOUND) e = ERROR_PATH_NOT_FOUND;
    SetLastError(e);
    return e;
  }
  if (pid) *pid = static_cast<DWORD>(child);
  SetLastError(0);
  return 0;
}

std::vector<DWORD> EnumProcesses() {
  std::vector<DWORD> pids;
  DIR* dir = opendir("/proc");
  if (!dir) return pids;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    unsigned long v = strtoul(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || v == 0) continue;
    pids.push_back(static_cast<DWORD>(v));
  }
  closedir(dir);
  return pids;
}

BOOL GetProcessImagePath(DWORD pid, char* out, DWORD size) {
  if (!out || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  out[0] = '\0';
  char link[64];
  snprintf(link, sizeof link, "/proc/%u/exe", static_cast<unsigned>(pid));
  char path[4096];
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) {
    SetLastError(n < 0 ? ErrorFromErrno(errno) : ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  path[n] = '\0';
  CopyText(out, size, path);
  return TRUE;
}

BOOL TerminateProcessById(DWORD pid) {
  if (pid == 0 || kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    SetLastError(pid == 0 ? ERROR_INVALID_PARAMETER : ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL SendLogReopenRequest(DWORD pid) {
  if (pid == 0 || kill(static_cast<pid_t>(pid), SIGHUP) != 0) {
    SetLastError(pid == 0 ? ERROR_INVALID_PARAMETER : ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL WatchLogReopenRequests(void (*onRequest)(void* context), void* context) {
  sigset_t hangUp;
  sigemptyset(&hangUp);
  sigaddset(&hangUp, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &hangUp, nullptr) != 0) return FALSE;
  try {
    std::thread([hangUp, onRequest, context] {
      while (true) {
        int signo = 0;
        if (sigwait(&hangUp, &signo) == 0) onRequest(context);
      }
    }).detach();
  } catch (...) {
    return FALSE;
  }
  return TRUE;
}

// The state letter of /proc/<pid>/stat, 0 when it cannot be read.
static char ProcessStateLetter(DWORD pid) {
  char buf[1024];
  const char* fields = ProcStatFields(static_cast<int>(pid), 0, buf);
  return fields ? fields[0] : 0;
}

BOOL IsProcessRunning(DWORD pid) {
  if (pid == 0) return FALSE;
  char state = ProcessStateLetter(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

BOOL WaitForProcessExit(DWORD pid, DWORD ms) {
  for (DWORD waited = 0;; waited += 5) {
    if (!IsProcessRunning(pid)) return TRUE;
    if (waited >= ms) return FALSE;
    timespec step{0, 5 * 1000 * 1000};
    nanosleep(&step, nullptr);
  }
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
DWORD GetParentProcessId() { return static_cast<DWORD>(getppid()); }

BOOL GetProcessName(DWORD pid, std::string* out) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/comm", static_cast<unsigned>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n < 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  while (n > 0 && (buf[n - 1] == '\n')) --n;
  out->assign(buf, static_cast<size_t>(n));
  return TRUE;
}

std::string OwnExecutablePath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) n = 0;
  path[n] = '\0';
  return path;
}

std::string OwnCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

std::string OwnExecutableFolder() {
  std::string path = OwnExecutablePath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash);
}
