/*
 * Turns the settings into lines of plain text and sends them to standard error and the event log.
 * StartupReportLines builds the lines and WriteStartupReport puts them out, so another program can
 * print the same text by calling the first alone. Most lines come from the settings in memory, but
 * those about signature sets read version files below s.path on each call. The two functions share
 * one convention: a line that begins with "WARNING: " is logged as a warning, so the prefix has to
 * be the same in both.
 */
#include "filter/state/startup_report.h"

#include <cstdio>
#include <cstring>

#include "common/control_channel.h"
#include "common/signature_source.h"
#include "common/version_file.h"
#include "filter/state/config_check.h"
#include "platform/service/event_log.h"

namespace {

// Limits both the ";"-framed lists and the content-type rules.
constexpr size_t kShownEntries = 12;  // of a list; the rest are counted

// Any value other than 0 counts as on.
const char* OnOff(DWORD v) { return v ? "on" : "OFF"; }

// The entries of a ";"-framed list, separated by ", ", or `none`.
std::string Entries(const char* list, const char* none) {
  // Walks the list once without changing it: ";a;;b;" gives "a, b".
  std::string out;
  size_t count = 0;
  for (const char* p = list; *p;) {
    const char* end = strchr(p, ';');
    // A last entry without a closing semicolon runs to the end of the string.
    const size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    // The semicolon that opens a framed list yields an empty piece, as do two in a row. These are
    // neither shown nor counted, so a list of semicolons alone still gives the `none` text.
    if (len > 0) {
      if (count < kShownEntries) {
        if (count) out += ", ";
        out.append(p, len);
      }
      // Counts past the limit as well, because the remainder is worked out from it.
      ++count;
    }
    // Steps over the entry and its semicolon. Without a semicolon p lands on the terminating zero
    // and the loop ends.
    p += len + (end ? 1 : 0);
  }
  if (count == 0) return none;
  // With 15 entries, 12 are listed and " and 3 more" follows.
  if (count > kShownEntries)
    out += " and " + std::to_string(count - kShownEntries) + " more";
  return out;
}

// The default covers a stored number that is none of the four actions, so the report still has
// words for it.
const char* ActionText(ScannerAction action) {
  switch (action) {
    case SCANNER_PASS: return "pass";
    case SCANNER_SCAN: return "scan";
    case SCANNER_STATUS_WINDOW: return "status window";
    case SCANNER_BLOCK: return "block";
    default: return "unknown action (passes unscanned)";
  }
}

// The real-type rows that differ from the built-in ones, then the content-type rules.
void ActionTableLines(const ActionTable& t, std::vector<std::string>* lines) {
  std::string rows;
  for (int n = 0; n < REAL_TYPE_COUNT; ++n) {
    const RealTypeRow& row = t.realTypes[n];
    const RealTypeRow& built = kBuiltInRealTypes[n];
    // A row is left out only when both its action and its content types equal the built-in ones.
    if (row.action == built.action && strcmp(row.contentTypes, built.contentTypes) == 0) continue;
    // Leading spaces are cut from a copy; the name in the table keeps them.
    std::string name = row.name;
    while (!name.empty() && name[0] == ' ') name.erase(0, 1);
    if (!rows.empty()) rows += "; ";
    rows += name + " (RealType" + std::to_string(n) + "): " + ActionText(row.action);
    // Shown only when the action differs. A row that differs just in its content types gets the
    // text below instead.
    if (row.action != built.action) rows += std::string(" (built in: ") + ActionText(built.action) + ")";
    if (strcmp(row.contentTypes, built.contentTypes) != 0)
      rows += std::string(", content types \"") + row.contentTypes + "\"";
  }
  lines->push_back("action table: " + (rows.empty() ? std::string("the built-in rows") :
                                                      "built-in rows except " + rows));
  // This row is reported even when it is unchanged, because a pass here lets unrecognised binaries
  // through unscanned.
  const ScannerAction unknownBinary = t.realTypes[UNKNOWN_BINARY_ROW].action;
  lines->push_back("downloads of no known type with binary first bytes and no Content-Type, "
                   "application/octet-stream or another binary application/ type (RealType" +
                   std::to_string(UNKNOWN_BINARY_ROW) + "): " + ActionText(unknownBinary) +
                   (unknownBinary == SCANNER_PASS ? " (they reach clients unscanned)" : ""));
  std::string rules;
  for (int i = 0; i < t.contentTypeCount && i < CONTENT_TYPE_RULE_CAPACITY; ++i) {
    // With 15 rules, numbers 0 to 11 are listed, then i is 12 and the text ends with "; and 3
    // more".
    if (i == static_cast<int>(kShownEntries)) {
      rules += "; and " + std::to_string(t.contentTypeCount - i) + " more";
      break;
    }
    if (i) rules += "; ";
    rules += std::string("\"") + t.contentTypes[i].contentType + "\": " +
             ActionText(t.contentTypes[i].action);
  }
  if (!rules.empty()) lines->push_back("content-type rules: " + rules);
}

}  // namespace

