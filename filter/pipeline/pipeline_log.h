// The pipeline's debug log calls. PLOG formats only when the log is on, so a call costs one flag
// test when it is off. Entries are cut to kPipelineLogLine bytes.
#pragma once

#include "platform/base/wintypes.h"

constexpr size_t kPipelineLogLine = 4096;

bool PipelineLogOn();
// Appends text as one entry (the log adds the time prefix).
void PipelineLogText(const char* text);
void PipelineLogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define PLOG(...)                                    \
  do {                                               \
    if (PipelineLogOn()) PipelineLogFormat(__VA_ARGS__); \
  } while (0)
