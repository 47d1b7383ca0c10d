/*
 * Fills one Settings object in layers and writes a few of its values back. Built-in defaults go in
 * first, registry values overlay them, and the profile file comes last, because its name is formed
 * from the folder the registry gives. An absent or unfit value leaves the field alone or puts a
 * set default there, so the order of the layers decides what a missing value means. Lists from the
 * file pass through StoreList, which frames them with semicolons, and InList relies on that
 * framing when it steps through them with NextListEntry. The writers store under the same names
 * the readers use, so a saved change is taken up at the next start.
 */
#include "filter/state/configuration.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/text.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"

// Debian and Ubuntu archives, Ubuntu's PPA hosts and Microsoft's package repositories: apt
// checks their signatures itself. *.vendrel.invalid: the product's own reserved names.
const char kBuiltInScanExcludedURLs[] =
    ";*.debian.org;;*.ubuntu.com;;*.launchpadcontent.net;;packages.microsoft.com;;"
    "*.vendrel.invalid;";
const char kDefaultBlockedSiteText[] =
    "<b>Potentially unsafe content</b><br>Access was BLOCKED by an access rule of the proxy.";

namespace {

// Both sections use keys named "ContentType%d": here the key holds the list belonging to real-type
// row n, in the other section it holds the type of rule n. Mixing up the sections would swap lists
// and rules.
constexpr char kRealTypeSection[] = "SCANNER_ACTION_FOR_RealTypes";
constexpr char kContentTypeSection[] = "SCANNER_ACTION_FOR_ContentTypes";

// A value of the product's key, opened by the caller (null: the key could not be opened, and
// every value is absent). A value of another type, or one that does not fit out (a cut folder
// name would name another folder), counts as absent.
BOOL ReadRegDword(HKEY key, const char* name, DWORD* out) {
  if (key == nullptr) return FALSE;
  DWORD type = 0, value = 0, size = sizeof value;
  const LONG rc = RegQueryValueEx(key, name, &type, reinterpret_cast<BYTE*>(&value), &size);
  // out is written only after all three checks pass, so on failure the caller's field keeps what
  // ResetSettings put there.
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return FALSE;
  *out = value;
  return TRUE;
}

BOOL ReadRegString(HKEY key, const char* name, char* out, DWORD width) {
  if (key == nullptr) return FALSE;
  // The value is read into a scratch buffer first, so a failed or oversized read never leaves half
  // a text in out.
  std::string buf(width, '\0');
  DWORD type = 0, size = width;
  const LONG rc =
      RegQueryValueEx(key, name, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return FALSE;
  // A registry string need not be stored with its terminator, so the length is searched for only
  // within the bytes returned. A text that fills all width bytes has no room for the terminator
  // and is refused: with width 261, 260 characters pass and 261 do not.
  const size_t len = strnlen(buf.data(), size);
  if (len >= width) return FALSE;
  memcpy(out, buf.data(), len);
  out[len] = '\0';
  return TRUE;
}

// Profile reads that give the default when there is no file name at all.
void ReadText(const char* file, const char* section, const char* key, const char* def, char* out,
              DWORD size) {
  if (!file[0]) {
    CopyText(out, size, def);
    return;
  }
  GetPrivateProfileString(section, key, def, out, size, file);
}

int ReadInt(const char* file, const char* section, const char* key, int def) {
  return file[0] ? GetPrivateProfileInt(section, key, def, file) : def;
}

void ReadList(const char* file, const char* section, const char* key, const char* def,
              char* field, size_t width, size_t limit) {
  // The extra character is for the terminator, so a value of exactly limit characters is read
  // whole.
  std::string value(limit + 1, '\0');
  ReadText(file, section, key, def, value.data(), static_cast<DWORD>(limit + 1));
  StoreList(field, width, value.c_str(), limit);
}

// A missing "ScanOn" means off and a negative number is turned into 0. A positive number is kept
// as it is, so 2 stays 2 and callers should test for non-zero.
DWORD ReadSwitch(const char* file, const char* section) {
  const int v = ReadInt(file, section, "ScanOn", 0);
  return v < 0 ? 0 : static_cast<DWORD>(v);
}

// Overlays the file's rows on the defaults already in the action table, so ResetActionTable must
// have run before.
void ReadRealTypeRows(Settings* s, DebugLog* log) {
  const char* file = s->configFile;
  char key[32];
  char line[512];
  for (int n = 0; n < REAL_TYPE_COUNT; ++n) {
    RealTypeRow& row = s->actions.realTypes[n];
    snprintf(key, sizeof key, "RealType%d", n);
    // -1 marks a missing action. The whole row then keeps its defaults, and a "ContentType%d" or
    // "ConTypeEnough%d" given without its "RealType%d" is not looked at.
    const int action = ReadInt(file, kRealTypeSection, key, -1);
    if (action == -1) {
      DebugLogF(log, line, sizeof line,
                "Loaded defaults realfiletype %d name:%s action%d content type%s\r\n", n, row.name,
                row.action, row.contentTypes);
      continue;
    }
    row.action = action;
    snprintf(key, sizeof key, "ContentType%d", n);
    // Once a row has an action, its default list no longer applies: a missing "ContentType%d"
    // empties the list.
    ReadText(file, kRealTypeSection, key, "", row.contentTypes, REAL_TYPE_LIST_CHARS + 1);
    snprintf(key, sizeof key, "ConTypeEnough%d", n);
    const int enough = ReadInt(file, kRealTypeSection, key, -1);
    // Zero, a negative number and a missing key all leave the row's default in place, so the file
    // can set this flag but not clear it.
    if (enough > 0) row.contentTypeEnough = static_cast<BYTE>(enough);
    DebugLogF(log, line, sizeof line, "Loaded realfiletype %d name:%s action%d content type%s\r\n",
              n, row.name, row.action, row.contentTypes);
  }
}

// Reads the rules straight into the table until the first empty type or until the table is full.
// With ContentType0, ContentType1 and ContentType3 in the file, the count ends at 2 and the last
// one is never reached.
void ReadContentTypeRules(Settings* s) {
  const char* file = s->configFile;
  ActionTable& t = s->actions;
  char key[32];
  t.contentTypeCount = 0;
  while (file[0] && t.contentTypeCount < CONTENT_TYPE_RULE_CAPACITY) {
    ContentTypeRule& rule = t.contentTypes[t.contentTypeCount];
    snprintf(key, sizeof key, "ContentType%d", t.contentTypeCount);
    GetPrivateProfileString(kContentTypeSection, key, "", rule.contentType,
                            sizeof rule.contentType, file);
    if (!rule.contentType[0]) break;  // rules are numbered without gaps
    snprintf(key, sizeof key, "Action%d", t.contentTypeCount);
    rule.action = GetPrivateProfileInt(kContentTypeSection, key, 0, file);
    // The count grows only after both the type and the action are in place, so it never covers a
    // half-read rule. A missing action has been read as 0.
    ++t.contentTypeCount;
  }
}

// failure is a printf format that must take the value as %d and then the error text as %s, in that
// order.
void WriteDwordSetting(DebugLog* log, const char* name, DWORD value, const char* failure) {
  HKEY key;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, VENDREL_REGISTRY_KEY, 0, KEY_SET_VALUE, &key);
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueEx(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
  // rc holds the error of whichever step failed, the open or the write, so one message serves
  // both.
  if (rc == ERROR_SUCCESS) return;
  char line[512];
  DebugLogF(log, line, sizeof line, failure, static_cast<int>(value),
            ErrorMessageText(static_cast<DWORD>(rc)));
}

}  // namespace

void ResetSettings(Settings* s) {
  // Fields not set below start as 0 or as empty text, and this includes the registry values that
  // are later left alone when absent.
  memset(s, 0, sizeof *s);
  s->siteJudgeTimeOut = SITE_JUDGE_TIMEOUT_DEFAULT;
  s->logAntivirusRefusals = 1;
  s->blockRatedSites = 1;
  // The shift turns MiB into bytes and needs the constant's 64-bit type: 4096 << 20 is 4294967296,
  // one more than a DWORD can hold.
  s->holdLimitBytes = kDefaultHoldLimitMB << 20;
  s->passTooLarge = 0;
  s->headAfterSeconds = kDefaultHeadAfterSeconds;
  CopyText(s->blockedSiteText, kDefaultBlockedSiteText);
  StoreList(s->scanExcludedURLs, sizeof s->scanExcludedURLs, kBuiltInScanExcludedURLs,
            URL_LIST_CHARS);
  ResetActionTable(&s->actions);
}

// Adding a row is enough to have a DWORD read at start-up, provided that its default is set in
// ResetSettings and absence may leave it unchanged. "UpdatePort" is read separately because it has
// a range to check.
const RegistryDword kRegistryDwords[] = {
    {"debug", &Settings::debug},
    {"SiteJudgeTimeOut", &Settings::siteJudgeTimeOut},
    {"ResetDailyData", &Settings::resetDailyData},
    {"Build", &Settings::build},
    {"MalSitesUpdating", &Settings::malSitesUpdating},
    {"ActiveSiteChecking", &Settings::activeSiteChecking},
    {"DisableDownloadsStopping", &Settings::disableDownloadsStopping},
    {"StatusWindowForAnyClient", &Settings::statusWindowForAnyClient},
};
const size_t kRegistryDwordCount = sizeof kRegistryDwords / sizeof kRegistryDwords[0];

void ReadRegistrySettings(Settings* s) {
  // One open for all the values (each open walks and checks the key's folders).
  HKEY key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, VENDREL_REGISTRY_KEY, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    key = nullptr;
  for (const RegistryDword& value : kRegistryDwords)
    ReadRegDword(key, value.name, &(s->*value.field));
  // Runs after the loop so that it covers a stored value as well: 50 becomes 17000, while 51 is
  // kept.
  if (s->siteJudgeTimeOut < SITE_JUDGE_TIMEOUT_MIN) s->siteJudgeTimeOut = SITE_JUDGE_TIMEOUT_DEFAULT;
  ReadRegString(key, "BlockedSiteText", s->blockedSiteText, sizeof s->blockedSiteText);
  if (!ReadRegString(key, "UpdateServer", s->updateServer, sizeof s->updateServer))
    s->updateServer[0] = '\0';
  // The read comes first in the condition, so the range tests see the new value. Absent, 0 and
  // 65536 all end as port 80.
  if (!ReadRegDword(key, "UpdatePort", &s->updatePort) || s->updatePort == 0 ||
      s->updatePort > 65535)
    s->updatePort = 80;
  if (!ReadRegString(key, "UpdatePublicKey", s->updatePublicKey, sizeof s->updatePublicKey))
    s->updatePublicKey[0] = '\0';
  ReadRegDword(key, "UpdateAllowUnsigned", &s->updateAllowUnsigned);
  if (!ReadRegString(key, "Path", s->path, sizeof s->path)) s->path[0] = '\0';
  size_t len = strlen(s->path);
  // Removes one trailing slash so that the names formed below do not get a double one: "/opt/x/"
  // becomes "/opt/x". The length test keeps a path of just "/" from becoming empty, which would
  // mean no product folder.
  if (len > 1 && s->path[len - 1] == '/') s->path[--len] = '\0';
  if (!ReadRegString(key, "ScanningDirectory", s->scanningDirectory, sizeof s->scanningDirectory))
    s->scanningDirectory[0] = '\0';
  if (key != nullptr) RegCloseKey(key);

  // Names formed from the product folder; one that does not fit is left empty.
  if (!s->scanningDirectory[0] && s->path[0]) {
    const int n =
        snprintf(s->scanningDirectory, sizeof s->scanningDirectory, "%s/Proc", s->path);
    // snprintf returns the length the full name needs, so a result at or above the field size
    // means it was cut. "/Proc" adds 5 characters, so a path of 255 still fits and one of 256
    // leaves the folder empty.
    if (n < 0 || static_cast<size_t>(n) >= sizeof s->scanningDirectory)
      s->scanningDirectory[0] = '\0';
  }
  s->configFile[0] = '\0';
  if (s->path[0]) {
    const int n = snprintf(s->configFile, sizeof s->configFile, "%s/VedraCfg.txt", s->path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof s->configFile) s->configFile[0] = '\0';
  }
}

void ReadConfigurationFile(Settings* s, DebugLog* log, const char* pluginFolder) {
  const char* file = s->configFile;
  ReadList(file, "Allowed", "IPs", "", s->allowedIPs, sizeof s->allowedIPs, ADDRESS_LIST_CHARS);
  ReadList(file, "Category", "ExcludedIPs", "", s->categoryExcludedIPs,
           sizeof s->categoryExcludedIPs, ADDRESS_LIST_CHARS);
  ReadList(file, "Category", "ExcludedURLs", "", s->categoryExcludedURLs,
           sizeof s->categoryExcludedURLs, URL_LIST_CHARS);
  ReadList(file, "Scan", "ScanExcludedIPs", "", s->scanExcludedIPs, sizeof s->scanExcludedIPs,
           ADDRESS_LIST_CHARS);
  // This is the one list with a default. A list given in the file replaces the built-in patterns
  // instead of adding to them.
  ReadList(file, "Scan", "ScanExcludedURLs", kBuiltInScanExcludedURLs, s->scanExcludedURLs,
           sizeof s->scanExcludedURLs, URL_LIST_CHARS);
  if (DebugLogOn(*log)) {
    std::string line = std::string("Current accesslist:|") + s->allowedIPs + "|\r\n";
    DebugLogWrite(log, line.c_str());
    DebugLogWrite(log, s->categoryExcludedURLs);
    DebugLogWrite(log, s->categoryExcludedIPs);
  }

  s->avScanOn = ReadSwitch(file, "AvSCANNER");
  s->avkScanOn = ReadSwitch(file, "AvKSCANNER");
  s->trafficScanOn = ReadSwitch(file, "TrafficScan");
  s->logAntivirusRefusals = ReadInt(file, BLOCKED_LOG_SECTION, "AntivirusRefusals", 1) != 0;
  // The number is stored without being reduced to 0 or 1, so a negative one becomes a large
  // non-zero DWORD and still counts as on.
  s->blockRatedSites = static_cast<DWORD>(ReadInt(file, "Category", "BlockRatedSites", 1));
  const int holdLimit = ReadInt(file, "TrafficScan", "HoldLimitMB", static_cast<int>(kDefaultHoldLimitMB));
  // Zero and negative limits fall back to the default, so 0 does not mean unlimited. The cast
  // comes before the shift so that large limits are computed in 64 bits.
  s->holdLimitBytes = static_cast<ULONGLONG>(holdLimit > 0 ? holdLimit : kDefaultHoldLimitMB) << 20;
  s->passTooLarge = ReadInt(file, "TrafficScan", "PassTooLarge", 0) != 0;
  const int headAfter = ReadInt(file, "TrafficScan", "HeadAfterSeconds", static_cast<int>(kDefaultHeadAfterSeconds));
  // Here 0 is a valid setting, hence >= where the hold limit uses >; only a negative number gives
  // the default of 10.
  s->headAfterSeconds = static_cast<DWORD>(headAfter >= 0 ? headAfter : kDefaultHeadAfterSeconds);

  ReadRealTypeRows(s, log);
  ReadContentTypeRules(s);

  char line[2048];
  DebugLogF(log, line, sizeof line,
            "\r\nLocal path:%s\r\nLog path:%s\r\nDoLOG:%d\r\nProduct dir:%s\r\nPostponned data "
            "size:%d for ftp:%d \r\n",
            pluginFolder ? pluginFolder : "", log->folder, static_cast<int>(s->debug), s->path,
            1024, 12288);
}

void LoadConfiguration(Settings* s, DebugLog* log, const char* pluginFolder,
                       const char* pluginFile) {
  // The order matters: the reset would wipe anything read earlier, the registry supplies the
  // folder for both the log and the file name, and the log must be open before the file's rows are
  // reported to it.
  ResetSettings(s);
  ReadRegistrySettings(s);
  DebugLogSetFolder(log, s->path);
  if (DebugLogOpen(log, s->debug))
    DebugLogStartBanner(log, pluginFile, s->resetDailyData, s->siteJudgeTimeOut);
  // Some hundred keys from one file: read and parsed once, and all from one version of it.
  ProfileHoldBegin(s->configFile);
  ReadConfigurationFile(s, log, pluginFolder);
  // Pairs with ProfileHoldBegin; an early return added between the two would leave the hold in
  // place.
  ProfileHoldEnd();
}

BOOL SaveActionTable(const Settings& s) {
  const char* file = s.configFile;
  if (!file[0]) return FALSE;
  const ActionTable& t = s.actions;
  char key[32];
  char value[32];
  BOOL ok = TRUE;
  for (int n = 0; n < REAL_TYPE_COUNT; ++n) {
    snprintf(key, sizeof key, "RealType%d", n);
    snprintf(value, sizeof value, "%d", t.realTypes[n].action);
    // The result is reduced to TRUE or FALSE because &= works on bits: a success reported as 2
    // would otherwise clear ok. A failed write does not stop the loop, so the remaining keys are
    // still attempted.
    ok &= WritePrivateProfileString(kRealTypeSection, key, value, file) ? TRUE : FALSE;
    snprintf(key, sizeof key, "ContentType%d", n);
    ok &= WritePrivateProfileString(kRealTypeSection, key, t.realTypes[n].contentTypes, file)
              ? TRUE
              : FALSE;
  }
  // Bounds the count before it is used as an index, so a value outside the table cannot lead the
  // loop past its end.
  const int count = t.contentTypeCount < 0 ? 0
                    : t.contentTypeCount > CONTENT_TYPE_RULE_CAPACITY
                        ? CONTENT_TYPE_RULE_CAPACITY
                        : t.contentTypeCount;
  for (int i = 0; i < count; ++i) {
    snprintf(key, sizeof key, "ContentType%d", i);
    ok &= WritePrivateProfileString(kContentTypeSection, key, t.contentTypes[i].contentType, file)
              ? TRUE
              : FALSE;
    snprintf(key, sizeof key, "Action%d", i);
    snprintf(value, sizeof value, "%d", t.contentTypes[i].action);
    ok &= WritePrivateProfileString(kContentTypeSection, key, value, file) ? TRUE : FALSE;
  }
  // Older rules with higher numbers may remain in the file. After saving 3 rules, the empty
  // ContentType3 makes ReadContentTypeRules stop there, even if ContentType4 still exists.
  snprintf(key, sizeof key, "ContentType%d", count);
  ok &= WritePrivateProfileString(kContentTypeSection, key, "", file) ? TRUE : FALSE;
  return ok;
}

// The new value stays in force in memory even if the registry write fails; the next start then
// reads the old one again.
void SetActiveSiteChecking(Settings* s, DebugLog* log, DWORD value) {
  s->activeSiteChecking = value;
  WriteDwordSetting(log, "ActiveSiteChecking", value,
                    "FAILED!! to change active site checking:%d :%s\r\n");
}

void SetResetDailyData(Settings* s, DebugLog* log, DWORD value) {
  s->resetDailyData = value;
  WriteDwordSetting(log, "ResetDailyData", value, "FAILED!! to change dailyreset of data to:%d :%s\r\n");
}

// An entry text "a;b" is stored as ";a;b;". The list fields are limit + 3 characters wide, which
// leaves room for both semicolons and the terminator.
void StoreList(char* field, size_t width, const char* value, size_t limit) {
  if (width == 0) return;
  const size_t len = value ? strnlen(value, limit) : 0;
  if (len == 0) {
    field[0] = '\0';
    return;
  }
  // The framed text is built apart from field, so value may point into the same field.
  std::string framed;
  framed.reserve(len + LIST_FRAMING);
  framed.append(";").append(value, len).append(";");
  CopyText(field, width, framed.c_str());
}

// Leaves *at on the closing semicolon, which also opens the next entry. For ";a;;b;" the calls
// give "a", an empty entry and "b", then false. Text without a closing semicolon is not an entry,
// and the outputs are untouched on false.
bool NextListEntry(const char** at, const char** entry, size_t* length) {
  const char* open = strchr(*at, ';');
  if (open == nullptr) return false;
  const char* close = strchr(open + 1, ';');
  if (close == nullptr) return false;
  *entry = open + 1;
  *length = static_cast<size_t>(close - open - 1);
  *at = close;
  return true;
}

BOOL InList(const char* list, const char* entry, BOOL ignoreCase) {
  if (!list || !entry) return FALSE;
  const size_t n = strlen(entry);
  if (n == 0 || memchr(entry, ';', n)) return FALSE;
  const char* at = list;
  const char* candidate;
  size_t length;
  while (NextListEntry(&at, &candidate, &length)) {
    // Equal lengths are required first, which rules out prefix matches and keeps memcmp within
    // both texts.
    if (length != n) continue;
    if (ignoreCase ? strncasecmp(candidate, entry, n) == 0 : memcmp(candidate, entry, n) == 0)
      return TRUE;
  }
  return FALSE;
}
