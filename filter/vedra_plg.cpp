// The plug-in's load and unload exports. Start-up builds the process-wide state in the order the
// pieces depend on one another: settings, log, the active connection table, the monitoring
// stores and the site history cache, the maintenance thread, the embedded resources, the
// ControlChannel, the download page template. It never fails towards the proxy: what cannot be
// had only disables what depends on it. Shutdown saves the site history and releases the rest.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "common/channel_sequences.h"
#include "filter/pipeline/handlers.h"
#include "filter/pipeline/interface_access.h"
#include "filter/isareg/isa_registration.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/saved_file.h"
#include "filter/pipeline/scanning_folder.h"
#include "filter/state/array_member.h"
#include "filter/state/plugin_state.h"
#include "filter/state/startup_report.h"
#include "filter/webui/interface.h"
#include "platform/base/text.h"
#include "platform/isapi/httpfilt.h"
#include "platform/kobj/kobj.h"
#include "platform/time/systime.h"

namespace {

constexpr ULONGLONG kUnsafeDbCheckDelay = 4200000000ULL;  // 7 minutes in 100 ns units

// Path of the loaded plug-in file and its folder (without the file name).
void FindPluginFile(char (&file)[FOLDER_WIDTH], char (&folder)[FOLDER_WIDTH]) {
  file[0] = folder[0] = '\0';
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&FindPluginFile), &info) == 0 || info.dli_fname == nullptr)
    return;
  CopyText(file, info.dli_fname);
  CopyText(folder, info.dli_fname);
  if (char* slash = strrchr(folder, '/')) *slash = '\0';
}

// "<Path>/<name>", empty without Path or when it does not fit.
void ProductFile(const char* name, char (&out)[FOLDER_WIDTH + 32]) {
  out[0] = '\0';
  const char* path = g_plugin.settings.path;
  if (path[0] == '\0') return;
  const int n = snprintf(out, sizeof out, "%s/%s", path, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof out) out[0] = '\0';
}

void ChannelLogToDebugLog(void* context, int, const char* text) {
  DebugLogWrite(static_cast<DebugLog*>(context), text);
}

void MapRtDataTable() {
  PluginState& st = g_plugin;
  if (st.rtData != nullptr) return;
  void* view = MapStore(kRtDataName, kRtDataSize, &st.rtDataSection);
  if (view == nullptr) return;
  AttachRtDataTable(static_cast<RtDataTable*>(view));
  PLOG("Allocated Memorymapped files RTDATA:%d\r\n", static_cast<int>(kRtDataSize));
}

void ReleaseRtDataTable() {
  PluginState& st = g_plugin;
  if (st.rtDataSection == nullptr) return;
  RtDataTable* view = st.rtData;
  AttachRtDataTable(nullptr);
  UnmapViewOfFile(view);
  CloseHandle(st.rtDataSection);
  st.rtDataSection = nullptr;
}

void OpenChannel() {
  if (g_plugin.channel.view != nullptr) return;
  const ChannelLog log{ChannelLogToDebugLog, &g_plugin.log, LogOn()};
  const FilterChannelSettings settings{g_plugin.settings.configFile,
                                       g_plugin.settings.avScanOn != 0,
                                       g_plugin.settings.avkScanOn != 0};
  OpenFilterChannel(&g_plugin.channel, settings, &log);
}

