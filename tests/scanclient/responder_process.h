// Starting and stopping slot responders (scan_responder) from a test: each one serves the slots
// of one engine instance in a process of its own, in the namespace and root of the caller's
// environment.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/control_channel.h"
#include "tests/support/test_root.h"

// Starts "scan_responder Av|AvK instance mode" from binDir and waits (up to a minute) until it
// serves its slots (its Alive is set in view). -1 when it did not start or exited.
pid_t StartResponder(const char* binDir, ControlChannel* view, ChannelEngine engine, int instance,
                     const char* mode = "answer");
// Kills the responder and collects it.
void StopResponder(pid_t pid);
