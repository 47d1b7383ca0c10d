// HttpFilterProc on a pass-through request, and FindNoCase against the copy-and-compare search
// it replaces.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filter/pipeline/content_action.h"
#include "filter/pipeline/detect_real_type.h"
#include "filter/pipeline/handlers.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/text_helpers.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/isapi/httpfilt.h"
#include "tests/scanclient/responder_process.h"
#include "tests/support/filter_test_host.h"

namespace {

const std::string kRequest =
    "GET http://www.example.test/downloads/setup-4.2.1.exe HTTP/1.1\r\n"
    "Host: www.example.test\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Referer: http://www.example.test/downloads/\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark; consent=yes\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n\r\n";

// The search as it was first written: zeroed copies two bytes longer, upper-cased, compared.
int NaiveFindNoCase(const void* hay, DWORD hayLen, const void* needle, DWORD needleLen) {
  if (!hay || !needle || !hayLen || !needleLen || needleLen > hayLen) return -1;
  char* h = static_cast<char*>(calloc(hayLen + 2, 1));
  char* n = static_cast<char*>(calloc(needleLen + 2, 1));
  if (!h || !n) {
    free(h);
    free(n);
    return -1;
  }
  memcpy(h, hay, hayLen);
  memcpy(n, needle, needleLen);
  UpperAscii(h, hayLen);
  UpperAscii(n, needleLen);
  int found = -1;
  for (DWORD i = 0; i + needleLen <= hayLen; ++i)
    if (memcmp(h + i, n, needleLen) == 0) {
      found = static_cast<int>(i);
      break;
    }
  free(h);
  free(n);
  return found;
}

struct SearchCase {
  std::string hay;
  std::string needle;
};

SearchCase Case(int which) {
  switch (which) {
    case 0: return {kRequest, "get "};                  // "begins with" test
    case 1: return {kRequest, "\naccept-encoding:"};    // header found late
    case 2: return {kRequest, "\nrange: bytes="};       // header absent
    default: {
      std::string body(64 * 1024, '\0');
      for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>("abcdefgh <>/\r\n"[i % 15]);
      return {body, "</html>"};                          // a 64 KiB body without the needle
    }
  }
}

const char* const kCaseNames[] = {"begins_with", "header_found", "header_absent", "body_64k"};

void BM_FindNoCase(benchmark::State& state) {
  SearchCase c = Case(static_cast<int>(state.range(0)));
  state.SetLabel(kCaseNames[state.range(0)]);
  DWORD hayLen = state.range(0) == 0 ? 4 : static_cast<DWORD>(c.hay.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(FindNoCase(c.hay.data(), hayLen, c.needle.data(),
                                        static_cast<DWORD>(c.needle.size()), 0xDAFA0000));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * hayLen);
}
BENCHMARK(BM_FindNoCase)->DenseRange(0, 3);

void BM_NaiveFindNoCase(benchmark::State& state) {
  SearchCase c = Case(static_cast<int>(state.range(0)));
  state.SetLabel(kCaseNames[state.range(0)]);
  DWORD hayLen = state.range(0) == 0 ? 4 : static_cast<DWORD>(c.hay.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(NaiveFindNoCase(c.hay.data(), hayLen, c.needle.data(),
                                             static_cast<DWORD>(c.needle.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * hayLen);
}
BENCHMARK(BM_NaiveFindNoCase)->DenseRange(0, 3);

// DetectRealType on a held body: 0 a 64 KiB page, looked through for an archive behind its start;
// 1 a 32,774-byte binary start of no type (the type window), looked through the same way; 2 an
// executable, decided by its first bytes alone.
void BM_DetectRealType(benchmark::State& state) {
  static const char* const kNames[] = {"page_64k", "binary_window", "executable"};
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
  std::string body;
  switch (state.range(0)) {
    case 0:
      body = "<html><body>";
      while (body.size() < 65536) body += "<p>Quarterly figures, nothing unusual.</p>\n";
      break;
    case 1:
      body.assign(kTypeWindowBytes, '\0');
      for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
      break;
    default:
      body = "MZ" + std::string(65534, '\x01');
  }
  std::string held = header + body;
  RequestObject obj;
  memset(&obj, 0, sizeof obj);
  obj.data = reinterpret_cast<BYTE*>(held.data());
  obj.held = static_cast<DWORD>(held.size());
  obj.capacity = obj.held;
  obj.responseHeaderLength = static_cast<DWORD>(header.size());
  CopyText(obj.decodedUrl, "http://www.example.test/downloads/file");
  for (auto _ : state) {
    DetectRealType(&obj, 0xDAFA0000);
    benchmark::DoNotOptimize(obj.realType);
  }
  state.SetLabel(kNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DetectRealType)->DenseRange(0, 2);

// One whole request on a kept-alive connection: the request in two chunks, a 256 KiB response
// in 16 KiB chunks (the header in the first), END_OF_REQUEST.
void BM_HttpFilterProcPassThrough(benchmark::State& state) {
  auto table = std::make_unique<RtDataTable>();
  AttachRtDataTable(table.get());
  std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 262144\r\n\r\n";
  response += std::string(262144, 'z');
  const size_t chunk = static_cast<size_t>(state.range(0));
  FilterTestConnection c(HttpFilterProc, kFilterFlags);
  const std::vector<size_t> requestCuts = {kRequest.size() / 2};
  for (auto _ : state) {
    c.ClientData(kRequest, requestCuts);
    c.ServerData(response, chunk);
    c.EndOfRequest();
    c.ClearOutput();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kRequest.size() + response.size()));
  AttachRtDataTable(nullptr);
}
BENCHMARK(BM_HttpFilterProcPassThrough)->Arg(4096)->Arg(16384)->Arg(65536);

// The plug-in as an installation runs it: traffic scanning on with the Kaspersky engine, the
// built-in scan exclusion list, the monitoring stores and the table open, the channel of a root and namespace of its own, a slot
// responder serving instance AvK1. Made once for the whole run.
struct Installation {
  std::string root, ns;
  pid_t responder = -1;
  std::unique_ptr<RtDataTable> table = std::make_unique<RtDataTable>();
  bool ready = false;

  Installation() {
    if (!MakeTestRoot("vbench", &root, &ns)) return;
    ResetSettings(&g_plugin.settings);
    CopyText(g_plugin.settings.scanningDirectory, (root + "/Proc").c_str());
    g_plugin.settings.trafficScanOn = 1;
    g_plugin.settings.avScanOn = 0;
    g_plugin.settings.avkScanOn = 1;
    AttachRtDataTable(table.get());
    OpenMonitoringStores(&g_plugin.stores, "");
    FilterChannelSettings channel{nullptr, false, true};
    if (!OpenFilterChannel(&g_plugin.channel, channel, nullptr)) return;
    g_plugin.channel.view->ActiveKavInstance = 1;
    responder = StartResponder(VENDREL_BIN_DIR, g_plugin.channel.view, ENGINE_KAV, 1);
    ready = responder > 0;
  }
  ~Installation() {
    StopResponder(responder);
    CloseFilterChannel(&g_plugin.channel);
    CloseMonitoringStores(&g_plugin.stores);
    AttachRtDataTable(nullptr);
    RemoveTestRoot(root, ns);
  }
};

Installation& TheInstallation() {
  static Installation installation;
  return installation;
}

// One small object (1 KiB) per request on a kept-alive connection through the installation:
// arg 0 a page that passes, arg 1 the same bytes as an octet stream the table holds and scans
// (every download scanned, as with the unknown-type row set to 1).
void BM_SmallObject(benchmark::State& state) {
  Installation& inst = TheInstallation();
  if (!inst.ready) {
    state.SkipWithError("no installation (channel or responder)");
    return;
  }
  const bool scanned = state.range(0) == 1;
  g_plugin.settings.actions.realTypes[0].action = scanned ? SCANNER_SCAN : SCANNER_PASS;
  const std::string body(1024, 'x');
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: " +
                               std::string(scanned ? "application/octet-stream" : "text/html") +
                               "\r\nContent-Length: 1024\r\n\r\n" + body;
  FilterTestConnection c(HttpFilterProc, kFilterFlags);
  c.SetVariable("URL", "http://www.example.test/downloads/setup-4.2.1.exe");
  const std::vector<size_t> requestCuts = {kRequest.size()};
  for (auto _ : state) {
    c.ClientData(kRequest, requestCuts);
    c.ServerData(response, response.size());
    c.EndOfRequest();
    c.ClearOutput();
  }
  state.SetLabel(scanned ? "scanned" : "passed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  g_plugin.settings.actions.realTypes[0].action = SCANNER_PASS;
}
BENCHMARK(BM_SmallObject)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime()->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
