// The scanning and maintenance pages: scanning configuration (SCANNER) with the engine switches,
// the action table and the scan exclusions; the two engine pages with their update intervals;
// the unsafe-sites database; the destination-set form and command.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/signature_source.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/text_helpers.h"
#include "filter/state/plugin_state.h"
#include "filter/webui/config_forms.h"
#include "filter/webui/interface_files.h"
#include "filter/webui/pages.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/profile/profile.h"
#include "platform/script/script_file.h"
#include "platform/time/systime.h"

namespace {

constexpr size_t kSubmissionLimit = 20199;
constexpr size_t kTokenLimit = 999;
constexpr int kContentRowsKept = 99;
constexpr long kUpdateHoursLimit = 32000;
constexpr char kScannerPage[] = "/56058monitor.isaSCANNER";
constexpr DWORD kFormScriptTimeout = 10000;  // ms the destination-set form may take
constexpr size_t kFormTextLimit = 36864;

void Write(const char* section, const char* key, unsigned value) {
  char text[16];
  snprintf(text, sizeof text, "%u", value);
  WritePrivateProfileString(section, key, text, g_plugin.settings.configFile);
}

ListTarget ScanClients() {
  return {g_plugin.settings.scanExcludedIPs, sizeof g_plugin.settings.scanExcludedIPs, "SCAN",
          "ScanExcludedIPs", "changed Scanning excluded accesslist:%s\r\n"};
}
ListTarget ScanSites() {
  return {g_plugin.settings.scanExcludedURLs, sizeof g_plugin.settings.scanExcludedURLs, "SCAN",
          "ScanExcludedURLs", "changed Scan excluded URL list:%s\r\n"};
}

// "?&&xyz": x BitDefender, y Kaspersky, z traffic scanning; "d" turns off, anything else on.
void ApplyEngineSwitches(const char* flags) {
  Settings& s = g_plugin.settings;
  ControlChannel* c = g_plugin.channel.view;
  const size_t n = strlen(flags);
  const bool bdOff = n >= 1 && flags[0] == 'd';
  const bool kavOff = n >= 2 && flags[1] == 'd';
  const bool trafficOff = n >= 3 && flags[2] == 'd';
  // Turning an engine on needs the channel, through which its worker learns of it.
  s.avScanOn = !bdOff && c != nullptr ? 1 : 0;
  s.avkScanOn = !kavOff && c != nullptr ? 1 : 0;
  s.trafficScanOn = trafficOff ? 0 : 1;
  if (c != nullptr) {
    ChannelStore(c->BdAutoUpdate, s.avScanOn != 0 ? 1 : 0);
    ChannelStore(c->KavAutoUpdate, s.avkScanOn != 0 ? 1 : 0);
  }
  Write("AvSCANNER", "ScanOn", s.avScanOn);
  Write("AvKSCANNER", "ScanOn", s.avkScanOn);
  Write("TrafficScan", "ScanOn", s.trafficScanOn);
}

// "N+A", "0+A+T", "0+A+" or "0+A" tokens separated by "&".
void ApplyActionTable(const char* tokens, int n) {
  PLOG("%d Receiving scanner config set.\r\n", n);
  if (strlen(tokens) > kSubmissionLimit) return;
  ActionTable& t = g_plugin.settings.actions;
  int rows = 0;
  const std::string all = tokens;
  size_t from = 0;
  for (;;) {
    const size_t amp = all.find('&', from);
    const std::string token = all.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
    from = amp == std::string::npos ? all.size() : amp + 1;
    if (!token.empty() && token.size() <= kTokenLimit) {
      PLOG("%d Token:%.20s \r\n", n, token.c_str());
      const size_t first = token.find('+');
      if (first != std::string::npos && first < 4) {
        const long row = strtol(token.c_str(), nullptr, 10);
        const std::string rest = token.substr(first + 1);
        const size_t second = rest.find('+');
        const long action = strtol(rest.c_str(), nullptr, 10);
        if (row >= 1 && row < REAL_TYPE_COUNT && action >= 0) {
          t.realTypes[row].action = static_cast<ScannerAction>(action);
          PLOG("%d Set realfiletype:%d action:%d\r\n", n, static_cast<int>(row), static_cast<int>(action));
        } else if (row == 0 && second != std::string::npos && second < 4 &&
                   rest.size() > second + 1) {
          std::string type = rest.substr(second + 1, 127);
          for (char& ch : type)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
          if (rows < kContentRowsKept && rows < CONTENT_TYPE_RULE_CAPACITY) {
            CopyText(t.contentTypes[rows].contentType, sizeof t.contentTypes[rows].contentType,
                     type.c_str());
            t.contentTypes[rows].action = static_cast<ScannerAction>(action);
            ++rows;
            PLOG("%d Set Content type:%s action:%d \r\n", n, type.c_str(), static_cast<int>(action));
          }
        } else if (row == 0 && (second == std::string::npos || rest.size() == second + 1)) {
          t.realTypes[0].action = static_cast<ScannerAction>(action);
          PLOG("%d Set unknown type action:%d\r\n", n, static_cast<int>(action));
        }
      }
    }
    if (amp == std::string::npos) break;
  }
  t.contentTypeCount = rows;
  SaveActionTable(g_plugin.settings);
}

// One instance's set: its signature count (0 until its worker has loaded it), where it came
// from and its date, as attributes of the element that `open` began.
void SetAttributes(XmlBlock* x, const char* open, bool kaspersky, int instance) {
  const ControlChannel* c = g_plugin.channel.view;
  const EngineStatus& e = (kaspersky ? c->KavInstance : c->BdInstance)[instance - 1];
  const FILETIME setDate = e.SignatureDate;
  char source[SIGNATURE_SOURCE_WIDTH], date[20], line[96];
  ReadSignatureSource(source, g_plugin.settings.path, kaspersky ? ENGINE_KAV : ENGINE_BD, instance,
                      setDate);
  FormatSetDate(date, setDate);
  snprintf(line, sizeof line, "%s n=\"%u\" d=\"%s\" src=\"", open,
           static_cast<unsigned>(ChannelLoad(e.SignatureCount)), date);
  x->Raw(line);
  x->Text(source, sizeof source);
  x->Raw("\"");
}

// The engine block of the scanner XML: name, switch, active instance and its fields, then one
// element for each instance's set.
void EngineXml(XmlBlock* x, bool kaspersky) {
  const ControlChannel* c = g_plugin.channel.view;
  if (c == nullptr) return;
  const Settings& s = g_plugin.settings;
  const int32_t active = kaspersky ? c->ActiveKavInstance : c->ActiveBdInstance;
  const EngineStatus* instances = kaspersky ? c->KavInstance : c->BdInstance;
  const bool autoUpdate = (kaspersky ? c->KavAutoUpdate : c->BdAutoUpdate) != 0;
  const char* updateStatus = kaspersky ? c->KavUpdateStatus : c->BdUpdateStatus;
  const unsigned hours = kaspersky ? c->KavUpdateHours : c->BdUpdateHours;
  const int grace = kaspersky ? c->KavStartGrace : c->BdStartGrace;
  const unsigned on = kaspersky ? s.avkScanOn : s.avScanOn;
  char line[160];
  if (active == 1 || active == 2) {
    snprintf(line, sizeof line, "<%s e=\"%u\" s=\"", kaspersky ? "bdavk" : "bdav", on);
    x->Raw(line);
    x->Text(instances[active - 1].StatusText, sizeof instances[active - 1].StatusText);
    x->Raw("\" su=\"");
    if (autoUpdate)
      x->Text(updateStatus, strnlen(updateStatus, 128));
    else
      x->Raw(" Updating is OFF.");
    snprintf(line, sizeof line, "\" u=\"%u\"", hours);
    SetAttributes(x, line, kaspersky, active);
    x->Raw("/>\r\n");
  } else {
    snprintf(line, sizeof line, "<%s e=\"%u\" s=\"%s\" su=\"\" u=\"%u\"/>\r\n",
             kaspersky ? "bdavK" : "bdav", on, grace != 0 ? "Initializing..." : "Not Initialized.",
             hours);
    x->Raw(line);
  }
  for (int i = 1; i <= CHANNEL_INSTANCES; ++i) {
    snprintf(line, sizeof line, "<%s i=\"%d\" a=\"%d\"", kaspersky ? "bdavkset" : "bdavset", i,
             i == active ? 1 : 0);
    SetAttributes(x, line, kaspersky, i);
    x->Raw("/>\r\n");
  }
}

// The engine pages: "?xx=<hours>" sets the update interval (and asks for an update at once when
// it is above 0); otherwise the page.
void EnginePage(InterfaceRequest* r, bool kaspersky) {
  const char* page = kaspersky ? "/56058monitor.isaAVKASPERSKY" : "/56058monitor.isaAVBITDEFENDER";
  const int n = RequestNumber(r->obj);
  PLOG(kaspersky ? "%d mon1tor.isa AVKASPERSKY asked:%s\r\n" : "%d mon1tor.isa AVBITDEFENDER asked:%s\r\n",
       n, r->url);
  const char* after = r->path + strlen(page);
  if (strlen(after) < 5) {
    ServeWithTemplate(r, kaspersky ? "KA.htm" : "BD.htm", AppendScannerXml);
    return;
  }
  if (!ChangeAllowed(r)) return;
  char digits[6] = {};
  CopyText(digits, sizeof digits, after + 4);
  char* end = nullptr;
  const long v = strtol(digits, &end, 10);
  ControlChannel* c = g_plugin.channel.view;
  const bool valid = end != digits && v >= 0 && v < kUpdateHoursLimit;
  if (c != nullptr && valid) {
    (kaspersky ? c->KavUpdateHours : c->BdUpdateHours) = static_cast<uint32_t>(v);
    if (v > 0) {
      char* status = kaspersky ? c->KavUpdateStatus : c->BdUpdateStatus;
      CopyText(status, sizeof c->BdUpdateStatus, "Update triggered...");
      GetSystemTimeAsFileTime(kaspersky ? &c->KavNextUpdate : &c->BdNextUpdate);
    }
  }
  // The file keeps the interval asked for whether or not the service's channel is there (the
  // service reads it when it starts); a value that is none changes nothing.
  if (valid) Write(kaspersky ? "AvKSCANNER" : "AvSCANNER", "UpdateEvery", static_cast<unsigned>(v));
  PLOG(kaspersky ? "%d Sending VedraConfig redirection page from AVKaspersky Config ...length:%d\r\n"
                 : "%d Sending VedraConfig redirection page from AVBITDEF Config ...length:%d\r\n",
       n, 0);
  SendRedirect(r, page);
}

// Reloads path under the link-back address after 4 s.
void AppendReload(InterfaceRequest* r, const char* path) {
  AppendScriptStart(r);
  Append(r, "setTimeout(function(){window.location.href=\"");
  const std::string address = std::string(g_plugin.downloadPage.linkBackAddress) + path;
  AppendShown(r, address.c_str(), address.size(), Markup::kJsString);
  Append(r, "\";},4000);</script>");
}

// The site of a destination-set form or command: a host name (letters, digits, ".", "-", "_"
// and a port), which is all a site record may name; anything else is not a site.
bool IsSiteName(const std::string& site) {
  for (const char c : site)
    if (!isalnum(static_cast<unsigned char>(c)) && strchr(".-_:*", c) == nullptr) return false;
  return true;
}

}  // namespace

