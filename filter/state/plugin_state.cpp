#include "filter/state/plugin_state.h"

#include <cstdarg>
#include <cstdio>

PluginState g_plugin;

void LogF(char* buf, size_t size, const char* fmt, ...) {
  if (!LogOn() || size == 0) return;
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, size, fmt, args);
  va_end(args);
  Log(buf);
}
