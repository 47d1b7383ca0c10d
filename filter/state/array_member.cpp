/*
 * Connects the plug-in to the settings shared by the array. Starting reads the array settings from
 * the registry, hands the shared configuration the places it works on together with a callback,
 * and reports the resulting state to stderr and the event log. The callback is given a section and
 * key, reads the configuration again and moves just the matching fields into the live settings,
 * then passes engine switches and mail settings on to the control channel.
 */
#include "filter/state/array_member.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "array/shared_config.h"
#include "filter/state/plugin_state.h"
#include "platform/base/root.h"
#include "platform/base/text.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "platform/service/event_log.h"

namespace {

std::mutex g_takeLock;  // one reload at a time (the watch thread and a refused page)

// An unchanged list is not written at all, so a reload that does not concern it leaves its bytes
// alone.
void CopyList(char* live, const char* fresh, size_t width) {
  if (strcmp(live, fresh) != 0) CopyText(live, width, fresh);
}

// Without a channel there is nothing to update. The engine switches come from the live settings,
// but the mail fields are read from the configuration file here.
void TakeIntoChannel(const Settings& s, bool engines, bool mail) {
  ControlChannel* c = g_plugin.channel.view;
  if (c == nullptr) return;
  if (engines) {
    ChannelStore(c->BdAutoUpdate, s.avScanOn != 0 ? 1 : 0);
    ChannelStore(c->KavAutoUpdate, s.avkScanOn != 0 ? 1 : 0);
  }
  if (!mail) return;
  const char* file = s.configFile;
  char value[255];
  GetPrivateProfileString("Notifications", "AdminEmailAddress", "", value, sizeof value, file);
  CopyText(c->MailTo, sizeof c->MailTo, value);
  GetPrivateProfileString("Notifications", "MailFromAddress", "", value, sizeof value, file);
  CopyText(c->MailFrom, sizeof c->MailFrom, value);
  GetPrivateProfileString("Notifications", "SMTPServer", "", value, sizeof value, file);
  CopyText(c->MailServer, sizeof c->MailServer, value);
  const int port = GetPrivateProfileInt("Notifications", "SMTPPort", -1, file);
  // The default of -1 marks a missing port, and then the channel keeps the port it has.
  if (port >= 0) ChannelStore(c->MailPort, static_cast<uint32_t>(port));
}

}  // namespace