// What an engine's instance folders hold, when that is only the test set an installation
// starts with: it finds the EICAR text and a test string, nothing real.
static std::string SignaturesNote(const Settings& s, ChannelEngine engine) {
  // Without a product folder there are no instance folders to look in.
  if (s.path[0] == '\0') return "";
  bool shippedOnly = true, any = false;
  for (int instance = 1; instance <= CHANNEL_INSTANCES; ++instance) {
    const std::string file = std::string(s.path) + "/" + InstanceFolderName(engine, instance) + "/" +
                             VersionFileName(engine);
    FILETIME date{};
    // An instance without a readable version file says nothing either way. If none can be read,
    // any stays false and no note is given.
    if (!ReadVersionFile(file.c_str(), &date)) continue;
    any = true;
    // One instance with another set is enough to drop the note for the whole engine.
    if (!IsShippedTestSet(engine == ENGINE_KAV, date)) shippedOnly = false;
  }
  return any && shippedOnly ? ", TEST SIGNATURES ONLY (the EICAR text and a test string: no real "
                              "protection; README.md, \"Engine updates\")"
                            : "";
}

// Each instance's set: where it came from and its date. The counts come from the engines once
// the workers have loaded the sets, after this report.
static std::string SetsLine(const Settings& s, ChannelEngine engine) {
  // The caller makes sure that s.path is set; with an empty one the file names below would start
  // at the root folder.
  std::string line = std::string(engine == ENGINE_KAV ? "Kaspersky" : "BitDefender") +
                     " signature sets:";
  for (int instance = 1; instance <= CHANNEL_INSTANCES; ++instance) {
    const std::string file = std::string(s.path) + "/" + InstanceFolderName(engine, instance) + "/" +
                             VersionFileName(engine);
    // The folder name is added before the version file is read, so an instance without a set is
    // still listed, as "none".
    line += std::string(instance == 1 ? " " : ", ") + InstanceFolderName(engine, instance);
    FILETIME date{};
    if (!ReadVersionFile(file.c_str(), &date)) {
      line += " none";
      continue;
    }
    char source[SIGNATURE_SOURCE_WIDTH], text[20];
    ReadSignatureSource(source, s.path, engine, instance, date);
    FormatSetDate(text, date);
    line += std::string(" ") + source + " of " + text;
  }
  return line + "; signature counts once loaded: vendrel-status, the engine pages";
}

