// The profile reader and the plug-in's configuration on an arbitrary VedraCfg.txt: the reads
// start-up makes (LoadConfiguration), the start-up report with its checks, the section and key
// lists, and a write that must come back on the next read while the rest of the file stays.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "filter/state/configuration.h"
#include "filter/state/startup_report.h"
#include "platform/fs/fs.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "tests/fuzz/fuzz_root.h"

namespace {

std::string g_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string root = MakeFuzzRoot("profile");
  const std::string product = root + "/opt/vendrel";
  if (!FsCreateFolders(product.c_str())) abort();
  if (RegWriteString(VENDREL_REGISTRY_KEY, "Path", product.c_str()) != 0) abort();
  g_file = product + "/VedraCfg.txt";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!FsReplaceFile(g_file.c_str(), data, size)) abort();
  auto settings = std::make_unique<Settings>();
  DebugLog log;
  LoadConfiguration(settings.get(), &log, "", nullptr);
  std::vector<std::string> lines;
  StartupReportLines(*settings, &lines);

  std::vector<char> names(size + 2);
  GetPrivateProfileString(nullptr, nullptr, "", names.data(), static_cast<DWORD>(names.size()),
                          g_file.c_str());
  const char* section = names[0] ? names.data() : "TrafficScan";
  const std::string first = section;
  std::vector<char> keys(size + 2);
  GetPrivateProfileString(first.c_str(), nullptr, "", keys.data(), static_cast<DWORD>(keys.size()),
                          g_file.c_str());

  // A write of a key (when the layer takes the names) reads back as written.
  if (WritePrivateProfileString(first.c_str(), "FuzzKey", "v 1", g_file.c_str())) {
    char back[8] = {};
    GetPrivateProfileString(first.c_str(), "FuzzKey", "", back, sizeof back, g_file.c_str());
    if (strcmp(back, "v 1") != 0) abort();
  }
  return 0;
}
