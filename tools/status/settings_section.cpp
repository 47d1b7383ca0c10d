#include "tools/status/settings_section.h"

#include <memory>
#include <string>
#include <vector>

#include "array/shared_config.h"
#include "filter/state/configuration.h"
#include "filter/state/startup_report.h"

namespace {

// A member of an array: the state line the running plug-in keeps (in step with etcd, or lost).
void PrintArrayState(FILE* out, const Settings& settings) {
  ArraySettings array;
  if (!ReadArraySettings(VENDREL_REGISTRY_KEY, &array)) return;
  const std::string line = ReadSharedConfigStateFile(std::string(settings.path) + "/ArrayState.txt");
  if (!line.empty())
    fprintf(out, "  %s\n", line.c_str());
  else
    fprintf(out, "  Array: etcd %s under %s; the plug-in has not joined it yet\n",
            array.endpoints.c_str(), array.prefix.c_str());
}

}  // namespace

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
  PrintArrayState(out, *settings);
  fflush(out);
}
