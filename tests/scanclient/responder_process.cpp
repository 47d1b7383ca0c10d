#include "tests/scanclient/responder_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>
#include <pwd.h>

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
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool MakeTestRoot(const char* prefix, std::string* root, std::string* ns) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;
  *root = pattern;
  setenv("VENDREL_ROOT", root->c_str(), 1);
  static int counter = 0;
  *ns = std::string(prefix) + std::to_string(getpid()) + "x" + std::to_string(++counter) + "-";
  setenv("VENDREL_NAMESPACE", ns->c_str(), 1);
  const passwd* user = getpwuid(geteuid());
  const group* grp = getgrgid(getegid());
  return user != nullptr && grp != nullptr &&
         RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "ServiceAccount", user->pw_name) == 0 &&
         RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "ProductGroup", grp->gr_name) == 0;
}

void RemoveTestRoot(const std::string& root, const std::string& ns) {
  if (root.empty()) return;
  std::system(("rm -rf '" + root + "' /dev/shm/vendrel" + ns + "*").c_str());
}
