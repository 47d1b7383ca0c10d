// The pages on the active connection table (Active Connections, Last Web Access, the stop
// command) and on the day's blocked requests (the blocked list, the block notice).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/server_variables.h"
#include "filter/pipeline/site_rating.h"
#include "filter/state/plugin_state.h"
#include "filter/webui/pages.h"
#include "platform/base/text.h"
#include "platform/time/systime.h"

namespace {

constexpr size_t kBlockedScriptLimit = 10000;

// A field of a record as the pages show it.
template <size_t N>
std::string Shown(const char (&field)[N]) {
  return Escaped(Markup::kHtmlAttribute, FieldText(field, N));
}

// The user, address and URL cells of a record: long texts are shortened, whole on hover.
std::string UserCell(const RtDataRecord& record) {
  if (strnlen(record.userName, sizeof record.userName) < 3) return "<td class=\"who\">unauthenticated</td>";
  return LongTextCell("who", FieldText(record.userName, sizeof record.userName), kWhoShownChars);
}
std::string AddressCell(const RtDataRecord& record) {
  return LongTextCell("who", FieldText(record.clientAddress, sizeof record.clientAddress),
                      kWhoShownChars);
}
std::string UrlCell(const RtDataRecord& record) {
  return LongTextCell("url", FieldText(record.url, sizeof record.url), kUrlShownChars);
}

// Five random digits d1..d5 (d5 from 0 to 8): d1 + 100 d2 + 10,000 d3 + 1,000,000 d4 +
// 100,000,000 (d5 + 1).
DWORD NewStopKey() {
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> digit(0, 9), last(0, 8);
  const DWORD d1 = digit(random), d2 = digit(random), d3 = digit(random), d4 = digit(random);
  const DWORD d5 = last(random);
  return d1 + 100 * d2 + 10000 * d3 + 1000000 * d4 + 100000000 * (d5 + 1);
}

// The Bytes cell of a record: "from the server/from the client" while the client sent more.
// Both stop at their width's limit (SaturatedDword).
void BytesCell(const RtDataRecord& record, char* cell, size_t size) {
  char server[kCountTextSize], client[kCountTextSize];
  CountText(record.serverBytes, 0xFFFFFFFFu, server);
  if (record.clientBytes > record.serverBytes)
    snprintf(cell, size, "<td>%s/%s</td>", server, CountText(record.clientBytes, 0xFFFFFFFFu, client));
  else
    snprintf(cell, size, "<td>%s</td>", server);
}

// A record's time as the day file keeps it ("5.1.2027 1:7", day first, unpadded) in the form the
// pages use ("2027-01-05 01:07"); a text of another form stays as it is.
std::string PageTime(const std::string& stored) {
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, end = 0;
  if (sscanf(stored.c_str(), "%d.%d.%d %d:%d%n", &day, &month, &year, &hour, &minute, &end) != 5 ||
      static_cast<size_t>(end) != stored.size() || month < 1 || month > 12 || day < 1 || day > 31)
    return stored;
  char text[40];
  snprintf(text, sizeof text, "%.4d-%.2d-%.2d %.2d:%.2d", year, month, day, hour, minute);
  return text;
}

}  // namespace

void ActiveConnectionsPage(InterfaceRequest* r) {
  PLOG("%d Monitoring request Active Connections\r\n", RequestNumber(r->obj));
  AppendTitle(r, "Active Connections",
              "The requests that pass through the proxy right now. A download can be stopped with "
              "its x button.",
              false);
  static const char* const kColumns[] = {"User", "IP", "Bytes", "Status", "URL", "", nullptr};
  AppendTableHeader(r, "2", kColumns);
  Append(r, "</tr>");
  RtDataTable* table = RtData();
  int row = 0;
  for (DWORD i = 0; table != nullptr && i < kRtSlotCount && !r->out.failed; ++i) {
    RtDataRecord& record = table->records[i];
    if (record.busy != 1) continue;
    const std::string status = Shown(record.statusText);
    const bool offer = !(record.serverBytes == 0 && record.clientBytes == 0) &&
                       record.command != kRtCommandStop &&
                       g_plugin.settings.disableDownloadsStopping == 0;
    char cell[320];
    if (offer) {
      // The button's confirmation and address are data for the interface's own script: the
      // pages run no inline handlers.
      record.stopKey = NewStopKey();
      CopyText(record.stopRequester, sizeof record.stopRequester, r->client);
      snprintf(cell, sizeof cell,
               " <BUTTON class=\"XButton\" data-confirm=\"Do you really want to stop this "
               "download?\" data-go=\"8r8f898STOP%d-%d\" type=\"button\"><div "
               "class=\"XBlockSign\">x</div></BUTTON>",
               static_cast<int>(record.sequence), static_cast<int>(record.stopKey));
    } else {
      cell[0] = '\0';
    }
    char bytes[96];
    BytesCell(record, bytes, sizeof bytes);
    const std::string line = "<td width=\"2\">&nbsp</td>" + UserCell(record) + AddressCell(record) +
                             bytes + "<td nowrap>" + status + cell + "</td>" + UrlCell(record) +
                             "<td nowrap></td></tr>";
    AppendRowStart(r, &row);
    AppendBytes(r, line.data(), line.size());
  }
  Append(r, "</table>");
  SendPage(r);
}

