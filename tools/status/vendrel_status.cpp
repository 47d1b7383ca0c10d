// vendrel-status: the plug-in's settings and what the shared control channel says about the
// scanning engines, for administrators and scripts.
//   vendrel-status                 prints the settings, then each engine slot, its active
//                                  instance and its workers
//   vendrel-status --wait-kav N    waits up to N seconds until the active Kaspersky instance
//                                  serves, then prints
//   vendrel-status --wait-bd N     the same for BitDefender
// Exit 0; 1 when there is no channel (the service is not running) or the wait ran out; 2 on a
// bad command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/control_channel.h"
#include "platform/kobj/kobj.h"
#include "platform/time/systime.h"
#include "tools/status/settings_section.h"
#include "tools/status/status_report.h"

int main(int argc, char** argv) {
  long waitSeconds = -1;
  const ChannelEngine waited =
      argc == 3 && strcmp(argv[1], "--wait-bd") == 0 ? ENGINE_BD : ENGINE_KAV;
  if (argc == 3 && (strcmp(argv[1], "--wait-kav") == 0 || waited == ENGINE_BD)) {
    char* end = nullptr;
    waitSeconds = strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || waitSeconds < 0) waitSeconds = -2;
  } else if (argc != 1) {
    waitSeconds = -2;
  }
  if (waitSeconds == -2) {
    fprintf(stderr, "usage: vendrel-status [--wait-kav SECONDS | --wait-bd SECONDS]\n");
    return 2;
  }

  PrintSettings(stdout);
  const ULONGLONG deadline = GetTickCount64() + (waitSeconds > 0 ? waitSeconds * 1000ULL : 0);
  for (;;) {
    HANDLE section = OpenFileMapping(FILE_MAP_READ, FALSE, CHANNEL_SECTION_NAME);
    const ControlChannel* channel = nullptr;
    if (section != nullptr)
      channel = static_cast<const ControlChannel*>(
          MapViewOfFile(section, FILE_MAP_READ, 0, 0, sizeof(ControlChannel)));
    if (channel != nullptr) {
      if (waitSeconds < 0 || EngineServing(channel, waited)) {
        PrintEngines(stdout, channel);
        UnmapViewOfFile(channel);
        CloseHandle(section);
        return 0;
      }
      UnmapViewOfFile(channel);
    }
    if (section != nullptr) CloseHandle(section);
    if (waitSeconds < 0) {
      fprintf(stderr, "vendrel-status: no control channel (is QvxSrv running?)\n");
      return 1;
    }
    if (GetTickCount64() >= deadline) {
      fprintf(stderr, "vendrel-status: no serving %s instance after %ld s\n",
              waited == ENGINE_BD ? "BitDefender" : "Kaspersky", waitSeconds);
      return 1;
    }
    Sleep(200);
  }
}
