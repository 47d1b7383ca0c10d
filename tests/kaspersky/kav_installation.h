// A whole scanner worker installation in a temporary machine root, for tests and the
// benchmarks: a namespace of its own, the product's principals mapped onto the running
// account, a product folder holding copies of QvxAvKScan and QvxAvScan (their folder is where
// they look for their instance folders), "debuglogs", the instance folders "AvK1" and "AvK2"
// with kavssdi.so and the default signature set, and "Av1" and "Av2" with bdcore.so and the
// default rule set (when they are built); the channel made by the service's sequence. The
// engine arguments default to Kaspersky.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/channel_sequences.h"

struct KavInstallation {
  std::string root;     // VENDREL_ROOT
  std::string product;  // the product folder
  SECURITY_ATTRIBUTES sa;
  ServiceChannel channel;  // view null until KavCreateChannel
};

// False with the reason in *error.
bool KavInstall(KavInstallation* inst, std::string* error);
// The default signature set the instance folders of the engine get.
std::string KavSignatureSet(ChannelEngine engine = ENGINE_KAV);
// The instance folder "AvK<n>" (or "Av<n>") of the product folder, with a trailing "/".
std::string KavInstanceFolder(const KavInstallation& inst, int instance,
                              ChannelEngine engine = ENGINE_KAV);
bool KavCreateChannel(KavInstallation* inst, std::string* error);
// Starts the copied QvxAvKScan (or QvxAvScan) with one argument. dropFileOverride: the worker
// loses the super-user's right to read any file (for unreadable-file cases when run as root).
pid_t KavStartWorker(const KavInstallation& inst, const char* argument, bool dropFileOverride,
                     ChannelEngine engine = ENGINE_KAV);
// Waits until the instance's Alive is at least 1 (true) or the process ended (false).
bool KavWaitServing(const KavInstallation& inst, int instance, pid_t pid, DWORD ms,
                    ChannelEngine engine = ENGINE_KAV);
// The exit status, 128 + signal for a killed process, -1 when it is still running after ms.
int KavWaitExit(pid_t pid, DWORD ms);
// Sets the instance's ShutdownRequest and waits for the exit; kills it after ms.
int KavStopWorker(KavInstallation* inst, int instance, pid_t pid, DWORD ms,
                  ChannelEngine engine = ENGINE_KAV);
void KavUninstall(KavInstallation* inst);

// A worker run until it exits in an installation of its own: with the channel or without it,
// with the named files removed from its instance folder first, its block's Alive at 5 as a dead
// predecessor may have left it. Killed after ms (status -1).
struct WorkerExit {
  int status;
  EngineStatus block;  // the instance's, as the worker left it
  EngineStatus other;  // the other instance's
  std::string instanceFolder;
};
bool KavRunUntilExit(ChannelEngine engine, bool channel, int instance,
                     const std::vector<std::string>& removed, DWORD ms, WorkerExit* out,
                     std::string* error);
