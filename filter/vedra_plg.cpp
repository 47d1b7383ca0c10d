// The plug-in's load and unload exports. Start-up reports what the filter asks for, reads the
// settings, opens the debug log and maps the active connection table; shutdown releases them.
#include <dlfcn.h>

#include <cstring>

#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/pipeline_state.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/isapi/httpfilt.h"
#include "platform/kobj/kobj.h"

namespace {

constexpr DWORD kFilterFlags = SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT |
                               SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_SEND_RAW_DATA |
                               SF_NOTIFY_READ_RAW_DATA | SF_NOTIFY_ORDER_HIGH;
static_assert(kFilterFlags == 0x88483);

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
  LoadConfiguration(&g_plugin.settings, &g_plugin.log, g_plugin.pluginFolder, pluginFile);

  PipelineState& st = Pipeline();
  if (st.rtData == nullptr) {
    void* view = MapStore(kRtDataName, kRtDataSize, &st.rtDataSection);
    if (view != nullptr) {
      AttachRtDataTable(static_cast<RtDataTable*>(view));
      PLOG("Allocated Memorymapped files RTDATA:%d\r\n", static_cast<int>(kRtDataSize));
    }
  }
  PLOG("GetFilterVersion initialized Ok\r\n");
  return TRUE;
}

extern "C" __attribute__((visibility("default"))) BOOL TerminateFilter(DWORD dwFlags) {
  (void)dwFlags;
  g_plugin.terminating = TRUE;
  DebugLogTerminatingBanner(&g_plugin.log);
  PipelineState& st = Pipeline();
  if (st.rtDataSection != nullptr) {
    RtDataTable* view = st.rtData;
    AttachRtDataTable(nullptr);
    UnmapViewOfFile(view);
    CloseHandle(st.rtDataSection);
    st.rtDataSection = nullptr;
  }
  DebugLogEndBanner(&g_plugin.log);
  DebugLogClose(&g_plugin.log);
  return TRUE;
}
