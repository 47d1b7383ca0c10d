// HttpFilterProc through the in-process test host on arbitrary client and server byte streams,
// cut into arbitrary chunks: each input is one connection carrying the same request and response
// twice (the request object is reused), with the switches its first byte chooses. Scanning runs
// without a ControlChannel, so every scan is refused at once; nothing may crash, leak or hang.
//
// Input: byte 0 switches (bit 0 traffic scanning, 1 the Kaspersky engine, 2 the status window
// for any client, 3 the client gone after the request, 4 a proxy user), byte 1 the chunk size
// seed, bytes 2-3 the client stream's length (little-endian), the client stream, the server
// stream.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/time/systime.h"
#include "tests/support/filter_test_host.h"
#include "tests/fuzz/fuzz_root.h"

namespace {

std::string g_root;
std::unique_ptr<RtDataTable> g_table;

// Chunk sizes from a small generator seeded by the input, 1 to 4,096 bytes.
std::vector<size_t> Cuts(uint8_t seed, size_t total) {
  std::vector<size_t> cuts;
  uint32_t x = seed * 2654435761u + 1;
  for (size_t sum = 0; sum < total && cuts.size() < 64;) {
    x = x * 1103515245u + 12345u;
    const size_t n = 1 + (x >> 16) % (seed & 1 ? 4096 : 97);
    cuts.push_back(n);
    sum += n;
  }
  return cuts;
}

// The request line's target, as the proxy puts it into the URL variable.
std::string TargetOf(const std::string& request) {
  const size_t a = request.find(' ');
  if (a == std::string::npos) return "";
  const size_t b = request.find_first_of(" \r\n", a + 1);
  return request.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = MakeFuzzRoot("filter");
  if (!FsCreateFolders((g_root + "/Proc").c_str())) abort();
  // Waits and sleeps of the pipeline run on the seam's clock: they pass at once.
  TimeSeamFreeze(FILETIME_UNIX_EPOCH + 17000000000000000ULL);
  ResetSettings(&g_plugin.settings);
  CopyText(g_plugin.settings.scanningDirectory, (g_root + "/Proc").c_str());
  g_table = std::make_unique<RtDataTable>();
  AttachRtDataTable(g_table.get());
  OpenMonitoringStores(&g_plugin.stores, "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t flags = data[0];
  const uint8_t seed = data[1];
  size_t clientLen = data[2] | (data[3] << 8);
  data += 4;
  size -= 4;
  if (clientLen > size) clientLen = size;
  const std::string client(reinterpret_cast<const char*>(data), clientLen);
  const std::string server(reinterpret_cast<const char*>(data) + clientLen, size - clientLen);

  // A connection that ends without END_OF_REQUEST leaves its temp file for the maintenance
  // thread's half-hourly clean-up, as in the proxy; here the folder is emptied now and then.
  static unsigned inputs = 0;
  if (++inputs % 512 == 0) {
    std::error_code ignored;
    std::filesystem::remove_all(g_root + "/Proc", ignored);
    FsCreateFolders((g_root + "/Proc").c_str());
  }
  Settings& s = g_plugin.settings;
  s.trafficScanOn = flags & 1;
  s.avkScanOn = (flags >> 1) & 1;
  s.statusWindowForAnyClient = (flags >> 2) & 1;
  {
    FilterTestConnection c(HttpFilterProc, kFilterFlags);
    c.SetVariable("URL", TargetOf(client));
    if (flags & 16) c.SetVariable("REMOTE_USER", "DOMAIN\\user");
    for (int round = 0; round < 2 && !c.Ended(); ++round) {
      c.SetClientGone(false);
      c.ClientData(client, Cuts(seed, client.size()));
      if (c.Ended()) break;
      if (flags & 8) c.SetClientGone(true);
      c.ServerData(server, Cuts(seed + 1, server.size()));
      if (c.Ended()) break;
      c.EndOfRequest();
    }
  }
  return 0;
}
