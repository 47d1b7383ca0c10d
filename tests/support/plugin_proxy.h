// End-to-end fixture for the plug-in: a temporary VENDREL_ROOT with its own kernel-object
// namespace, the local origin server of tests/proxy, and the real vendrel-proxy with VedraPlg.so
// loaded, plus the real curl through it. Everything started here is stopped by Stop() or the
// destructor. Only loopback addresses are used.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/base/wintypes.h"

// A child process whose standard output is read through a pipe.
struct ChildProcess {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output, -1 when not captured
};

// Starts argv[0] (searched in PATH) with the current environment minus every variable whose
// name contains "proxy" (any case), so that no proxy setting of the machine leaks in.
// stdoutPath: file for its standard output ("" = a pipe in ChildProcess::out).
bool StartProcess(const std::vector<std::string>& argv, const std::string& stdoutPath,
                  ChildProcess* child);
// Reads lines from fd until one contains marker (at most timeoutSeconds): that line in *line,
// every line read on the way appended to *seen (may be null). False on time-out or end of file.
bool ReadLineWith(int fd, const std::string& marker, int timeoutSeconds, std::string* line,
                  std::string* seen = nullptr);
// SIGTERM, then SIGKILL when it has not exited within waitSeconds; returns its exit status.
int StopProcess(ChildProcess* child, int waitSeconds = 30);
// Waits for the child to exit within timeoutSeconds (then kills it); returns the exit code or -1.
int WaitProcess(ChildProcess* child, int timeoutSeconds);

struct CurlResult {
  int exitCode = -1;
  std::string writeOut;  // what -w printed
  std::vector<std::string> bodies;  // what each URL's -o file received
};

class PluginProxy {
 public:
  PluginProxy();
  ~PluginProxy();
  PluginProxy(const PluginProxy&) = delete;
  PluginProxy& operator=(const PluginProxy&) = delete;

  // Makes the root, writes the registry values "Path" (root/opt/vendrel, with its debuglogs
  // folder) and "debug", starts the origin and the proxy with VedraPlg.so. Sets VENDREL_ROOT and
  // VENDREL_NAMESPACE in this process too, so that its kernel-object calls meet the proxy's.
  // prepare (when given) runs once the product folder exists, before the proxy loads the
  // plug-in (which reads VedraCfg.txt then).
  bool Start(DWORD debug, std::string* error,
             const std::function<void(const std::string& productFolder)>& prepare = nullptr);
  void Stop();

  const std::string& Root() const { return root_; }
  std::string ProductFolder() const { return root_ + "/opt/vendrel"; }
  std::string DebugLogPath() const { return ProductFolder() + "/debuglogs/VedraPlgLog.txt"; }
  std::string OriginUrl(const std::string& path) const;
  int ProxyPort() const { return proxyPort_; }
  int OriginPort() const { return originPort_; }
  // Runs one curl through the proxy (so the URLs share its connections): args, then each URL
  // with a body file of its own that is read back.
  CurlResult Curl(const std::vector<std::string>& args, const std::vector<std::string>& urls,
                  int timeoutSeconds = 300);
  // Starts curl through the proxy without waiting (body to bodyPath).
  bool StartCurl(const std::vector<std::string>& args, const std::string& url,
                 const std::string& bodyPath, ChildProcess* child);

 private:
  std::string root_;
  std::string namespace_;
  ChildProcess origin_;
  ChildProcess proxy_;
  int originPort_ = 0;
  int proxyPort_ = 0;
  int curlRuns_ = 0;
};

// SHA-256 of a file as lower-case hex, through the system's sha256sum; "" on failure.
std::string Sha256OfFile(const std::string& path);
// SHA-256 of the origin's generated /big object of size bytes, as the origin computes it.
std::string OriginBigSha256(long long size);
std::string ReadWholeFile(const std::string& path);
