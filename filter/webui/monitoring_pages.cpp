// The pages on the active connection table (Active Connections, Last Web Access, the stop
// command) and on the day's blocked requests (the blocked list, the block notice).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/state/plugin_state.h"
#include "filter/webui/pages.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/time/systime.h"

namespace {

constexpr size_t kActivePageLimit = 131072;
constexpr size_t kLastPageLimit = 130048;
constexpr DWORD kBlockedReadBlock = 65535;
constexpr size_t kBlockedScriptLimit = 10000;
constexpr char kStopped[] = "Canceled by admin request!";

const char* UserShown(const RtDataRecord& record, char (&out)[400]) {
  if (strnlen(record.userName, sizeof record.userName) < 3) return "unauthenticated";
  char name[sizeof record.userName + 1];
  CopyText(name, sizeof name, record.userName);
  ShownText(name, sizeof name, out, sizeof out);
  return out;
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
void BytesCell(const RtDataRecord& record, char* cell, size_t size) {
  if (record.clientBytes > record.serverBytes)
    snprintf(cell, size, "<td>%u/%u</td>", record.serverBytes, record.clientBytes);
  else
    snprintf(cell, size, "<td>%u</td>", record.serverBytes);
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
  for (DWORD i = 0; table != nullptr && i < kRtSlotCount; ++i) {
    RtDataRecord& record = table->records[i];
    if (record.busy != 1) continue;
    char user[400], address[400], url[1100 * 6 / 5 + 64], status[320];
    const char* who = UserShown(record, user);
    char text[sizeof record.clientAddress + 1];
    CopyText(text, sizeof text, record.clientAddress);
    ShownText(text, sizeof text, address, sizeof address);
    char longText[sizeof record.url + 1];
    CopyText(longText, sizeof longText, record.url);
    ShownText(longText, sizeof longText, url, sizeof url);
    char statusText[sizeof record.statusText + 1];
    CopyText(statusText, sizeof statusText, record.statusText);
    ShownText(statusText, sizeof statusText, status, sizeof status);
    const bool offer = !(record.serverBytes == 0 && record.clientBytes == 0) &&
                       record.command != kRtCommandStop &&
                       g_plugin.settings.disableDownloadsStopping == 0;
    char cell[1024];
    if (offer) {
      // The handler is plain script: a "javascript:" label nested in another of the same name is
      // a syntax error in current browsers, so the button would do nothing.
      record.stopKey = NewStopKey();
      CopyText(record.stopRequester, sizeof record.stopRequester, r->client);
      snprintf(cell, sizeof cell,
               "<td nowrap>%s <BUTTON class=\"XButton\" onclick=\"if(confirm('Do you really want "
               "to stop this download?')){window.location.href='8r8f898STOP%d-%d';}\" "
               "type=\"button\"><div class=\"XBlockSign\">x</div></BUTTON></td>",
               status, static_cast<int>(record.sequence), static_cast<int>(record.stopKey));
    } else {
      snprintf(cell, sizeof cell, "<td nowrap>%s</td>", status);
    }
    char bytes[64];
    BytesCell(record, bytes, sizeof bytes);
    char line[4096];
    const int n = snprintf(line, sizeof line,
                           "<td width=\"2\">&nbsp</td><td>%s</td><td>%s</td>%s%s<td nowrap>%s</td>"
                           "<td nowrap></td></tr>",
                           who, address, bytes, cell, url);
    if (n < 0 || r->length + static_cast<size_t>(n) + 32 >= kActivePageLimit) break;
    AppendRowStart(r, &row);
    Append(r, line);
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
        CopyText(record.statusText, sizeof record.statusText, kStopped);
        break;
      }
    }
  }
  PLOG("\r\n Connection marked to stop. KILLID:%d KILLPOS:%d Requester:%s \r\n",
       static_cast<int>(sequence), static_cast<int>(key), r->client);
  r->length = 0;
  Append(r, kPageHttpHeader);
  AppendF(r,
          "<html><head></head><body>Connection marked to be stopped.<script>window.location.href="
          "'%s/56058monitor.isaNOW';</script></body></html>",
          g_plugin.downloadPage.linkBackAddress);
  SendPage(r);
}