void StopCommand(InterfaceRequest* r) {
  if (!ChangeAllowed(r)) return;
  char text[43] = {};
  CopyText(text, sizeof text, r->path + strlen("/8r8f898STOP"));
  const DWORD sequence = static_cast<DWORD>(strtoul(text, nullptr, 10));
  const char* dash = strchr(text, '-');
  const DWORD key = dash != nullptr ? static_cast<DWORD>(strtoul(dash + 1, nullptr, 10)) : 0;
  const size_t clientLength = strlen(r->client);
  RtDataTable* table = RtData();
  if (key != 0 && clientLength >= 1 && clientLength <= 23 && table != nullptr) {
    for (DWORD i = 0; i < kRtSlotCount; ++i) {
      RtDataRecord& record = table->records[i];
      // Only the viewer that was offered the button, by its whole address.
      if (record.busy == 1 && record.sequence == sequence && record.stopKey == key &&
          strncmp(record.stopRequester, r->client, sizeof record.stopRequester) == 0) {
        record.command = kRtCommandStop;
        // Claims take no lock: a record claimed again meanwhile has a new sequence (written
        // before its command is cleared), and its request is not the one to stop.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (record.sequence != sequence) {
          record.command = 0;
          break;
        }
        CopyText(record.statusText, sizeof record.statusText, kRtStoppedText);
        break;
      }
    }
  }
  PLOG("\r\n Connection marked to stop. KILLID:%d KILLPOS:%d Requester:%s \r\n",
       static_cast<int>(sequence), static_cast<int>(key), r->client);
  RestartAnswer(r);
  AppendAnswerHead(r);
  Append(r, "<html><head></head><body>Connection marked to be stopped.");
  AppendScriptStart(r);
  // Relative to the stop's own address: the browser stays on the interface address it used.
  Append(r, "window.location.href=\"/56058monitor.isaNOW\";</script></body></html>");
  SendPage(r);
}

void LastAccessPage(InterfaceRequest* r) {
  AppendTitle(r, "Last Web Access", "See the last 200 URLs accessed through the proxy.",
              false);
  static const char* const kColumns[] = {"User", "IP", "Time", "Bytes", "Type", "URL", "",
                                         nullptr};
  AppendTableHeader(r, "7", kColumns);
  Append(r, "</tr>");
  RtDataTable* table = RtData();
  int row = 0;
  for (DWORD i = 0; table != nullptr && i < kRtSlotCount && !r->out.failed; ++i) {
    const RtDataRecord& record = table->records[i];
    if (record.busy == 1 || record.url[0] == '\0') continue;
    char bytes[96];
    BytesCell(record, bytes, sizeof bytes);
    char time[48];
    snprintf(time, sizeof time, "<td nowrap>%.2d:%.2d:%.2d</td>", record.endTime.wHour,
             record.endTime.wMinute, record.endTime.wSecond);
    const bool refused = record.refused != 0;
    const std::string line = "<td width=\"7\">&nbsp</td>" + UserCell(record) + AddressCell(record) +
                             time + bytes + "<td>" +
                             (refused ? "<span class=\"refusedMark\">Refused</span> " : "") +
                             Shown(record.statusText) + "</td>" + UrlCell(record) + "<td></td></tr>";
    AppendRowStart(r, &row, refused);
    AppendBytes(r, line.data(), line.size());
  }
  Append(r, "</table>");
  SendPage(r);
}

