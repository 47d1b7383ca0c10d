// The test files an engine instance must find before scanning is switched to it: every file
// directly in canary/ of the product folder and every file in the engine's sub-folder of it
// (bitdefender/, kaspersky/), scanned through the instance's own scan slots as the filter posts a
// download. The instance is alive but not active, so no download is ever posted to it meanwhile.
#pragma once

#include "service/service_state.h"

constexpr char CANARY_FOLDER[] = "canary";
// A batch of up to 7 files, one a slot, is given this long (real time) to be answered.
constexpr DWORD CANARY_ANSWER_MS = 30000;
constexpr size_t CANARY_DETAIL_WIDTH = 512;

enum class CanaryResult {
  kPassed,  // every file reported infected or suspected
  kMissed,  // a file answered otherwise (clean, a scan error); detail names it and the answer
  kNotRun,  // no file to scan, no slot, no answer in time; detail says which
};

// "bitdefender" or "kaspersky": the engine's own sub-folder of canary/.
const char* CanaryEngineFolder(ChannelEngine engine);

// Scans every test file of the engine with the instance (1 or 2).
CanaryResult RunCanary(ServiceState* s, ChannelEngine engine, int instance,
                       char (&detail)[CANARY_DETAIL_WIDTH]);
