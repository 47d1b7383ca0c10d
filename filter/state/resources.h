// The resources linked into the plug-in, found by type and number: the timeline picture that the
// monitoring pages draw their timelines on, and the script that renders the blocked-request list.
// The bytes are generated at build time (filter/resources/make_resources.cpp).
#pragma once

#include <cstddef>

#include "platform/base/wintypes.h"

constexpr char RESOURCE_TYPE_STREAM[] = "TILLETSTREAM";
constexpr int TIMELINE_PICTURE_RESOURCE = 120;     // PNG, 311 x 12, 8-bit RGB
constexpr int BLOCKED_LIST_SCRIPT_RESOURCE = 124;  // a <script> element for the BLOCKED page

struct EmbeddedResource {
  const char* type;
  int number;
  const BYTE* data;
  DWORD size;
};

extern const EmbeddedResource kEmbeddedResources[];
extern const size_t kEmbeddedResourceCount;

// TRUE with the resource's bytes and size; FALSE (last error 1813, resource type not found, or
// 1814, resource name not found) when the plug-in has none of that type and number.
BOOL FindEmbeddedResource(const char* type, int number, const BYTE** data, DWORD* size);

// What the web interface sends of them; null and 0 for a resource that was not found.
struct InterfaceResources {
  const BYTE* timelinePicture = nullptr;
  DWORD timelinePictureSize = 0;
  const BYTE* blockedListScript = nullptr;
  DWORD blockedListScriptSize = 0;
};

// Start-up: looks both resources up and logs what it found.
void FindInterfaceResources(InterfaceResources* resources);
