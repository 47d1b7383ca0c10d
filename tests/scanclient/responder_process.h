// Starting and stopping slot responders (scan_responder) from a test: each one serves the slots
// of one engine instance in a process of its own, in the namespace and root of the caller's
// environment.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/control_channel.h"

// Starts "scan_responder Av|AvK instance mode" from binDir and waits (up to a minute) until it
// serves its slots (its Alive is set in view). -1 when it did not start or exited.
pid_t StartResponder(const char* binDir, ControlChannel* view, ChannelEngine engine, int instance,
                     const char* mode = "answer");
// Kills the responder and collects it.
void StopResponder(pid_t pid);

// A temporary machine root and a kernel-object namespace of the caller's own, both set in this
// process's environment, with the product's principals mapped onto the running account.
bool MakeTestRoot(const char* prefix, std::string* root, std::string* ns);
// Removes the root and what the namespace left in /dev/shm.
void RemoveTestRoot(const std::string& root, const std::string& ns);
