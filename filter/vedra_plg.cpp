// The plug-in's load and unload exports. Start-up reports what the filter asks for and makes the
// process-wide state the pipeline needs; shutdown releases it.
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/pipeline_state.h"
#include "filter/pipeline/rt_data_table.h"
#include "platform/isapi/httpfilt.h"
#include "platform/kobj/kobj.h"

namespace {

constexpr DWORD kFilterFlags = SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT |
                               SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_SEND_RAW_DATA |
                               SF_NOTIFY_READ_RAW_DATA | SF_NOTIFY_ORDER_HIGH;
static_assert(kFilterFlags == 0x88483);

// Opens the named section, or creates it twice as large as the view, and maps size bytes of it.
// The section handle goes to *section; null when neither works.
void* MapStore(const char* name, DWORD size, void** section) {
  *section = nullptr;
  HANDLE h = OpenFileMapping(FILE_MAP_ALL_ACCESS, TRUE, name);
  if (h == nullptr) h = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 2 * size, name);
  if (h == nullptr) return nullptr;
  void* view = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view == nullptr) {
    CloseHandle(h);
    return nullptr;
  }
  *section = h;
  return view;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer) {
  if (pVer != nullptr) {
    pVer->dwFilterVersion = HTTP_FILTER_REVISION;
    pVer->lpszFilterDesc[0] = '\0';
    pVer->dwFlags = kFilterFlags;
  }
  PipelineState& st = Pipeline();
  SeedRtSequence();
  if (st.rtData == nullptr) {
    void* view = MapStore(kRtDataName, kRtDataSize, &st.rtDataSection);
    if (view != nullptr) {
      AttachRtDataTable(static_cast<RtDataTable*>(view));
      PLOG("Allocated Memorymapped files RTDATA:%d\r\n", static_cast<int>(kRtDataSize));
    }
  }
  return TRUE;
}

extern "C" __attribute__((visibility("default"))) BOOL TerminateFilter(DWORD dwFlags) {
  (void)dwFlags;
  PipelineState& st = Pipeline();
  if (st.rtDataSection != nullptr) {
    RtDataTable* view = st.rtData;
    AttachRtDataTable(nullptr);
    UnmapViewOfFile(view);
    CloseHandle(st.rtDataSection);
    st.rtDataSection = nullptr;
  }
  return TRUE;
}
