/*
 * Builds a throwaway product tree under a temporary root, runs the copied worker programs in it as
 * child processes and removes it all again. KavInstall comes first, because the other functions
 * derive their paths from the root and product it fills in. KavCreateChannel then opens the shared
 * view through which the test watches a worker's Alive and asks it to shut down. KavRunUntilExit
 * chains the steps for a single worker.
 */
#include "tests/kaspersky/kav_installation.h"

#include <linux/capability.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/registry/registry.h"
#include "platform/time/systime.h"
#include "tests/support/test_root.h"

namespace fs = std::filesystem;

bool KavInstall(KavInstallation* inst, std::string* error) {
  // Cleared before anything can fail, so KavUninstall can follow a failed install and finds a null
  // view and descriptor.
  inst->channel = {};
  inst->sa = {};
  if (!EnterTestRoot("/tmp/vendrel-kav-XXXXXX", NewTestNamespace("kw"), &inst->root, error))
    return false;

  inst->product = inst->root + "/opt/vendrel";
  std::error_code ec;
  fs::create_directories(inst->product + "/debuglogs", ec);
  const std::string bin = VENDREL_BIN_DIR;
  for (ChannelEngine engine : {ENGINE_KAV, ENGINE_BD}) {
    const char* program = engine == ENGINE_KAV ? "QvxAvKScan" : "QvxAvScan";
    const char* library = engine == ENGINE_KAV ? "kavssdi.so" : "bdcore.so";
    if (engine == ENGINE_BD && !fs::exists(bin + "/" + program)) continue;  // not built
    if (!ec) fs::copy_file(bin + "/" + program, inst->product + "/" + program, ec);
    for (int instance = 1; instance <= 2 && !ec; ++instance) {
      std::string folder = KavInstanceFolder(*inst, instance, engine);
      fs::create_directories(folder, ec);
      if (!ec) fs::create_symlink(bin + "/" + library, folder + library, ec);
      for (const auto& entry : fs::directory_iterator(KavSignatureSet(engine), ec)) {
        if (entry.path().filename() == "README") continue;
        fs::copy_file(entry.path(), folder + entry.path().filename().string(), ec);
        if (ec) break;
      }
    }
  }
  if (ec) {
    *error = "cannot lay out the product folder: " + ec.message();
    return false;
  }
  return true;
}

std::string KavSignatureSet(ChannelEngine engine) {
  return std::string(VENDREL_SOURCE_DIR) +
         (engine == ENGINE_KAV ? "/dist/signatures/kaspersky" : "/dist/signatures/bitdefender");
}

std::string KavInstanceFolder(const KavInstallation& inst, int instance, ChannelEngine engine) {
  // Instance 2 of ENGINE_BD gives product + "/Av2/"; callers append file names directly, so the
  // trailing slash must stay.
  return inst.product + (engine == ENGINE_KAV ? "/AvK" : "/Av") + std::to_string(instance) + "/";
}

bool KavCreateChannel(KavInstallation* inst, std::string* error) {
  char reason[CHANNEL_REASON_WIDTH];
  // The descriptor is built first because the channel is opened with it; whichever call fails
  // leaves its text in reason.
  if (!BuildServiceDescriptor(&inst->sa, reason) ||
      !OpenServiceChannel(&inst->channel, &inst->sa, inst->product.c_str(), nullptr,
                          [](void*, int, HANDLE) { return true; }, nullptr, reason)) {
    *error = reason;
    return false;
  }
  return true;
}

pid_t KavStartWorker(const KavInstallation& inst, const char* argument, bool dropFileOverride,
                     ChannelEngine engine) {
  std::string program = inst.product + (engine == ENGINE_KAV ? "/QvxAvKScan" : "/QvxAvScan");
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    // The bounding set limits what a root process regains at execv, so the drop has to happen in
    // the child before it, and the parent keeps its rights.
    if (dropFileOverride &&
        (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
         prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
      _exit(126);
    execv(argv[0], argv);
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process.
    _exit(127);
  }
  return pid;
}

bool KavWaitServing(const KavInstallation& inst, int instance, pid_t pid, DWORD ms,
                    ChannelEngine engine) {
  // The channel must exist and the instance must have a block, as it is read on each pass.
  const EngineStatus* block = EngineBlock(inst.channel.view, engine, instance);
  ULONGLONG end = GetTickCount64() + ms;
  while (GetTickCount64() < end) {
    if (ChannelLoad(block->Alive) >= 1) return true;
    // Zero means the child still runs; anything else ends the wait without using up ms.
    if (waitpid(pid, nullptr, WNOHANG) != 0) return false;
    usleep(10000);
  }
  return false;
}

int KavWaitExit(pid_t pid, DWORD ms) {
  ULONGLONG end = GetTickCount64() + ms;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    // Exit code 74 gives 74, while death by SIGKILL (9) gives 128 + 9 = 137.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Tested after waitpid, so even ms = 0 looks at the process once.
    if (done < 0 || GetTickCount64() >= end) return -1;
    usleep(10000);
  }
}

int KavStopWorker(KavInstallation* inst, int instance, pid_t pid, DWORD ms,
                  ChannelEngine engine) {
  // Without a block, as for instance 0, no request can be made and the worker is waited for, then
  // killed.
  if (EngineStatus* block = EngineBlock(inst->channel.view, engine, instance))
    ChannelStore(block->ShutdownRequest, 1);
  int status = KavWaitExit(pid, ms);
  if (status < 0) {
    kill(pid, SIGKILL);
    // Collects the killed child so no zombie stays; the caller still gets -1.
    KavWaitExit(pid, 10000);
  }
  return status;
}

void KavUninstall(KavInstallation* inst) {
  if (inst->channel.view) CloseServiceChannel(&inst->channel);
  if (inst->sa.lpSecurityDescriptor) LocalFree(inst->sa.lpSecurityDescriptor);
  // Nulled so that a second call does not free it twice.
  inst->sa.lpSecurityDescriptor = nullptr;
  std::error_code ignored;
  // Symlinks are removed as links, so the libraries in the build folder survive.
  if (!inst->root.empty()) fs::remove_all(inst->root, ignored);
}

bool KavRunUntilExit(ChannelEngine engine, bool channel, int instance,
                     const std::vector<std::string>& removed, DWORD ms, WorkerExit* out,
                     std::string* error) {
  *out = {};
  KavInstallation inst;
  if (!KavInstall(&inst, error) || (channel && !KavCreateChannel(&inst, error))) {
    KavUninstall(&inst);
    return false;
  }
  out->instanceFolder = KavInstanceFolder(inst, instance, engine);
  for (const std::string& name : removed) fs::remove(out->instanceFolder + name);
  EngineStatus* block = EngineBlock(inst.channel.view, engine, instance);
  if (block) ChannelStore(block->Alive, 5);
  std::string argument = "Av" + std::to_string(instance);
  pid_t pid = KavStartWorker(inst, argument.c_str(), false, engine);
  out->status = KavWaitExit(pid, ms);
  // With ms 0 the worker gets one last look before the kill, and out->status stays -1.
  if (out->status < 0) KavStopWorker(&inst, instance, pid, 0, engine);
  if (block) {
    // Copied before KavUninstall closes the view that block points into.
    out->block = *block;
    // Maps 1 to 2 and 2 to 1, so with a channel instance must be 1 or 2.
    out->other = *EngineBlock(inst.channel.view, engine, 3 - instance);
  }
  KavUninstall(&inst);
  return true;
}