// Appends to lines without clearing it, so what the caller already has there stays in front.
void StartupReportLines(const Settings& s, std::vector<std::string>* lines) {
  lines->push_back(std::string("settings from ") +
                   (s.configFile[0] ? s.configFile : "nowhere (no product folder): defaults"));
  std::string traffic = std::string("traffic scanning: ") + OnOff(s.trafficScanOn);
  // Scanning that is on with both engines off does not let downloads through, hence the extra
  // words.
  if (s.trafficScanOn && !s.avkScanOn && !s.avScanOn)
    traffic += ", but no engine is on: every download due for a scan is refused";
  lines->push_back(traffic);
  lines->push_back(std::string("Kaspersky engine (libclamav): ") + OnOff(s.avkScanOn) +
                   SignaturesNote(s, ENGINE_KAV));
  if (s.path[0] != '\0') lines->push_back(SetsLine(s, ENGINE_KAV));
  lines->push_back(std::string("BitDefender engine (libyara): ") + OnOff(s.avScanOn) +
                   SignaturesNote(s, ENGINE_BD));
  if (s.path[0] != '\0') lines->push_back(SetsLine(s, ENGINE_BD));
  // The key is tested first: once UpdatePublicKey is set, UpdateAllowUnsigned no longer affects
  // the line.
  if (s.updatePublicKey[0] != '\0')
    lines->push_back("engine updates: only sets signed with the key of UpdatePublicKey are deployed");
  else if (s.updateAllowUnsigned != 0)
    lines->push_back("engine updates: UNSIGNED sets are deployed (UpdateAllowUnsigned=1, no "
                     "UpdatePublicKey): anyone who can answer for the update server can replace "
                     "the signatures");
  else
    lines->push_back("engine updates: refused until UpdatePublicKey names the key the sets are "
                     "signed with (tools/pack/README.md)");
  // An empty list means opposite things here and in the next line: every client may use the web
  // interface, but no client is exempt from scanning.
  lines->push_back("web interface allowed for: " +
                   Entries(s.allowedIPs, "EVERY client (the access list is empty)"));
  lines->push_back("not scanned for clients: " + Entries(s.scanExcludedIPs, "none"));
  std::string sites = "not scanned from sites: " + Entries(s.scanExcludedURLs, "none");
  // The built-in list gets its framing semicolons before the comparison. The match is exact, so
  // the same sites in another order are not called built-in.
  if (std::string(";") + kBuiltInScanExcludedURLs + ";" == s.scanExcludedURLs)
    sites += " (the built-in list)";
  lines->push_back(sites);
  // The shift by 20 turns bytes into whole MiB and rounds down: 1572864 bytes are shown as 1 MiB.
  lines->push_back("held downloads: up to " + std::to_string(s.holdLimitBytes >> 20) +
                   " MiB on disk; a larger one is " +
                   (s.passTooLarge ? "PASSED UNSCANNED (PassTooLarge=1)" : "refused") +
                   "; the header goes out with the verdict, or after " +
                   std::to_string(s.headAfterSeconds) +
                   " s without one to a client that would see a cut (HeadAfterSeconds)");
  ActionTableLines(s.actions, lines);
  lines->push_back(std::string("antivirus refusals in the blocked-request log: ") +
                   OnOff(s.logAntivirusRefusals));
  lines->push_back(std::string("debug log: ") + OnOff(s.debug));
  // Collected separately so that each gets the prefix and all of them come after the settings.
  std::vector<std::string> warnings;
  CheckConfiguration(s, &warnings);
  for (const std::string& w : warnings) lines->push_back("WARNING: " + w);
}

void WriteStartupReport(const Settings& settings) {
  std::vector<std::string> lines;
  StartupReportLines(settings, &lines);
  // May fail and give null; the lines then go to standard error alone.
  HANDLE source = RegisterEventSource(nullptr, "VedraPlg");
  for (const std::string& line : lines) {
    // Only standard error gets this prefix. The event record takes the bare line, as its source
    // already carries the name, and the test for "WARNING: " at position 0 relies on that.
    const std::string text = "VedraPlg: " + line;
    fprintf(stderr, "%s\n", text.c_str());
    if (source)
      ReportEventText(source,
                      line.rfind("WARNING: ", 0) == 0 ? EVENTLOG_WARNING_TYPE
                                                       : EVENTLOG_INFORMATION_TYPE,
                      line.c_str());
  }
  fflush(stderr);
  if (source) DeregisterEventSource(source);
}
