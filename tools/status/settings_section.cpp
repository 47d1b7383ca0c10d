#include "tools/status/settings_section.h"

#include <memory>
#include <string>
#include <vector>

#include "filter/state/configuration.h"
#include "filter/state/startup_report.h"

void PrintSettings(FILE* out) {
  auto settings = std::make_unique<Settings>();
  ResetSettings(settings.get());
  ReadRegistrySettings(settings.get());
  DebugLog silent;  // never opened: the plug-in's log stays the plug-in's
  ReadConfigurationFile(settings.get(), &silent, "");
  std::vector<std::string> lines;
  StartupReportLines(*settings, &lines);
  fprintf(out, "Settings (as the plug-in reads them when it starts):\n");
  for (const std::string& line : lines) fprintf(out, "  %s\n", line.c_str());
  fflush(out);
}
