/*
 * Builds a private root, starts a Python origin and vendrel-proxy as child processes, and sends
 * curl through that proxy. Start fixes the order: root and environment first, then registry values
 * and the caller's preparation, then the origin, then the proxy. Both servers print their port on
 * standard output, where ReadLineWith finds it; the parsed ports and root_ are what OriginUrl and
 * the curl methods build on, so those need a successful Start. The process helpers at the top also
 * serve the two SHA-256 functions at the end.
 */
#include "tests/support/plugin_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/registry/registry.h"
#include "tests/support/test_root.h"

#ifndef VENDREL_BIN_DIR
#error "VENDREL_BIN_DIR must name the build's bin folder"
#endif
#ifndef VENDREL_SOURCE_DIR
#error "VENDREL_SOURCE_DIR must name the source tree"
#endif

extern char** environ;

namespace {

constexpr char kProductKey[] = "SOFTWARE\\Orlenz\\Vendrel";

// Compares a lower-cased copy of the name and never looks at the value: "HTTPS_PROXY=x" is
// dropped, "NOTE=proxy" stays, and kept entries are unchanged.
std::vector<std::string> CleanEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (name.find("proxy") == std::string::npos) env.push_back(entry);
  }
  return env;
}

}  // namespace

// Bytes read beyond the matching line go away with the local buffer, so a second call on the same
// descriptor may not see them. An empty marker matches the first complete line, which RunForLine
// relies on.
bool ReadLineWith(int fd, const std::string& marker, int timeoutSeconds, std::string* line,
                  std::string* seen) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  std::string buffer;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 200 ms lets the loop look at the deadline again while the child is
    // silent; an interrupted poll is simply repeated.
    if (poll(&p, 1, 200) <= 0) continue;
    char chunk[512];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t at;
    while ((at = buffer.find('\n')) != std::string::npos) {
      std::string l = buffer.substr(0, at);
      buffer.erase(0, at + 1);
      if (seen) *seen += l + "\n";
      if (l.find(marker) != std::string::npos) {
        *line = l;
        return true;
      }
    }
  }
  // A last line without a newline is not searched for the marker, but it is kept for the caller's
  // error message.
  if (seen) *seen += buffer;
  return false;
}

// True means that the fork worked. A program that cannot be executed shows up later, as exit code
// 127 from WaitProcess or as end of file on the pipe.
bool StartProcess(const std::vector<std::string>& argv, const std::string& stdoutPath,
                  ChildProcess* child) {
  int pipefd[2] = {-1, -1};
  // Both pipe ends close on exec; the copy that dup2 puts on descriptor 1 does not inherit that
  // flag, so the program keeps its output.
  if (stdoutPath.empty() && pipe2(pipefd, O_CLOEXEC) != 0) return false;
  std::vector<std::string> env = CleanEnvironment();
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int out = stdoutPath.empty() ? pipefd[1]
                                 : open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) dup2(out, 1);
    execvpe(args[0], args.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
    // and flush a second time.
    _exit(127);
  }
  child->pid = pid;
  child->out = -1;
  if (stdoutPath.empty()) {
    // While the parent held this write end, reading the pipe would never report end of file after
    // the child exits.
    close(pipefd[1]);
    child->out = pipefd[0];
  }
  return true;
}

