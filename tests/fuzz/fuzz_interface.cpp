// The web interface on arbitrary interface URLs and form bodies, through HttpFilterProc and the
// test host as a browser's request would come (pages, files, forms, commands, the scanner page's
// action-table tokens), plus the path check and the list form on their own. The settings are
// reset before every input, so one input's form never decides the next one's access.
//
// Input: byte 0 the mode (0 GET, 1 POST with the bytes after the first "\n\n" as its body,
// 2 the list form on the list of scan-excluded sites, 3 the path check alone), then the path
// after the interface address.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/interface_access.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/saved_file.h"
#include "filter/state/plugin_state.h"
#include "filter/webui/config_forms.h"
#include "filter/webui/interface.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/registry/registry.h"
#include "platform/time/systime.h"
#include "tests/support/filter_test_host.h"
#include "tests/fuzz/fuzz_root.h"

namespace {

std::string g_root;
std::unique_ptr<RtDataTable> g_table;

void ResetState() {
  Settings& s = g_plugin.settings;
  ResetSettings(&s);
  const std::string product = g_root + "/opt/vendrel";
  CopyText(s.path, product.c_str());
  CopyText(s.scanningDirectory, (product + "/Proc").c_str());
  CopyText(s.configFile, (product + "/VedraCfg.txt").c_str());
  s.trafficScanOn = 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = MakeFuzzRoot("interface");
  const std::string product = g_root + "/opt/vendrel";
  if (!FsCreateFolders((product + "/Proc").c_str()) ||
      !FsCreateFolders((product + "/Interface").c_str()) ||
      !FsCreateFolders((product + "/debuglogs").c_str()))
    abort();
  FsReplaceFile((product + "/Interface/a.htm").c_str(), "<html>a</html>", 14);
  RegWriteString(VENDREL_REGISTRY_KEY, "Path", product.c_str());
  TimeSeamFreeze(FILETIME_UNIX_EPOCH + 17000000000000000ULL);
  ResetState();
  g_table = std::make_unique<RtDataTable>();
  AttachRtDataTable(g_table.get());
  OpenMonitoringStores(&g_plugin.stores, "");
  SetInterfaceEntries(ServeInterface, ServeSavedFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 4;
  std::string path(reinterpret_cast<const char*>(data) + 1, size - 1);
  ResetState();
  if (mode == 3) {
    InterfacePathRefused(path.c_str());
    return 0;
  }
  if (mode == 2) {
    Settings& s = g_plugin.settings;
    const ListTarget target{s.scanExcludedURLs, sizeof s.scanExcludedURLs, "SCAN",
                            "ScanExcludedURLs", "%s\r\n"};
    ApplyListForm(path.c_str(), target, 1);
    return 0;
  }
  std::string body;
  if (mode == 1) {
    const size_t cut = path.find("\n\n");
    if (cut != std::string::npos) {
      body = path.substr(cut + 2);
      path.resize(cut);
    }
  }
  for (char& c : path)
    if (c == '\r' || c == '\n' || c == ' ' || c == '\0') c = '_';
  const std::string url = "http://vendrel.invalid/56058monitor.isa" + path;
  std::string request = (mode == 1 ? "POST " : "GET ") + url + " HTTP/1.1\r\nHost: vendrel.invalid\r\n";
  if (mode == 1) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  FilterTestConnection c(HttpFilterProc, kFilterFlags);
  c.SetVariable("URL", url);
  c.ClientData(request, 1 + data[0] % 200);
  if (!c.Ended()) c.EndOfRequest();
  return 0;
}