void ScannerPage(InterfaceRequest* r) {
  const int n = RequestNumber(r->obj);
  PLOG("%d mon1tor.isa SCANNER asked:%s\r\n", n, r->url);
  if (r->path[strlen(kScannerPage)] != '?') {
    ServeWithTemplate(r, "AV.htm", AppendScannerXml);
    return;
  }
  if (!ChangeAllowed(r)) return;
  if (BeginsNoCase(r->path, "/56058monitor.isaSCANNER?&&")) {
    ApplyEngineSwitches(r->path + strlen("/56058monitor.isaSCANNER?&&"));
  } else if (BeginsNoCase(r->path, "/56058monitor.isaSCANNER?&")) {
    ApplyActionTable(r->path + strlen("/56058monitor.isaSCANNER?&"), n);
  } else {
    const ListKind kind = ListFormTarget(r->path);
    const bool applied = (kind == ListKind::kClients && ApplyListForm(r->url, ScanClients(), n)) ||
                         (kind == ListKind::kSites && ApplyListForm(r->url, ScanSites(), n));
    if (!applied && BeginsNoCase(r->path, "/56058monitor.isaSCANNER?addexcludeduser=&allOptions=&apply=Appl")) {
      StoreListText(ScanClients(), ";;");
      PLOG("%d Changed Scanner excluded accesslist:%s\r\n", n, g_plugin.settings.scanExcludedIPs);
    } else if (!applied &&
               BeginsNoCase(r->path, "/56058monitor.isaSCANNER?addexcludedURL=&allOptions=&apply=Appl")) {
      StoreListText(ScanSites(), ";;");
      PLOG("%d Changed Scanner excluded URL list:%s\r\n", n, g_plugin.settings.scanExcludedURLs);
    }
  }
  PLOG("%d Sending Scanner config redirection page...length:%d\r\n", n, 0);
  SendRedirect(r, kScannerPage);
}