// A section of "*" takes everything; an empty section means a registry value named by key. Section
// names are compared without case, and an unknown one changes no setting.
void TakeSharedSettings(const std::string& section, const std::string& key) {
  std::lock_guard<std::mutex> guard(g_takeLock);
  Settings& live = g_plugin.settings;
  // Read whole into a copy first, so requests never see a half-read list or an emptied rule
  // table; then only the fields of the setting that changed are written in place, as the pages
  // write them (a page may be between setting its fields and writing them).
  auto fresh = std::make_unique<Settings>(live);
  DebugLog silent;  // the reads' summary lines stay out of the plug-in's log
  // The copy starts out equal to the live settings, so a field this read does not set keeps its
  // current value.
  ReadConfigurationFile(fresh.get(), &silent, "");
  const bool all = section == "*";
  auto is = [&](const char* name) { return all || strcasecmp(section.c_str(), name) == 0; };
  if (is("Allowed")) CopyList(live.allowedIPs, fresh->allowedIPs, sizeof live.allowedIPs);
  if (is("Category")) {
    CopyList(live.categoryExcludedIPs, fresh->categoryExcludedIPs, sizeof live.categoryExcludedIPs);
    CopyList(live.categoryExcludedURLs, fresh->categoryExcludedURLs, sizeof live.categoryExcludedURLs);
    live.blockRatedSites = fresh->blockRatedSites;
  }
  if (is("Scan")) {
    CopyList(live.scanExcludedIPs, fresh->scanExcludedIPs, sizeof live.scanExcludedIPs);
    CopyList(live.scanExcludedURLs, fresh->scanExcludedURLs, sizeof live.scanExcludedURLs);
  }
  // Turning an engine on needs the channel, as on the scanning page.
  const bool channel = g_plugin.channel.view != nullptr;
  // An engine that is already on may stay on without a channel, but cannot be newly turned on.
  // With no channel and a fresh value of 1, a live 0 stays 0 and a live 1 stays 1; a fresh 0 turns
  // it off in either case.
  if (is("AvSCANNER")) live.avScanOn = fresh->avScanOn != 0 && (channel || live.avScanOn != 0) ? 1 : 0;
  if (is("AvKSCANNER")) live.avkScanOn = fresh->avkScanOn != 0 && (channel || live.avkScanOn != 0) ? 1 : 0;
  if (is("TrafficScan")) {
    live.trafficScanOn = fresh->trafficScanOn;
    live.holdLimitBytes = fresh->holdLimitBytes;
    live.passTooLarge = fresh->passTooLarge;
    live.headAfterSeconds = fresh->headAfterSeconds;
  }
  if (is(BLOCKED_LOG_SECTION)) live.logAntivirusRefusals = fresh->logAntivirusRefusals;
  if (is("SCANNER_ACTION_FOR_RealTypes")) {
    // "RealType7", "ContentType7", "ConTypeEnough7": row 7 alone.
    const size_t digits = key.find_first_of("0123456789");
    // A key without digits gives -1, which matches no row, and a number past the last row matches
    // none either, as the loop stays inside the table.
    const int row = digits == std::string::npos ? -1 : atoi(key.c_str() + digits);
    for (int n = 0; n < REAL_TYPE_COUNT; ++n)
      if (all || n == row) live.actions.realTypes[n] = fresh->actions.realTypes[n];
  }
  if (is("SCANNER_ACTION_FOR_ContentTypes")) {
    // The rules are an ordered list, so one changed key takes the whole list and its count, not a
    // single entry.
    memcpy(live.actions.contentTypes, fresh->actions.contentTypes, sizeof live.actions.contentTypes);
    live.actions.contentTypeCount = fresh->actions.contentTypeCount;
  }
  // These two values live in the registry, not in the configuration file, so they are read
  // straight into the live settings and not taken from the copy.
  if (section.empty() || all) {
    if (all || strcasecmp(key.c_str(), "ActiveSiteChecking") == 0)
      RegReadDword(VENDREL_REGISTRY_KEY, "ActiveSiteChecking", &live.activeSiteChecking);
    if (all || strcasecmp(key.c_str(), "ResetDailyData") == 0)
      RegReadDword(VENDREL_REGISTRY_KEY, "ResetDailyData", &live.resetDailyData);
  }
  // Has to follow the engine assignments above, so that the channel gets the switches as finally
  // decided, not as the file states them.
  TakeIntoChannel(live, is("AvSCANNER") || is("AvKSCANNER"), is("Notifications"));
  if (LogOn()) {
    const std::string line = "Took the array's setting " + section + "/" + key + ".\r\n";
    Log(line.c_str());
  }
}

void StartArrayMember() {
  ArraySettings settings;
  // If the array settings cannot be read, no sharing is started and nothing is reported.
  if (!ReadArraySettings(VENDREL_REGISTRY_KEY, &settings)) return;
  const Settings& s = g_plugin.settings;
  // TakeSharedSettings goes in as the callback for changed settings, so the live settings and the
  // channel must be usable before the start below.
  SharedConfigPlaces places{s.configFile, VENDREL_REGISTRY_KEY, RootPath("/etc/vendrel-proxy"),
                            std::string(s.path) + "/ArrayConfig.txt",
                            std::string(s.path) + "/ArrayState.txt", TakeSharedSettings};
  const ArrayState state = StartSharedConfig(settings, places);
  const std::string line = SharedConfigStatusLine();
  fprintf(stderr, "VedraPlg: %s\n", line.c_str());
  fflush(stderr);
  if (HANDLE source = RegisterEventSource(nullptr, "VedraPlg")) {
    // Only a lost state is logged as a warning; every other state is information.
    ReportEventText(source, state == ArrayState::kLost ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE,
                    line.c_str());
    DeregisterEventSource(source);
  }
}

void StopArrayMember() { StopSharedConfig(); }
