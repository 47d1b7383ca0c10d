// The plug-in's settings: values under the registry key SOFTWARE\Orlenz\Vendrel and keys of
// the profile file "VedraCfg.txt" in the product folder, read once at start-up. The web
// interface changes them in place while requests read them (no lock: each is a 32-bit value
// or a text written in place) and writes them back.
//
// Lists are held as one text framed by ";": ";a;" for one entry read from the file; the web
// interface writes ";a;;b;" (every entry framed), read back as ";;a;;b;;". Test membership
// with InList, which looks for ";" + entry + ";".
#pragma once

#include <cstddef>

#include "filter/state/action_table.h"
#include "filter/state/debug_log.h"
#include "platform/base/wintypes.h"

constexpr const char* VENDREL_REGISTRY_KEY = "SOFTWARE\\Orlenz\\Vendrel";

constexpr DWORD SITE_JUDGE_TIMEOUT_DEFAULT = 17000;
constexpr DWORD SITE_JUDGE_TIMEOUT_MIN = 51;  // 50 or less gives the default

// Limits of the values as read; list fields add room for the ";" framing.
constexpr size_t BLOCKED_SITE_TEXT_WIDTH = 4096;  // registry bytes with the terminator
constexpr size_t FOLDER_WIDTH = 261;              // 260 characters
constexpr size_t ADDRESS_LIST_CHARS = 4096;
constexpr size_t URL_LIST_CHARS = 32782;
constexpr size_t LIST_FRAMING = 2;
constexpr size_t ADDRESS_LIST_WIDTH = ADDRESS_LIST_CHARS + LIST_FRAMING + 1;
constexpr size_t URL_LIST_WIDTH = URL_LIST_CHARS + LIST_FRAMING + 1;
constexpr size_t REAL_TYPE_LIST_CHARS = 254;  // "ContentType%d" of a real-type row as read

// The five built-in scan-exclusion host patterns, in list form.
extern const char kBuiltInScanExcludedURLs[];
extern const char kDefaultBlockedSiteText[];

// Default of "HoldLimitMB": a held download may take this much of the scanning folder.
constexpr ULONGLONG kDefaultHoldLimitMB = 4096;
// Default of "HeadAfterSeconds": how long a held download's header waits for the verdict.
constexpr DWORD kDefaultHeadAfterSeconds = 10;

struct Settings {
  // Registry.
  DWORD debug;
  DWORD siteJudgeTimeOut;   // ms
  DWORD resetDailyData;     // web interface writes 0 or 2
  DWORD build;
  DWORD malSitesUpdating;
  DWORD activeSiteChecking; // web interface writes 0 or 2
  char blockedSiteText[BLOCKED_SITE_TEXT_WIDTH];
  // "UpdateServer": the host the service fetches engine updates from; its responses are not
  // scanned (the service verifies the packages' signatures; a package of YARA rules would find
  // itself). "" when none is set.
  char updateServer[256];
  DWORD updatePort;  // "UpdatePort", default 80
  // "UpdatePublicKey" (the key engine updates must be signed with, as the service reads it) and
  // "UpdateAllowUnsigned": only reported at start; the service checks them.
  char updatePublicKey[128];
  DWORD updateAllowUnsigned;
  DWORD disableDownloadsStopping;
  // 1: the status window also for requests whose Accept header does not name text/html (by
  // default those get their download held and scanned instead of a page).
  DWORD statusWindowForAnyClient;
  char path[FOLDER_WIDTH];               // product folder, no trailing "/"
  char scanningDirectory[FOLDER_WIDTH];  // default "<path>/Proc"
  // Formed from path: "<path>/VedraCfg.txt", empty without path.
  char configFile[FOLDER_WIDTH + 16];
  // "Allowed", "Category", "Scan".
  char allowedIPs[ADDRESS_LIST_WIDTH];
  char categoryExcludedIPs[ADDRESS_LIST_WIDTH];
  char categoryExcludedURLs[URL_LIST_WIDTH];
  char scanExcludedIPs[ADDRESS_LIST_WIDTH];
  char scanExcludedURLs[URL_LIST_WIDTH];
  // "ScanOn" of "AvSCANNER" (BitDefender), "AvKSCANNER" (Kaspersky), "TrafficScan".
  DWORD avScanOn;
  DWORD avkScanOn;
  DWORD trafficScanOn;
  // "BlockRatedSites" of "Category": non-zero refuses requests to sites rated 7 (default 1).
  DWORD blockRatedSites;
  ActionTable actions;
  // "BlockedLog"/"AntivirusRefusals": 0 keeps antivirus refusals out of the blocked-request log
  // (default 1).
  DWORD logAntivirusRefusals;
  // "TrafficScan"/"HoldLimitMB": the largest download body that is held on disk for a scan
  // (default 4096 MiB); "PassTooLarge": 1 passes a larger one unscanned (logged), 0 (default)
  // refuses it.
  ULONGLONG holdLimitBytes;
  DWORD passTooLarge;
  // "TrafficScan"/"HeadAfterSeconds": a held download's header goes to a client that would see
  // a cut only when the verdict has not come within this many seconds (then keep-alive bytes
  // follow); an earlier verdict is answered with the file or the refusal page. 0: at once.
  DWORD headAfterSeconds;
};

constexpr char BLOCKED_LOG_SECTION[] = "BlockedLog";

// The registry's DWORD values in the order start-up reads them (a value of 50 or less for
// "SiteJudgeTimeOut" then gives the default).
struct RegistryDword {
  const char* name;
  DWORD Settings::*field;
};
extern const RegistryDword kRegistryDwords[];
extern const size_t kRegistryDwordCount;

// Defaults: what start-up holds with no registry value and no file.
void ResetSettings(Settings* settings);

// Registry values, in order, then the default scanning folder and the configuration file name.
void ReadRegistrySettings(Settings* settings);
// The file's keys in order (lists, scan switches, real-type rows, content-type rules), then the
// summary entry naming pluginFolder and the log folder.
void ReadConfigurationFile(Settings* settings, DebugLog* log, const char* pluginFolder);
// Start-up's whole read: defaults, registry, the log folder, opening the log with its start
// banner when "debug" is on (pluginFile: the loaded plug-in, for its last-write time), the file.
void LoadConfiguration(Settings* settings, DebugLog* log, const char* pluginFolder,
                       const char* pluginFile);

// Writes the action table to the configuration file: every real-type row's action and list,
// every content-type rule, and an empty "ContentType%d" after the last rule that ends the list.
// FALSE when there is no file name or a write failed.
BOOL SaveActionTable(const Settings& settings);

// The web interface's changes of the two writable DWORD values: the in-memory value at once,
// then the registry; a failed write is only logged.
void SetActiveSiteChecking(Settings* settings, DebugLog* log, DWORD value);
void SetResetDailyData(Settings* settings, DebugLog* log, DWORD value);

// Stores value into a list field in list form: ";" + value + ";" when value is not empty, cut
// to the field. The value itself is first cut to limit characters.
void StoreList(char* field, size_t width, const char* value, size_t limit);

// TRUE when ";" + entry + ";" occurs in list. An empty entry or one holding ";" is never in a
// list (the framing would otherwise match the ";;" between entries).
BOOL InList(const char* list, const char* entry, BOOL ignoreCase);
// Steps through a list's entries, each the text between one ";" and the next (empty between
// ";;"): *at starts at the list. FALSE after the last entry.
bool NextListEntry(const char** at, const char** entry, size_t* length);