void BlockedPage(InterfaceRequest* r) {
  PLOG("%d Monitoring request Blocked requests\r\n", RequestNumber(r->obj));
  AppendTitle(r, "Blocked requests",
              "The requests refused today (antivirus findings and site ratings), the newest first.", false);
  static const char* const kColumns[] = {"URL BLOCKED:", "IP", "User", "Categories:", "Time",
                                         nullptr};
  AppendTableHeader(r, "2", kColumns);
  Append(r, "</tr>");
  // The island holds the day file's records as escaped elements, never the file's own text: a
  // character data section there is a bogus comment to an HTML parser, which would end it at
  // the first ">" of a URL.
  Append(r, "<XML id=BLOCKED><ISAUP>");
  SYSTEMTIME today{};
  GetLocalTime(&today);
  char file[1024];
  if (BlockedLogFileName(g_plugin.log.folder, today, file, sizeof file)) {
    ReadBlockedLog(file, [&](const BlockedRecordText& rq) {
      std::string element = "\r\n<RQ><URL>";
      const std::string time = PageTime(rq.time);
      const struct {
        const std::string& text;
        const char* close;
      } fields[] = {{rq.url, "</URL><USR>"},         {rq.userName, "</USR><CMP>"},
                    {rq.clientAddress, "</CMP><TM>"}, {time, "</TM><CAT>"},
                    {rq.categories, "</CAT></RQ>"}};
      for (const auto& f : fields) {
        AppendEscaped(&element, Markup::kXml, f.text);
        element += f.close;
      }
      AppendBytes(r, element.data(), element.size());
      return !r->out.failed;
    });
  }
  if (r->out.failed) PLOG("\r\nFailed to send MONITOR HTML CHUNK!\r\n");
  Append(r, "</ISAUP></XML>");
  const InterfaceResources& res = g_plugin.resources;
  if (res.blockedListScript != nullptr && res.blockedListScriptSize < kBlockedScriptLimit) {
    AppendScriptStart(r);
    AppendBytes(r, reinterpret_cast<const char*>(res.blockedListScript), res.blockedListScriptSize);
    Append(r, "</script>");
  }
  Append(r, "</table>");
  SendPage(r);
}

// The block notice reaches users at the blocked site's own address (a rated site) or through
// the proxy's rules: it is a refusal (403), styled like the interface but self-contained (the
// menu's relative links and the interface's script would resolve against the blocked site).
// For a rated site it names the categories and the request's reference.
void SiteBlockedPage(InterfaceRequest* r) {
  RestartAnswer(r);
  AppendAnswerHead(r, {.status = "403 Forbidden"});
  Append(r,
         "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Access Blocked"
         "</title><style type=\"text/css\">*{box-sizing:border-box}body{margin:0;background:"
         "#eef1f5;font:14px/1.5 system-ui,-apple-system,\"Segoe UI\",Roboto,Arial,sans-serif;"
         "color:#1d2633}.top{background:#1f3b63;color:#fff;padding:11px 20px;font-weight:600;"
         "display:flex;gap:9px;align-items:center}.logo{width:24px;height:24px;border-radius:6px;"
         "background:#4c8df6;display:grid;place-items:center}.card{max-width:640px;margin:28px "
         "auto;background:#fff;border-radius:10px;padding:18px 22px;box-shadow:0 2px 10px "
         "rgba(20,40,80,.07);border-top:4px solid #b1271f}.card dl{margin:12px 0 0;display:grid;"
         "grid-template-columns:max-content 1fr;gap:4px 14px;color:#4a5668}.card dd{margin:0;"
         "word-break:break-all;color:#1d2633}</style></head><body><div class=\"top\"><div "
         "class=\"logo\">V</div>Vendrel</div><div class=\"card\"><div id=\"notice\">");
  // The administrator's own HTML, by design.
  Append(r, g_plugin.settings.blockedSiteText);
  Append(r, "<br>Requester:");
  AppendShown(r, r->obj->clientAddress);
  Append(r, " ");
  AppendShown(r, r->obj->userName);
  Append(r, "</div><dl>");
  const SiteHistory* sites = g_plugin.stores.site;
  const DWORD count = sites != nullptr ? (sites->recordCount < SITE_POSITIONS ? sites->recordCount
                                                                              : SITE_POSITIONS)
                                       : 0;
  for (DWORD k = 1; k <= count && r->obj->host[0] != '\0'; ++k) {
    const SiteRecord& s = sites->records[k];
    if (s.RatingCode != kRatingBlocked ||
        strncmp(s.host, r->obj->host, sizeof s.host) != 0)
      continue;
    Append(r, "<dt>Site</dt><dd>");
    AppendShown(r, s.host, sizeof s.host);
    Append(r, "</dd><dt>Category</dt><dd id=\"category\">");
    char text[sizeof s.RatingText + 1];
    CopyText(text, sizeof text, s.RatingText);
    AppendShown(r, RatingCategories(text));
    Append(r, "</dd>");
    char reference[VENDREL_REFERENCE_MAX];
    if (ReadServerVariable(r->pfc, VENDREL_REFERENCE_VARIABLE, reference, sizeof reference) &&
        reference[0] != '\0') {
      Append(r, "<dt>Reference</dt><dd id=\"reference\">");
      AppendShown(r, reference);
      Append(r, "</dd>");
    }
    break;
  }
  Append(r, "</dl></div>");
  SendPage(r);
}
