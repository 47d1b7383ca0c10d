// /proc/<pid>/stat of a process (or /proc/<pid>/task/<tid>/stat of one of its threads), read
// by the layers that tell live processes from dead ones.
#pragma once

#include <cstdint>

// The fields after the command name, starting with the state letter ("S 1 ..."); null when the
// task is gone or its file cannot be read, with errno telling which (ENOENT or ESRCH: gone). The name in parentheses may hold anything, so the
// fields begin after the last ')'.
const char* ProcStatFields(int pid, int tid, char (&buf)[1024]);

// Start time of a live task (tid 0: the process) in clock ticks since boot, 0 when it is gone
// or a zombie: with its pid it names a process, so a reused pid is not taken for the old one.
uint64_t ProcStartTime(int pid, int tid);