void BitDefenderPage(InterfaceRequest* r) { EnginePage(r, false); }
void KasperskyPage(InterfaceRequest* r) { EnginePage(r, true); }

void AppendScannerXml(InterfaceRequest* r) {
  const Settings& s = g_plugin.settings;
  const ActionTable& t = s.actions;
  XmlBlock x{&r->out};
  x.Raw("\r\n<XML id=CONFIG>\r\n<Data>");
  char line[160];
  for (int row = REAL_TYPE_COUNT - 1; row >= 0; --row) {
    const RealTypeRow& rt = t.realTypes[row];
    snprintf(line, sizeof line, "<sts p=\"%d\" a=\"%d\" t=\"%d\" ch=\"0\" ctne=\"%d\"  ct=\"", row,
             static_cast<int>(rt.action), row, static_cast<int>(rt.contentTypeEnough));
    x.Raw(line);
    x.Text(rt.contentTypes, sizeof rt.contentTypes);
    x.Raw("\" n=\"");
    x.Text(rt.name, sizeof rt.name);
    x.Raw("\"/>\r\n");
  }
  const int rules = t.contentTypeCount < CONTENT_TYPE_RULE_CAPACITY ? t.contentTypeCount
                                                                     : CONTENT_TYPE_RULE_CAPACITY;
  for (int i = 0; i < rules; ++i) {
    snprintf(line, sizeof line, "<stsct p=\"20\" a=\"%d\" t=\"0\" ch=\"0\" ctne=\"0\"  ct=\"",
             static_cast<int>(t.contentTypes[i].action));
    x.Raw(line);
    x.Text(t.contentTypes[i].contentType, sizeof t.contentTypes[i].contentType);
    x.Raw("\" n=\"\"/>\r\n");
  }
  snprintf(line, sizeof line, "<scant e=\"%u\"/>\r\n", static_cast<unsigned>(s.trafficScanOn));
  x.Raw(line);
  EngineXml(&x, false);
  EngineXml(&x, true);
  ForEachEntry(s.scanExcludedIPs, [&](const char* entry, size_t length) {
    x.Element("<SExUIP  n=\"", entry, length, "\"/>");
    return true;
  });
  ForEachEntry(s.scanExcludedURLs, [&](const char* entry, size_t length) {
    if (length >= 255) return false;
    if (length >= 3) x.Element("<ScanSEx  n=\"", entry, length, "\"/>");
    return true;
  });
  x.Raw("</Data></XML>\r\n");
}

