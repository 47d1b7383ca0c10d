// Plays a scanner worker for the service's tests: copied into a product folder under a
// worker's name ("QvxAvScan", "QvxAvKScan") and started with "Av1" or "Av2", it keeps the
// EngineStatus block of its instance as a worker does. The file "<name>-<argument>.mode"
// beside it chooses the behaviour:
//   serve   (default) heartbeat every 100 ms, stop on the shutdown request
//   ignore  heartbeat, never stop
//   still   alive but the heartbeat never moves
//   fail    the engine did not start: failure count 1, exit
//   die     ends before it ever comes alive, without a failure count
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "common/channel_sequences.h"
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
  ChannelStore(block->Alive, 1);
  for (;;) {
    usleep(100 * 1000);
    if (mode != "ignore" && ChannelLoad(block->ShutdownRequest)) break;
    if (mode != "still") ChannelStore(block->Alive, ChannelLoad(block->Alive) % 1000 + 1);
  }
  ChannelStore(block->Alive, 0);
  return 74;
}
