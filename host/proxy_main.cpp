// vendrel-proxy: the forward web proxy that hosts the web filters.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "host/access_log.h"
#include "host/filter_library.h"
#include "host/proxy_config.h"
#include "host/icap_service.h"
#include "host/proxy_server.h"
#include "host/proxy_state.h"
#include "host/tls_ca.h"
#include "host/tls_inspect.h"
#include "host/users.h"
#include "platform/process/instance_lock.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: vendrel-proxy [--config DIR] [--listen ADDR:PORT]... [--filter PATH]...\n"
          "       vendrel-proxy adduser [--config DIR] NAME   (password on standard input)\n"
          "       vendrel-proxy ca init [--config DIR] [--owner USER] | ca export [--config DIR]\n");
  return 1;
}

int AddUserCommand(int argc, char** argv) {
  std::string dir = DefaultConfigDir();
  std::string name;
  for (int i = 2; i < argc; ++i) {
    if (!strcmp(argv[i], "--config") && i + 1 < argc) dir = argv[++i];
    else if (name.empty() && argv[i][0] != '-') name = argv[i];
    else return Usage();
  }
  if (name.empty()) return Usage();
  std::string password;
  if (!std::getline(std::cin, password)) {
    fprintf(stderr, "vendrel-proxy: no password on standard input\n");
    return 1;
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  std::string error;
  if (!AddUser(dir + "/users", name, password, &error)) {
    fprintf(stderr, "vendrel-proxy: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && !strcmp(argv[1], "adduser")) return AddUserCommand(argc, argv);
  if (argc > 1 && !strcmp(argv[1], "ca")) return CaCommand(argc, argv);

  std::string dir = DefaultConfigDir();
  std::vector<ListenAddress> listen;
  std::vector<std::string> extra_filters;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--config") && i + 1 < argc) {
      dir = argv[++i];
    } else if (!strcmp(argv[i], "--listen") && i + 1 < argc) {
      ListenAddress a;
      if (!ParseListenAddress(argv[++i], &a)) {
        fprintf(stderr, "vendrel-proxy: bad listen address %s\n", argv[i]);
        return 1;
      }
      listen.push_back(a);
    } else if (!strcmp(argv[i], "--filter") && i + 1 < argc) {
      extra_filters.push_back(argv[++i]);
    } else {
      return Usage();
    }
  }

  // One proxy per installation root, taken before anything is touched: a second one would
  // load the plug-in over the first one's shared stores and scanning folder.
  static InstanceLock instance;
  const InstanceLockResult locked = TakeInstanceLock("vendrel-proxy", &instance);
  if (locked != InstanceLockResult::kTaken) {
    fprintf(stderr, "%s\n", InstanceLockRefusal("vendrel-proxy", locked, instance).c_str());
    return 1;
  }

  // Signals are taken by the main thread alone; a peer that goes away is an error return.
  // SIGHUP (log rotation) reopens the logs.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();

  static ProxyState state;
  state.start_stamp = static_cast<uint32_t>(time(nullptr));
  std::string error;
  if (!LoadProxyConfig(dir, &state.config, &error)) {
    fprintf(stderr, "vendrel-proxy: %s\n", error.c_str());
    return 1;
  }
  if (!listen.empty()) state.config.listen = listen;
  if (state.config.listen.empty()) state.config.listen.push_back(ListenAddress{"127.0.0.1", 8080});
  if (!LoadUsers(dir + "/users", &state.users, &error)) {
    fprintf(stderr, "vendrel-proxy: %s\n", error.c_str());
    return 1;
  }
  if (state.config.tls.inspect && !StartTlsInspection(state.config, &state.tls, &error)) {
    fprintf(stderr, "vendrel-proxy: TLS inspection: %s\n", error.c_str());
    return 1;
  }
  if (!state.config.access_log.empty()) {
    if (!OpenAccessLog(&state.access_log, state.config.access_log)) {
      fprintf(stderr, "vendrel-proxy: cannot open the access log %s: %s\n",
              state.config.access_log.c_str(), strerror(errno));
      return 1;
    }
  }
  // The access log's writer thread must be stopped before a failed start returns.
  if (!LoadFilters(state.config, extra_filters, &state.filters, &error)) {
    fprintf(stderr, "vendrel-proxy: %s\n", error.c_str());
    TerminateFilters(&state.filters);
    CloseAccessLog(&state.access_log);
    return 1;
  }
  if (!OpenListeners(&state, &error) || !StartAccepting(&state, &error) ||
      !StartIcapService(&state, &error)) {
    fprintf(stderr, "vendrel-proxy: %s\n", error.c_str());
    TerminateFilters(&state.filters);
    CloseAccessLog(&state.access_log);
    return 1;
  }

  // Serves until a stop signal; each SIGHUP reopens the logs.
  while (true) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) continue;
    if (signal_number != SIGHUP) break;
    ReopenAccessLog(&state.access_log);
    ReopenFilterLogs(&state.filters, &state.filter_gate);
  }
  StopReport stop = StopServing(&state);
  if (stop.connections_left)
    fprintf(stderr, "vendrel-proxy: %u connections still running at exit\n", stop.connections_left);
  // What TerminateFilter frees must not vanish under a thread still inside the filter.
  if (stop.filters_idle) TerminateFilters(&state.filters);
  else fprintf(stderr, "vendrel-proxy: a thread is still inside a filter; TerminateFilter not called\n");
  CloseAccessLog(&state.access_log);
  fflush(stdout);
  fflush(stderr);
  // Threads that are still inside a filter must not see static objects destroyed under them.
  _exit(0);
}
