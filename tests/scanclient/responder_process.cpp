/*
 * Runs a scan responder as a child process, using its Alive field in the shared channel as the
 * ready signal. The pid returned to the caller is what StopResponder later needs to kill and reap
 * it.
 */
#include "tests/scanclient/responder_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>


#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/registry/registry.h"

extern char** environ;

pid_t StartResponder(const char* binDir, ControlChannel* view, ChannelEngine engine, int instance,
                     const char* mode) {
  EngineStatus* block = EngineBlock(view, engine, instance);
  if (block == nullptr) return -1;
  // Cleared before the spawn: a nonzero value left by an earlier responder would end the wait
  // below at once.
  ChannelStore(block->Alive, 0);
  const std::string program = std::string(binDir) + "/scan_responder";
  const std::string number = std::to_string(instance);
  const char* argv[] = {program.c_str(), engine == ENGINE_BD ? "Av" : "AvK", number.c_str(), mode,
                        nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ChannelLoad(block->Alive) == 0) {
    if (std::chrono::steady_clock::now() > deadline || waitpid(pid, nullptr, WNOHANG) != 0) {
      StopResponder(pid);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pid;
}

void StopResponder(pid_t pid) {
  // StartResponder's -1 must not reach kill, where it would signal every process the caller may
  // signal.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

