#include "filter/state/resources.h"

#include <cstdio>
#include <cstring>

#include "filter/state/plugin_state.h"

namespace {

constexpr DWORD kResourceTypeNotFound = 1813;
constexpr DWORD kResourceNameNotFound = 1814;

}  // namespace

BOOL FindEmbeddedResource(const char* type, int number, const BYTE** data, DWORD* size) {
  bool typeSeen = false;
  for (size_t i = 0; i < kEmbeddedResourceCount; ++i) {
    const EmbeddedResource& r = kEmbeddedResources[i];
    if (type == nullptr || strcmp(r.type, type) != 0) continue;
    typeSeen = true;
    if (r.number != number) continue;
    *data = r.data;
    *size = r.size;
    return TRUE;
  }
  *data = nullptr;
  *size = 0;
  SetLastError(typeSeen ? kResourceNameNotFound : kResourceTypeNotFound);
  return FALSE;
}

void FindInterfaceResources(InterfaceResources* resources) {
  char line[128];
  Log("Searching for resources...");
  if (FindEmbeddedResource(RESOURCE_TYPE_STREAM, TIMELINE_PICTURE_RESOURCE,
                           &resources->timelinePicture, &resources->timelinePictureSize))
    LogF(line, sizeof line, "\r\nFOUND png len:%d\r\n",
         static_cast<int>(resources->timelinePictureSize));
  if (FindEmbeddedResource(RESOURCE_TYPE_STREAM, BLOCKED_LIST_SCRIPT_RESOURCE,
                           &resources->blockedListScript, &resources->blockedListScriptSize))
    LogF(line, sizeof line, "\r\nFOUND cobioncfg2 len:%d\r\n",
         static_cast<int>(resources->blockedListScriptSize));
}
