#include "filter/pipeline/pipeline_log.h"

#include <cstdarg>
#include <cstdio>

bool PipelineLogOn() { return false; }

void PipelineLogText(const char* text) { (void)text; }

void PipelineLogFormat(const char* format, ...) {
  char text[kPipelineLogLine];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  PipelineLogText(text);
}
