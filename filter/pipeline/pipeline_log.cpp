/*
 * Hands flag tests and ready texts straight to the plug-in's log, and builds formatted entries in
 * a stack buffer first.
 */
#include "filter/pipeline/pipeline_log.h"

#include <cstdarg>
#include <cstdio>

#include "filter/state/plugin_state.h"

bool PipelineLogOn() { return LogOn(); }

void PipelineLogText(const char* text) { Log(text); }

void PipelineLogFormat(const char* format, ...) {
  char text[kPipelineLogLine];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Log(text);
}