// Returns -1 for a child ended by a signal too, including the SIGKILL sent here at the deadline.
// It does not read the pipe, so a child blocked on a full one waits until that deadline.
int WaitProcess(ChildProcess* child, int timeoutSeconds) {
  if (child->pid <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  while (true) {
    pid_t r = waitpid(child->pid, &status, WNOHANG);
    if (r == child->pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child->pid, SIGKILL);
      waitpid(child->pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // With the pid cleared, a repeated wait or stop returns -1 at once instead of signalling a
  // number the system may have reused.
  child->pid = -1;
  if (child->out >= 0) close(child->out);
  child->out = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int StopProcess(ChildProcess* child, int waitSeconds) {
  if (child->pid <= 0) return -1;
  kill(child->pid, SIGTERM);
  return WaitProcess(child, waitSeconds);
}

PluginProxy::PluginProxy() = default;

// The processes go first because they work with files under the root. RemoveTestRoot does nothing
// for an empty root, so an object that was never started can be destroyed too.
PluginProxy::~PluginProxy() {
  Stop();
  RemoveTestRoot(root_, namespace_);
}

// error must not be null. After a false return, children already started keep running until Stop
// or the destructor.
bool PluginProxy::Start(DWORD debug, std::string* error,
                        const std::function<void(const std::string& productFolder)>& prepare) {
  namespace_ = NewTestNamespace("pluginE2E");
  if (!EnterTestRoot("/tmp/vendrel-plugin-e2e-XXXXXX", namespace_, &root_, error)) return false;
  std::system(("mkdir -p '" + ProductFolder() + "/debuglogs' '" + root_ + "/etc/vendrel-proxy'")
                  .c_str());
  std::ofstream(root_ + "/etc/vendrel-proxy/proxy.conf") << "access_log = access.log\nlocal_destinations = allow\n";  // origins on loopback
  if (RegWriteString(kProductKey, "Path", ProductFolder().c_str()) != ERROR_SUCCESS ||
      RegWriteDword(kProductKey, "debug", debug) != ERROR_SUCCESS) {
    *error = "registry values could not be written";
    return false;
  }
  if (prepare) prepare(ProductFolder());

  std::string line, seen;
  if (!StartProcess({"python3", std::string(VENDREL_SOURCE_DIR) + "/tests/proxy/origin.py"}, "",
                    &origin_) ||
      !ReadLineWith(origin_.out, "PORT ", 30, &line, &seen)) {
    *error = "origin did not start: " + seen;
    return false;
  }
  // "PORT " has five characters, so "PORT 40123" gives 40123.
  originPort_ = atoi(line.c_str() + line.find("PORT ") + 5);

  // Port 0 lets the system pick a free port; the real one is read from the proxy's first matching
  // line.
  if (!StartProcess({std::string(VENDREL_BIN_DIR) + "/vendrel-proxy", "--config",
                     root_ + "/etc/vendrel-proxy", "--listen", "127.0.0.1:0", "--filter",
                     std::string(VENDREL_BIN_DIR) + "/VedraPlg.so"},
                    "", &proxy_)) {
    *error = "vendrel-proxy could not be started";
    return false;
  }
  seen.clear();
  if (!ReadLineWith(proxy_.out, "listening on 127.0.0.1:", 30, &line, &seen)) {
    *error = "vendrel-proxy did not start: " + seen;
    return false;
  }
  proxyPort_ = atoi(line.c_str() + line.rfind(':') + 1);
  return true;
}

void PluginProxy::Stop() {
  StopProcess(&proxy_);
  StopProcess(&origin_);
}

std::string PluginProxy::OriginUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(originPort_) + path;
}

// Standard output goes to /dev/null, so child->out stays -1 and there is no pipe to drain. The
// caller has to wait for or stop the child.
bool PluginProxy::StartCurl(const std::vector<std::string>& args, const std::string& url,
                            const std::string& bodyPath, ChildProcess* child) {
  std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "", "--proxy",
                                   "http://127.0.0.1:" + std::to_string(proxyPort_), "-o",
                                   bodyPath};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  return StartProcess(argv, "/dev/null", child);
}

// Run 0 with two URLs writes curl-0.out, curl-0-0.body and curl-0-1.body; each -o stands before
// its URL.
CurlResult PluginProxy::Curl(const std::vector<std::string>& args,
                             const std::vector<std::string>& urls, int timeoutSeconds) {
  CurlResult result;
  const std::string n = std::to_string(curlRuns_++);
  const std::string out = root_ + "/curl-" + n + ".out";
  std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "", "--proxy",
                                   "http://127.0.0.1:" + std::to_string(proxyPort_),
                                   "--max-time", std::to_string(timeoutSeconds)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> bodies;
  for (size_t i = 0; i < urls.size(); ++i) {
    bodies.push_back(root_ + "/curl-" + n + "-" + std::to_string(i) + ".body");
    argv.push_back("-o");
    argv.push_back(bodies.back());
    argv.push_back(urls[i]);
  }
  ChildProcess child;
  if (!StartProcess(argv, out, &child)) return result;
  // The extra 30 seconds let curl's own time-out end a single transfer first, so its exit code is
  // seen rather than -1 from a kill.
  result.exitCode = WaitProcess(&child, timeoutSeconds + 30);
  result.writeOut = ReadWholeFile(out);
  for (const std::string& path : bodies) {
    result.bodies.push_back(ReadWholeFile(path));
    unlink(path.c_str());
  }
  return result;
}

// A missing file and an empty one both give "", so Curl still returns one body per URL when a
// transfer wrote nothing.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

std::string RunForLine(const std::vector<std::string>& argv) {
  ChildProcess child;
  if (!StartProcess(argv, "", &child)) return "";
  std::string line, seen;
  ReadLineWith(child.out, "", 300, &line, &seen);
  WaitProcess(&child, 60);
  return line;
}

}  // namespace

std::string Sha256OfFile(const std::string& path) {
  std::string line = RunForLine({"sha256sum", path});
  return line.substr(0, line.find(' '));
}

// Imports the origin's own module, so the expected hash comes from the code that defines the
// object.
std::string OriginBigSha256(long long size) {
  return RunForLine({"python3", "-c",
                     "import sys; sys.path.insert(0, '" + std::string(VENDREL_SOURCE_DIR) +
                         "/tests/proxy'); import origin; print(origin.big_sha256(" +
                         std::to_string(size) + "))"});
}