void LogMailSettings() {
  const ControlChannel* c = g_plugin.channel.view;
  if (!LogOn() || c == nullptr) return;
  char line[2048];
  LogF(line, sizeof line,
       "Notifications: SMTP server:%.254s port:%u to:%.254s from:%.254s on update failure:%d "
       "on database updated:%d\r\n",
       c->MailServer, static_cast<unsigned>(c->MailPort), c->MailTo, c->MailFrom,
       c->MailOnUpdateFailure, c->MailOnDatabaseUpdated);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer) {
  if (pVer != nullptr) {
    pVer->dwFilterVersion = HTTP_FILTER_REVISION;
    pVer->lpszFilterDesc[0] = '\0';
    pVer->dwFlags = kFilterFlags;
  }
  char pluginFile[FOLDER_WIDTH];
  FindPluginFile(pluginFile, g_plugin.pluginFolder);
  g_plugin.terminating = FALSE;
  SeedRtSequence();
  StartMonitoringPeriod(&g_plugin.stores);
  LoadConfiguration(&g_plugin.settings, &g_plugin.log, g_plugin.pluginFolder, pluginFile);
  StartArrayMember();
  WriteStartupReport(g_plugin.settings);
  BlockedLogStart(&g_plugin.blockedLog, g_plugin.log.folder, g_plugin.stores.currentDay);

  MapRtDataTable();
  char file[FOLDER_WIDTH + 32];
  ProductFile(SITE_CACHE_FILE_NAME, file);
  OpenMonitoringStores(&g_plugin.stores, file);

  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  g_plugin.nextUnsafeDbCheck = U64ToFileTime(FileTimeToU64(now) + kUnsafeDbCheckDelay);

  OpenScanningFolder();
  if (!g_plugin.maintenance.thread.joinable() &&
      StartMaintenance(&g_plugin.maintenance, g_plugin.settings.scanningDirectory))
    Log("Created Maintenance thread(s).\r\n");
  FindInterfaceResources(&g_plugin.resources);
  OpenChannel();

  ResetDownloadPage(&g_plugin.downloadPage);
  ProductFile(DOWNLOAD_PAGE_FILE_NAME, file);
  if (file[0] != '\0') LoadDownloadPage(&g_plugin.downloadPage, file);

  SetInterfaceEntries(ServeInterface, ServeSavedFile);
  LogMailSettings();
  Log("GetFilterVersion initialized Ok\r\n");
  return TRUE;
}

extern "C" __attribute__((visibility("default"))) BOOL TerminateFilter(DWORD dwFlags) {
  (void)dwFlags;
  g_plugin.terminating = TRUE;
  StopArrayMember();
  DebugLogTerminatingBanner(&g_plugin.log);
  char file[FOLDER_WIDTH + 32];
  ProductFile(SITE_CACHE_FILE_NAME, file);
  if (g_plugin.stores.site != nullptr && file[0] != '\0') SaveCache(&g_plugin.stores, file);
  StopMaintenance(&g_plugin.maintenance);
  CloseScanningFolder();
  DebugLogEndBanner(&g_plugin.log);
  DebugLogClose(&g_plugin.log);
  BlockedLogClose(&g_plugin.blockedLog);

  // The proxy may load the plug-in again: what start-up made is given back.
  FreeDownloadPage(&g_plugin.downloadPage);
  if (g_plugin.channel.view != nullptr) CloseFilterChannel(&g_plugin.channel);
  CloseMonitoringStores(&g_plugin.stores);
  ReleaseRtDataTable();
  // The proxy ends without running this library's exit hooks: let go of every named object
  // now, so that nothing of ours stays in shared memory once the last program has stopped.
  ReleaseProcessObjects();
  return TRUE;
}

// vendrel-proxy's call after log rotation moved the files away: the trace file and the blocked
// log's day file are opened again by their names.
extern "C" __attribute__((visibility("default"))) void VendrelReopenLogs() {
  DebugLogReopen(&g_plugin.log);
  BlockedLogReopen(&g_plugin.blockedLog);
}

// Registration in the proxy's configuration, called by installers (vendrel-register).
extern "C" __attribute__((visibility("default"))) int32_t DllRegisterServer() {
  char pluginFile[FOLDER_WIDTH], folder[FOLDER_WIDTH];
  FindPluginFile(pluginFile, folder);
  return static_cast<int32_t>(UpdateIsaRegistration(RegistrationAction::Register, pluginFile));
}

extern "C" __attribute__((visibility("default"))) int32_t DllUnregisterServer() {
  char pluginFile[FOLDER_WIDTH], folder[FOLDER_WIDTH];
  FindPluginFile(pluginFile, folder);
  return static_cast<int32_t>(UpdateIsaRegistration(RegistrationAction::Unregister, pluginFile));
}