void UnsafeSitesPage(InterfaceRequest* r) {
  RestartAnswer(r);
  AppendAnswerHead(r, {.version = "HTTP/1.0"});
  Append(r, "<html><STYLE>BODY { background:buttonface; border:0px; font: 8pt Verdana }</STYLE><script "
            "src=\"56058monitor.isa/page.js\" defer></script><body>");
  ControlChannel* c = g_plugin.channel.view;
  const char* link = g_plugin.downloadPage.linkBackAddress;
  auto schedule = [&]() {
    FILETIME utc = g_plugin.nextUnsafeDbCheck, local{};
    SYSTEMTIME st{};
    if (g_plugin.settings.malSitesUpdating == 0 || FileTimeToU64(utc) == 0) return;
    FileTimeToLocalFileTime(&utc, &local);
    FileTimeToSystemTime(&local, &st);
    AppendF(r, "<br> Next update check schedule: %02d/%02d/%d at %02d:%02d<br>", st.wDay, st.wMonth,
            st.wYear, st.wHour, st.wMinute);
  };
  if (BeginsNoCase(r->path, "/56058monitor.isaMALWAREDS?DBupdateNOW")) {
    if (!ChangeAllowed(r)) return;
    const int32_t state = c != nullptr ? ChannelLoad(c->UnsafeDbUpdateState) : -1;
    if (c != nullptr && (state == EXCHANGE_IDLE || state == EXCHANGE_DONE)) {
      ChannelStore(c->UnsafeDbUpdateState, EXCHANGE_POSTED);
      Append(r, "<br>Update of UNSAFE Sites database has been triggered. Please wait...<br>");
      AppendReload(r, "/56058monitor.isaMALWAREDS");
      PLOG("Immediate update of database initiated\r\n");
      FILETIME now;
      GetSystemTimeAsFileTime(&now);
      g_plugin.nextUnsafeDbCheck = U64ToFileTime(FileTimeToU64(now) + 18000000000ULL);
    } else {
      Append(r, "<br>Unknown error. Please try again later.<br>");
    }
  } else if (c == nullptr) {
    Append(r, "UNSAFE Sites ISA destination set updating service is <font color=#ff0000>not "
              "activated</font>.<br>");
  } else {
    const std::string file = std::string(c->ProductFolder) + "/MalDDB.txt";
    LONGLONG size = 0;
    const int fd = FsOpen(file.c_str(), FS_READ, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_EXISTING,
                          FS_ATTR_NORMAL);
    if (fd >= 0) {
      size = FsSize(fd);
      FsClose(fd);
    }
    if (size > 0) AppendF(r, "Size:%d Bytes.<br>", static_cast<int>(size));
    switch (ChannelLoad(c->UnsafeDbUpdateState)) {
      case EXCHANGE_POSTED:
        Append(r, "<br>Update of UNSAFE Sites database was triggered... Please wait...<br>(if it "
                  "takes too long please check if vendrel service is running)");
        AppendReload(r, "/56058monitor.isaMALWAREDS");
        break;
      case EXCHANGE_TAKEN:
        Append(r, "<br>Update of UNSAFE Sites database is in progress... Please wait...<br>");
        AppendReload(r, "/56058monitor.isaMALWAREDS");
        break;
      case EXCHANGE_DONE:
        AppendShown(r, c->UnsafeDbUpdateText, sizeof c->UnsafeDbUpdateText);
        schedule();
        break;
      default:
        if (size > 0)
          Append(r, "You can update database now or leave it for auto update process.");
        else
          Append(r, "<br>Database file is not present. You can download database now or leave it "
                    "for auto update process.");
        Append(r, "<div align=\"center\"><button type=\"button\" data-go=\"");
        AppendShown(r, (std::string(link) + "/56058monitor.isaMALWAREDS?DBupdateNOW").c_str(),
                    0xFFFFFFFF, Markup::kUrlAttribute);
        AppendF(r, "\">%s</button></div>", size > 0 ? "Update" : "Download");
        if (size <= 0)
          Append(r, "<small>The proxy must allow connections to 127.0.0.1:8080 from the local host "
                    "and HTTP and HTTPS connections from the local host to the update site.</small>");
        schedule();
    }
  }
  Append(r, "</div></table>");
  SendPage(r);
}

