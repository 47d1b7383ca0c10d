// Plays a scanner worker for the service's tests: copied into a product folder under a
// worker's name ("QvxAvScan", "QvxAvKScan") and started with "Av1" or "Av2", it keeps the
// EngineStatus block of its instance as a worker does. The file "<name>-<argument>.mode"
// beside it chooses the behaviour:
//   serve   (default) heartbeat every 100 ms, stop on the shutdown request; every file posted
//           to a scan slot of its instance is answered "7 Infected:Vendrel.Test.Worker"
//   blind   as serve, but every file is answered "255 Clean. OK." (signatures that find nothing)
//   deaf    as serve, but the scan slots are never served (a scan never gets an answer)
//   ignore  as serve, never stop
//   still   alive but the heartbeat never moves
//   fail    the engine did not start: failure count 1, exit
//   die     ends before it ever comes alive, without a failure count
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "common/channel_sequences.h"
#include "common/scan_slot_events.h"
#include "common/scan_slot_protocol.h"
#include "platform/base/text.h"
#include "platform/process/process.h"

int main(int argc, char** argv) {
  const std::string exe = OwnExecutablePath();
  const std::string name = exe.substr(exe.rfind('/') + 1);
  const char* argument = argc > 1 ? argv[1] : "";
  std::string mode = "serve";
  std::ifstream(OwnExecutableFolder() + "/" + name + "-" + argument + ".mode") >> mode;

  WorkerChannel channel;
  int rc = OpenWorkerChannel(&channel, nullptr);
  if (rc != 0) return rc;
  ChannelEngine engine = name == "QvxAvScan" ? ENGINE_BD : ENGINE_KAV;
  EngineStatus* block = EngineBlock(channel.view, engine, WorkerInstanceNumber(argument));
  if (!block) return 2;
  ChannelStore(block->Pid, GetCurrentProcessId());
  if (mode == "fail") {
    ChannelStore(block->FailureCount, 1u);
    ChannelStore(block->Alive, 0);
    return 152;
  }
  if (mode == "die") return 1;
  const int instance = WorkerInstanceNumber(argument);
  HANDLE command[SCAN_SLOTS] = {}, result[SCAN_SLOTS] = {};
  const bool slots = mode != "deaf" && mode != "still";
  const SlotEventTexts texts = {"[%d] %s", "[%d] %s", "[%d] %x"};
  if (slots && !SetUpScanSlotEvents(channel.view, engine, instance, &channel.eventSa, nullptr,
                                    texts, command, result))
    return WORKER_EXIT_NO_EVENT;
  ChannelStore(block->Alive, 1);
  for (;;) {
    if (!slots) {
      usleep(100 * 1000);
    } else {
      const DWORD r = WaitForMultipleObjects(SCAN_SLOTS, command, FALSE, 100);
      if (r < WAIT_OBJECT_0 + SCAN_SLOTS) {
        const int slot = static_cast<int>(r - WAIT_OBJECT_0);
        ResetEvent(command[slot]);
        CopyText(ScanSlotOf(channel.view, engine, instance, slot).Result, SCAN_RESULT_WIDTH,
                 mode == "blind" ? SCAN_RESULT_CLEAN : "7 Infected:Vendrel.Test.Worker");
        SetEvent(result[slot]);
        continue;
      }
    }
    if (mode != "ignore" && ChannelLoad(block->ShutdownRequest)) break;
    if (mode != "still") ChannelStore(block->Alive, ChannelLoad(block->Alive) % 1000 + 1);
  }
  ChannelStore(block->Alive, 0);
  return 74;
}
