// The start page: the gateway's state at a glance above the links to every page. The engines
// (serving or not, their signatures' date, count and source), the last 24 hours' requests, bytes and refusals as bar
// charts drawn in the page (inline SVG, built here from the plug-in's own counts: no script, no
// outside resource), and the last refusals of the blocked-request log with their references.
// The state is written into Index.htm where it holds the mark "<!--gateway state-->" (in front
// of the file when it has none).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/control_channel.h"
#include "common/signature_source.h"
#include "common/version_file.h"
#include "filter/pipeline/interface_access.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/server_variables.h"
#include "filter/state/plugin_state.h"
#include "filter/webui/interface_files.h"
#include "filter/webui/pages.h"
#include "platform/base/text.h"

namespace {

constexpr char kStateMark[] = "<!--gateway state-->";
constexpr size_t kRefusalsShown = 8;

// One engine as the start page shows it.
struct EngineGlance {
  const char* name;
  const char* state;  // data-state: serving, starting, stopped, off, no-service
  const char* stateText;
  bool serving;
  bool dated;
  SYSTEMTIME signatureDate;  // UTC, when dated
  bool testSet;              // the set an installation starts with
  uint32_t signatureCount;   // what the instance's engine loaded; 0 until it has
  char source[SIGNATURE_SOURCE_WIDTH];  // where the set came from (common/signature_source.h)
};

EngineGlance LookAtEngine(bool kaspersky) {
  EngineGlance e{};
  e.name = kaspersky ? "Kaspersky" : "BitDefender";
  const unsigned on = kaspersky ? g_plugin.settings.avkScanOn : g_plugin.settings.avScanOn;
  const ControlChannel* c = g_plugin.channel.view;
  const int32_t active = c == nullptr ? 0 : kaspersky ? c->ActiveKavInstance : c->ActiveBdInstance;
  if (on == 0 && active != 1 && active != 2) {
    e.state = "off";
    e.stateText = "Switched off";
    return e;
  }
  if (c == nullptr) {
    e.state = "no-service";
    e.stateText = "Not serving: the service's channel is missing";
    return e;
  }
  if (active != 1 && active != 2) {
    const bool starting = (kaspersky ? c->KavStartGrace : c->BdStartGrace) != 0;
    e.state = starting ? "starting" : "stopped";
    e.stateText = starting ? "Not serving yet: starting" : "Not serving";
    return e;
  }
  const EngineStatus& instance = (kaspersky ? c->KavInstance : c->BdInstance)[active - 1];
  // An engine switched off in the scanning settings may still serve: the gateway does not ask
  // it, and the page says so, with the signatures it holds.
  e.state = on != 0 ? "serving" : "off";
  e.stateText = on != 0 ? "Serving" : "Serving, but switched off in the scanning settings";
  e.serving = true;
  e.dated = FileTimeToU64(instance.SignatureDate) != 0 &&
            FileTimeToSystemTime(&instance.SignatureDate, &e.signatureDate);
  e.testSet = IsShippedTestSet(kaspersky, instance.SignatureDate);
  e.signatureCount = ChannelLoad(instance.SignatureCount);
  ReadSignatureSource(e.source, g_plugin.settings.path, kaspersky ? ENGINE_KAV : ENGINE_BD, active,
                      instance.SignatureDate);
  return e;
}

void AppendEngine(InterfaceRequest* r, const EngineGlance& e) {
  AppendF(r,
          "<div class=\"engine\" data-state=\"%s\"><span class=\"dot\"></span><b>%s</b>"
          "<span class=\"engineState\">%s</span><dl>",
          e.state, e.name, e.stateText);
  if (e.serving) {
    if (e.dated)
      AppendF(r, "<dt>Signatures of</dt><dd class=\"signatureDate\">%.4d-%.2d-%.2d %.2d:%.2d UTC</dd>",
              e.signatureDate.wYear, e.signatureDate.wMonth, e.signatureDate.wDay,
              e.signatureDate.wHour, e.signatureDate.wMinute);
    else
      Append(r, "<dt>Signatures of</dt><dd class=\"signatureDate\">unknown date</dd>");
    if (e.signatureCount != 0)
      AppendF(r, "<dt>Signatures</dt><dd class=\"signatureCount\">%u</dd>",
              static_cast<unsigned>(e.signatureCount));
    else
      Append(r, "<dt>Signatures</dt><dd class=\"signatureCount\">not loaded yet</dd>");
    if (e.source[0] != '\0') {
      Append(r, "<dt>Source</dt><dd class=\"signatureSource\">");
      AppendShown(r, e.source);
      Append(r, "</dd>");
    }
  }
  Append(r, "</dl></div>\r\n");
}

// "1.5 MB": bytes in the unit that keeps the number short.
std::string ByteText(uint64_t bytes) {
  static const char* const kUnits[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
  else
    snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// The local time at which a UTC hour begins, as "hh:mm".
void HourLabel(ULONGLONG hour, char (&out)[8]) {
  const FILETIME utc = U64ToFileTime(hour * FILETIME_HOUR);
  FILETIME local{};
  SYSTEMTIME t{};
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &t)) t = {};
  snprintf(out, sizeof out, "%.2d:%.2d", t.wHour % 24, t.wMinute % 60);
}

// What one chart shows of each hour.
struct ChartKind {
  const char* id;      // the chart's id: requests, bytes, refusals
  const char* title;
  uint64_t TrafficHour::*count;
  bool bytes;          // counts are bytes
  const char* unit;    // after a count in a bar's title
};

constexpr int kChartWidth = 480, kChartBars = 96, kBarPitch = 20, kBarWidth = 16;
static_assert(kBarPitch * static_cast<int>(TRAFFIC_HOURS) == kChartWidth);

// A bar per hour, scaled to the day's largest hour; every bar has a title with its hour and
// count (shown on hover), and every sixth hour a label under the chart.
void AppendChart(InterfaceRequest* r, const ChartKind& kind, const TrafficHour (&day)[TRAFFIC_HOURS]) {
  uint64_t total = 0, largest = 0;
  for (const TrafficHour& h : day) {
    total += h.*kind.count;
    if (h.*kind.count > largest) largest = h.*kind.count;
  }
  const std::string totalText = kind.bytes ? ByteText(total) : std::to_string(total);
  AppendF(r,
          "<div class=\"chart\" id=\"%s\"><div class=\"chartHead\"><b>%s</b><span class=\"total\">%s"
          "</span></div>\r\n<svg viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"%s per hour, the last "
          "24 hours\">",
          kind.id, kind.title, totalText.c_str(), kChartWidth, kChartBars + 22, kind.title);
  for (DWORD i = 0; i < TRAFFIC_HOURS; ++i) {
    const uint64_t value = day[i].*kind.count;
    // A bar of some traffic stays visible however small beside the largest hour.
    int height = largest == 0 ? 0 : static_cast<int>(value * kChartBars / largest);
    if (value != 0 && height < 2) height = 2;
    char from[8], to[8];
    HourLabel(day[i].hour, from);
    HourLabel(day[i].hour + 1, to);
    const std::string valueText = kind.bytes ? ByteText(value) : std::to_string(value);
    const int x = static_cast<int>(i) * kBarPitch + (kBarPitch - kBarWidth) / 2;
    AppendF(r,
            "<rect class=\"slot\" x=\"%d\" y=\"0\" width=\"%d\" height=\"%d\"/><rect class=\"bar%s\" "
            "x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" data-value=\"%" PRIu64 "\"><title>%s to %s: "
            "%s%s</title></rect>",
            x, kBarWidth, kChartBars, i + 1 == TRAFFIC_HOURS ? " now" : "", x, kChartBars - height,
            kBarWidth, height, value, from, to, valueText.c_str(), kind.bytes ? "" : kind.unit);
    if (i + 1 == TRAFFIC_HOURS)
      AppendF(r, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">now</text>", kChartWidth, kChartBars + 19);
    else if (i % 6 == 0)
      AppendF(r, "<text x=\"%d\" y=\"%d\">%s</text>", x, kChartBars + 19, from);
  }
  Append(r, "</svg></div>\r\n");
}

// A refusal's category text and its reference: " (reference R)" at the end of a finding, or
// the "references A to B" of a minute's counted refusals; "" where the record has none (a
// rated site's refusal).
void SplitReference(const std::string& categories, std::string* reason, std::string* reference) {
  *reason = categories;
  reference->clear();
  static const char kOne[] = " (reference ";
  static const char kRange[] = "; references ";
  if (categories.empty() || categories.back() != ')') return;
  size_t at = categories.rfind(kOne);
  if (at != std::string::npos) {
    *reference = categories.substr(at + sizeof kOne - 1, categories.size() - at - sizeof kOne);
    reason->erase(at);
    return;
  }
  at = categories.rfind(kRange);
  if (at != std::string::npos)
    *reference = categories.substr(at + sizeof kRange - 1, categories.size() - at - sizeof kRange);
}

// The record's time ("d.m.yyyy h:m" in the day file) as "yyyy-mm-dd hh:mm"; as it is when it
// is not in that form.
std::string RecordTime(const std::string& text) {
  int day = 0, month = 0, year = 0, hour = 0, minute = 0;
  char shown[32];
  if (sscanf(text.c_str(), "%d.%d.%d %d:%d", &day, &month, &year, &hour, &minute) != 5 ||
      snprintf(shown, sizeof shown, "%.4d-%.2d-%.2d %.2d:%.2d", year, month, day, hour, minute) >= 32)
    return text;
  return shown;
}

// The last refusals of yesterday's and today's day files, the newest first.
std::vector<BlockedRecordText> LastRefusals() {
  std::vector<BlockedRecordText> last;
  FILETIME now{}, local{};
  GetSystemTimeAsFileTime(&now);
  FileTimeToLocalFileTime(&now, &local);
  const ULONGLONG day = 24 * FILETIME_HOUR;
  for (const ULONGLONG back : {day, ULONGLONG{0}}) {
    const FILETIME at = U64ToFileTime(FileTimeToU64(local) - back);
    SYSTEMTIME date{};
    char file[1024];
    if (!FileTimeToSystemTime(&at, &date) || !BlockedLogFileName(g_plugin.log.folder, date, file, sizeof file))
      continue;
    ReadBlockedLog(file, [&](const BlockedRecordText& record) {
      last.push_back(record);
      if (last.size() > kRefusalsShown) last.erase(last.begin());
      return true;
    });
  }
  return {last.rbegin(), last.rend()};
}

void AppendRefusals(InterfaceRequest* r) {
  Append(r, "<div class=\"refusals\" id=\"lastRefusals\"><b>Last refusals</b>");
  char user[257] = "";
  if (r->obj->userName[0] != '\0')
    snprintf(user, sizeof user, "%s", r->obj->userName);
  else if (ReadServerVariable(r->pfc, "REMOTE_USER", user, sizeof user))
    TrimEnds(user, " \r\n");
  if (!InterfaceClientAllowed(r->pfc, r->client, user)) {
    Append(r, "<p class=\"none\">Shown to the clients that may use the web interface.</p></div>\r\n");
    return;
  }
  const std::vector<BlockedRecordText> refusals = LastRefusals();
  if (refusals.empty()) {
    Append(r, "<p class=\"none\">No refusals yesterday or today.</p></div>\r\n");
    return;
  }
  Append(r, "<table><tr><th>Time</th><th>URL</th><th>Client</th><th>Why</th><th>Reference</th></tr>");
  for (const BlockedRecordText& rq : refusals) {
    std::string reason, reference;
    SplitReference(rq.categories, &reason, &reference);
    Append(r, "\r\n<tr class=\"refusal\"><td class=\"time\">");
    AppendShown(r, RecordTime(rq.time).c_str());
    Append(r, "</td><td class=\"url\" title=\"");
    AppendShown(r, rq.url.c_str());
    Append(r, "\">");
    AppendShown(r, rq.url.c_str());
    Append(r, "</td><td>");
    AppendShown(r, rq.clientAddress.c_str());
    if (!rq.userName.empty()) {
      Append(r, " ");
      AppendShown(r, rq.userName.c_str());
    }
    Append(r, "</td><td>");
    AppendShown(r, reason.c_str());
    Append(r, "</td><td class=\"reference\">");
    AppendShown(r, reference.c_str());
    Append(r, "</td></tr>");
  }
  Append(r, "</table><a href=\"56058monitor.isaBLOCKED\">All of today's refusals</a></div>\r\n");
}

// True when an engine serves the signature set an installation starts with (its instances find
// the EICAR text and a test string, nothing real).
bool ServesTestSignaturesOnly(const EngineGlance (&engines)[2]) {
  return engines[0].testSet || engines[1].testSet;
}

void AppendGatewayState(InterfaceRequest* r) {
  const EngineGlance engines[] = {LookAtEngine(true), LookAtEngine(false)};
  if (ServesTestSignaturesOnly(engines))
    Append(r, "<div id=\"testSignatures\" style=\"background:#b3261e;color:#fff;padding:10px 28px;"
              "font:600 15px system-ui,sans-serif\">This gateway's engines hold test signatures only: "
              "they find the EICAR test file and a test string, no real malware. See \"Engine "
              "updates\" in the README for a real signature source.</div>\r\n");
  Append(r, "<section id=\"gatewayState\"><h2>Engines</h2><div class=\"engines\">\r\n");
  for (const EngineGlance& e : engines) AppendEngine(r, e);
  Append(r, "</div>\r\n<h2>The last 24 hours, by hour</h2><div class=\"charts\">\r\n");
  TrafficHour day[TRAFFIC_HOURS];
  LastDayByHour(&g_plugin.traffic, CurrentTrafficHour(), day);
  const ChartKind kinds[] = {
      {"requests", "Requests", &TrafficHour::requests, false, " requests"},
      {"bytes", "Bytes from servers", &TrafficHour::bytes, true, ""},
      {"refusals", "Refusals", &TrafficHour::refusals, false, " refusals"},
  };
  for (const ChartKind& kind : kinds) AppendChart(r, kind, day);
  Append(r, "</div>\r\n");
  AppendRefusals(r);
  Append(r, "</section>\r\n");
}

}  // namespace

void StartPage(InterfaceRequest* r) {
  PLOG("%d Monitor.isa start page\r\n", RequestNumber(r->obj));
  RestartAnswer(r);  // the page has a head of its own
  // The file is read whole into the list area (Index.htm is a few KB); the state goes in at its
  // mark. A file that cannot be read gets the interface files' own answer.
  char* file = r->work->list;
  const DWORD got = ReadInterfaceFile("Index.htm", file, kListAreaSize - 1);
  if (got == 0) {
    ServeInterfaceFile(r->pfc, r->obj, "", "Index.htm");
    return;
  }
  file[got] = '\0';
  const char* mark = strstr(file, kStateMark);
  const size_t front = mark != nullptr ? static_cast<size_t>(mark - file) : 0;
  // The page runs no inline script (the charts are markup), so it keeps the policy of the
  // interface's files: scripts from the interface's own files only, no nonce.
  AppendAnswerHead(r, {}, PagePolicy::kFiles);
  AppendBytes(r, file, front);
  AppendGatewayState(r);
  const size_t rest = mark != nullptr ? front + sizeof kStateMark - 1 : 0;
  AppendBytes(r, file + rest, got - rest);
  SendAnswerAsIs(r);
}