void LastAccessPage(InterfaceRequest* r) {
  AppendTitle(r, "Last Web Access", "See the last 200 URLs accessed through the ISA Server.",
              false);
  static const char* const kColumns[] = {"User", "IP", "Time", "Bytes", "Type", "URL", "",
                                         nullptr};
  AppendTableHeader(r, "7", kColumns);
  Append(r, "</tr>");
  RtDataTable* table = RtData();
  int row = 0;
  for (DWORD i = 0; table != nullptr && i < kRtSlotCount; ++i) {
    const RtDataRecord& record = table->records[i];
    if (record.busy == 1 || record.url[0] == '\0') continue;
    char user[400], address[400], url[1400], status[320];
    const char* who = UserShown(record, user);
    char text[sizeof record.url + 1];
    CopyText(text, sizeof text, record.clientAddress);
    ShownText(text, sizeof text, address, sizeof address);
    CopyText(text, sizeof text, record.url);
    ShownText(text, sizeof text, url, sizeof url);
    CopyText(text, sizeof text, record.statusText);
    ShownText(text, sizeof text, status, sizeof status);
    char bytes[64];
    BytesCell(record, bytes, sizeof bytes);
    char line[4096];
    const int n = snprintf(line, sizeof line,
                           "<td width=\"7\">&nbsp</td><td>%s</td><td>%s</td><td>%d:%d:%d</td>%s"
                           "<td nowrap>%s</td><td nowrap>%s</td><td></td></tr>",
                           who, address, record.endTime.wHour, record.endTime.wMinute,
                           record.endTime.wSecond, bytes, status, url);
    if (n < 0 || r->length + static_cast<size_t>(n) + 32 >= kLastPageLimit) break;
    AppendRowStart(r, &row);
    Append(r, line);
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
  Append(r, "<XML id=BLOCKED>");
  SYSTEMTIME today{};
  GetLocalTime(&today);
  char file[1024];
  if (BlockedLogFileName(g_plugin.log.folder, today, file, sizeof file)) {
    const int fd = FsOpen(file, FS_READ, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_EXISTING,
                          FS_ATTR_NORMAL);
    if (fd >= 0) {
      bool ok = WriteToClient(r, r->work->answer, r->length);
      r->length = 0;
      r->work->answer[0] = '\0';
      while (ok) {
        DWORD got = 0;
        if (!FsRead(fd, r->work->list, kBlockedReadBlock < kListAreaSize ? kBlockedReadBlock
                                                                         : kListAreaSize,
                    &got)) {
          PLOG("\r\nMONITOR: FAILED TO READ FILE!!!\r\n");
          break;
        }
        if (got == 0) break;
        ok = WriteToClient(r, r->work->list, got);
        if (ok) PLOG("\r\nMONITOR HTML CHUNK sent OK!\r\n");
      }
      FsClose(fd);
    }
  }
  Append(r, "</XML>");
  const InterfaceResources& res = g_plugin.resources;
  if (res.blockedListScript != nullptr && res.blockedListScriptSize < kBlockedScriptLimit)
    AppendBytes(r, reinterpret_cast<const char*>(res.blockedListScript), res.blockedListScriptSize);
  Append(r, "</table>");
  SendPage(r);
}

void SiteBlockedPage(InterfaceRequest* r) {
  r->length = 0;
  Append(r, kPageHttpHeader);
  Append(r,
         "<html><head><title>Access Blocked</title><style type=\"text/css\">body,div{font-family:"
         "Arial;font-size:12px;}</style></head><body><br><div align=\"center\">");
  Append(r, g_plugin.settings.blockedSiteText);
  Append(r, "<br>Requester:");
  AppendShown(r, r->obj->clientAddress);
  Append(r, " ");
  AppendShown(r, r->obj->userName);
  Append(r, "</div>");
  SendPage(r);
}