void DestinationSetCommand(InterfaceRequest* r) {
  RestartAnswer(r);
  const bool form = r->path[strlen("/8r8f898URLS")] == '.';
  // The form is the administrator's script's HTML, inline handlers and all.
  AppendAnswerHead(r, {}, form ? PagePolicy::kScriptOutput : PagePolicy::kOwnScripts);
  Append(r, " <html><head><style type=\"text/css\">body{font-family:Arial,Helvetica,sans-serif;"
            "font-size:12px}</style></head><body>");
  char argument[130] = {};
  CopyText(argument, sizeof argument, r->path + strlen("/8r8f898URLS"));
  argument[strcspn(argument, " ")] = '\0';
  std::string site = form ? argument + 1 : argument;
  std::string set;
  if (const size_t slash = site.find('/'); slash != std::string::npos) {
    set = site.substr(slash + 1, 254);
    set = set.substr(0, set.find(' '));
    std::string decoded;
    for (size_t i = 0; i < set.size(); ++i) {
      if (set[i] == '%' && i + 2 < set.size() && isxdigit(static_cast<unsigned char>(set[i + 1])) &&
          isxdigit(static_cast<unsigned char>(set[i + 2]))) {
        decoded += static_cast<char>(strtol(set.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      } else {
        decoded += set[i];
      }
    }
    set = decoded;
    site = site.substr(0, slash);
  }
  ControlChannel* c = g_plugin.channel.view;
  if (form && !IsSiteName(site)) {
    Append(r, "This is not the name of a site.\r\n");
  } else if (form) {
    PLOG("\r\nMONITOR Asked for Dest Set List for:%s \r\n", site.c_str());
    const std::string folder = c != nullptr ? c->ProductFolder : "";
    ScriptFileRun run;
    if (folder.size() > 4) {
      const std::string script = folder + "/" + DESTINATION_SET_SCRIPT_FILE;
      const char* args[] = {site.c_str(), "not in use", "not in use"};
      RunScriptFile(script.c_str(), "VBScript", "GetSiteToDestinationSetsForm", args, 3,
                    kFormScriptTimeout, &run);
    } else {
      run.outcome = ScriptFileOutcome::OpenFailed;
    }
    switch (run.outcome) {
      case ScriptFileOutcome::Ran: {
        const size_t length = run.text.size() < kFormTextLimit ? run.text.size() : kFormTextLimit;
        AppendBytes(r, run.text.data(), length);
        break;
      }
      case ScriptFileOutcome::OpenFailed: Append(r, "failed to open script.\r\n"); break;
      case ScriptFileOutcome::ReadFailed: Append(r, "Failed to read script.\r\n"); break;
      default:
        // The script or its engine failed: what it said, as text.
        Append(r, "The destination-set script failed: ");
        AppendShown(r, run.hasError ? run.error.description : ScriptResultText(run.result));
        Append(r, "\r\n");
    }
  } else {
    PLOG("\r\nMONITOR Asked for SITE to add to destination set:%s \r\n", site.c_str());
    if (site.size() >= 3 && !ChangeAllowed(r)) return;
    std::lock_guard<std::mutex> hold(g_plugin.destinationSetLock);
    const int32_t state = c != nullptr ? ChannelLoad(c->Command.CommandState) : -1;
    if (site.size() < 3) {
      if (state == EXCHANGE_POSTED || state == EXCHANGE_TAKEN) {
        Append(r, "Action triggered. Please wait....\r\n");
        AppendReload(r, "/8r8f898URLS");
      } else if (c != nullptr) {
        Append(r, "Result:");
        AppendShown(r, c->Command.CommandText, sizeof c->Command.CommandText);
        Append(r, "<br>\r\n");
        PLOG("Result:%.1000s<br>\r\n", c->Command.CommandText);
      }
    } else if (c == nullptr || (state != EXCHANGE_IDLE && state != EXCHANGE_DONE)) {
      PLOG("command for worker could not be set");
      Append(r, "There is already some action called please retry again later.\r\n");
    } else {
      snprintf(c->Command.CommandText, sizeof c->Command.CommandText, "%.253s %.255s", site.c_str(),
               set.c_str());
      ChannelStore(c->Command.CommandCode, SERVICE_COMMAND_ADD_TO_DESTINATION_SET);
      ChannelStore(c->Command.CommandState, EXCHANGE_POSTED);
      PLOG("%u Command for worker service set:1 SITE URLSET:%s %s\r\n",
           static_cast<unsigned>(RequestNumber(r->obj)), set.c_str(), site.c_str());
      Append(r, "Action triggered. Please wait...\r\n");
      AppendReload(r, "/8r8f898URLS");
    }
  }
  SendPage(r);
}
