// The worker side of the scan slots of one engine instance, for tests: creates the instance's
// 7 slot events in their free state, marks the instance alive and answers every command the
// way a worker does ("1 Scanning...", reset the command, the final text, set the result).
//
//   scan_responder Av|AvK <instance> [mode]
//   mode "answer" (default): "7 Infected:EICAR-Test-File" when the file holds the EICAR
//        marker, "7 Not Scanned. Cannot open file." when it cannot be read, else
//        "255 Clean. OK.";
//   mode "finding": "7 Infected:Test-Finding" for every file;
//   mode "long-finding": a code 7 text that fills the whole result field;
//   mode "damaged": "7 Corrupted file." (a file the engine cannot look into) for every file;
//   mode "hang": takes the command and never answers;
//   mode "after-switch": answers only once the channel names another active instance.
// Runs until its instance's ShutdownRequest is set or it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/channel_sequences.h"
#include "common/scan_slot_protocol.h"
#include "platform/base/text.h"
#include "platform/kobj/kobj.h"

namespace {

const char kMarker[] = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE";

// 1 the file holds the marker, 0 it does not, -1 it cannot be read.
int FileHoldsMarker(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return -1;
  const size_t keep = sizeof kMarker - 1;
  static char block[1 << 20];
  size_t held = 0;
  int found = 0;
  for (;;) {
    size_t got = fread(block + held, 1, sizeof block - held, f);
    if (got == 0) break;
    held += got;
    if (memmem(block, held, kMarker, keep) != nullptr) {
      found = 1;
      break;
    }
    if (held > keep) {
      memmove(block, block + held - keep, keep);
      held = keep;
    }
  }
  fclose(f);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: scan_responder Av|AvK <instance> [mode]\n");
    return 2;
  }
  const ChannelEngine engine = strcmp(argv[1], "AvK") == 0 ? ENGINE_KAV : ENGINE_BD;
  const int instance = atoi(argv[2]);
  const std::string mode = argc > 3 ? argv[3] : "answer";
  if (instance < 1 || instance > CHANNEL_INSTANCES) return 2;

  WorkerChannel channel;
  int code = OpenWorkerChannel(&channel, nullptr);
  if (code != 0) return code;
  ControlChannel* ch = channel.view;
  HANDLE command[SCAN_SLOTS];
  HANDLE result[SCAN_SLOTS];
  SECURITY_ATTRIBUTES* sa = channel.eventSa.lpSecurityDescriptor ? &channel.eventSa : nullptr;
  for (int slot = 0; slot < SCAN_SLOTS; ++slot) {
    char name[OBJECT_NAME_WIDTH];
    command[slot] = CreateEvent(sa, TRUE, FALSE, ScanCommandEventName(name, engine, instance, slot));
    result[slot] = CreateEvent(sa, TRUE, TRUE, ScanResultEventName(name, engine, instance, slot));
    if (command[slot] == nullptr || result[slot] == nullptr) return 5;
    ResetEvent(command[slot]);
    SetEvent(result[slot]);
  }
  EngineStatus* self = EngineBlock(ch, engine, instance);
  int32_t& active = engine == ENGINE_KAV ? ch->ActiveKavInstance : ch->ActiveBdInstance;
  self->Pid = static_cast<uint32_t>(getpid());
  CopyText(self->StatusText, "Active. test responder");
  ChannelStore(self->Alive, 1);

  while (ChannelLoad(self->ShutdownRequest) == 0) {
    DWORD r = WaitForMultipleObjects(SCAN_SLOTS, command, FALSE, 200);
    if (r >= WAIT_OBJECT_0 + SCAN_SLOTS) continue;
    const int slot = static_cast<int>(r - WAIT_OBJECT_0);
    ScanSlot s = ScanSlotOf(ch, engine, instance, slot);
    CopyText(s.Result, SCAN_RESULT_WIDTH, SCAN_RESULT_SCANNING);
    ResetEvent(command[slot]);
    if (mode == "hang") continue;
    if (mode == "after-switch") {
      for (int i = 0; i < 6000 && ChannelLoad(active) == instance; ++i) usleep(10000);
    }
    if (mode == "finding" || mode == "long-finding" || mode == "damaged") {
      if (mode == "finding") {
        FormatScanFinding(s.Result, "Infected:Test-Finding");
      } else if (mode == "damaged") {
        FormatScanFinding(s.Result, "%s", SCAN_FINDING_DAMAGED);
      } else {
        FormatScanFinding(s.Result, "%s", std::string(SCAN_RESULT_WIDTH, 'L').c_str());
      }
      SetEvent(result[slot]);
      continue;
    }
    char path[SCAN_COMMAND_WIDTH];
    CopyText(path, ScanCommandPath(s.Command));
    switch (FileHoldsMarker(path)) {
      case 1: FormatScanFinding(s.Result, "Infected:EICAR-Test-File"); break;
      case 0: CopyText(s.Result, SCAN_RESULT_WIDTH, SCAN_RESULT_CLEAN); break;
      default: FormatScanFinding(s.Result, "Not Scanned. Cannot open file."); break;
    }
    SetEvent(result[slot]);
    ChannelStore(self->Alive, self->Alive >= 1000 ? 1 : self->Alive + 1);
  }
  ChannelStore(self->Alive, 0);
  return 0;
}
