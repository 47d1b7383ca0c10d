// Test program: plays one program's part of the channel start-up in a process of its own.
//   channel_peer worker             runs the worker sequence, exits with its code
//   channel_peer service <folder>   runs the service sequence, then holds the channel
//   channel_peer filter <config>    runs the filter sequence, then holds the channel
// A holder prints one state line, then one more for every line it reads, until its input ends.
#include <cstdio>
#include <cstring>

#include "common/channel_sequences.h"

static void LogToStderr(void*, int type, const char* text) {
  fprintf(stderr, "%s %s\n", type == CHANNEL_LOG_ERROR ? "error" : "info ", text);
}

static bool StartNothing(void*, int, HANDLE) { return true; }

static void PrintState(bool created, const ControlChannel* ch) {
  printf("created=%d size=%u command=%d unsafe=%d text=%s\n", created ? 1 : 0, ch->Size,
         ch->Command.CommandState, ch->UnsafeDbUpdateState, ch->Command.CommandText);
  fflush(stdout);
}

static int Hold(bool created, const ControlChannel* ch) {
  PrintState(created, ch);
  char line[256];
  while (fgets(line, sizeof line, stdin)) PrintState(created, ch);
  return 0;
}

int main(int argc, char** argv) {
  ChannelLog log{LogToStderr, nullptr, true};
  const char* mode = argc > 1 ? argv[1] : "";
  const char* arg = argc > 2 ? argv[2] : "";
  if (strcmp(mode, "worker") == 0) {
    WorkerChannel worker;
    int code = OpenWorkerChannel(&worker, &log);
    if (code == 0) printf("size=%u\n", worker.view->Size);
    CloseWorkerChannel(&worker);
    return code;
  }
  if (strcmp(mode, "service") == 0) {
    SECURITY_ATTRIBUTES sa;
    char reason[CHANNEL_REASON_WIDTH];
    ServiceChannel service;
    if (!BuildServiceDescriptor(&sa, reason) ||
        !OpenServiceChannel(&service, &sa, arg, &log, StartNothing, nullptr, reason)) {
      printf("failed %s\n", reason);
      return 1;
    }
    int code = Hold(service.created, service.view);
    CloseServiceChannel(&service);
    LocalFree(sa.lpSecurityDescriptor);
    return code;
  }
  if (strcmp(mode, "filter") == 0) {
    FilterChannel filter;
    if (!OpenFilterChannel(&filter, FilterChannelSettings{arg, false, false}, &log)) {
      printf("failed\n");
      return 1;
    }
    int code = Hold(filter.created, filter.view);
    CloseFilterChannel(&filter);
    return code;
  }
  fprintf(stderr, "usage: channel_peer worker | service <folder> | filter <config>\n");
  return 2;
}
