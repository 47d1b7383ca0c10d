#include "host/icap_tag.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "common/control_channel.h"
#include "platform/kobj/kobj.h"

namespace {

std::mutex g_mutex;
const ControlChannel* g_channel = nullptr;  // mapped once it exists, kept for the process
std::chrono::steady_clock::time_point g_read{};
std::string g_tag;

uint64_t Mix(uint64_t h, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    h ^= (v >> (i * 8)) & 0xFF;
    h *= 1099511628211ull;
  }
  return h;
}

std::string TagNow() {
  if (g_channel == nullptr) {
    if (HANDLE section = OpenFileMapping(FILE_MAP_READ, FALSE, CHANNEL_SECTION_NAME)) {
      g_channel = static_cast<const ControlChannel*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, CHANNEL_SIZE));
      CloseHandle(section);  // the view keeps the section
    }
  }
  uint64_t h = 14695981039346656037ull;
  if (g_channel != nullptr) {
    for (const EngineStatus* block : {&g_channel->BdInstance[0], &g_channel->BdInstance[1],
                                      &g_channel->KavInstance[0], &g_channel->KavInstance[1]}) {
      const volatile FILETIME* date = &block->SignatureDate;
      h = Mix(h, (static_cast<uint64_t>(date->dwHighDateTime) << 32) | date->dwLowDateTime);
    }
  }
  char text[32];
  snprintf(text, sizeof text, "VENDREL-%016llx", static_cast<unsigned long long>(h));
  return text;
}

}  // namespace

std::string CurrentIcapTag() {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto now = std::chrono::steady_clock::now();
  if (g_tag.empty() || now - g_read >= std::chrono::seconds(1)) {
    g_tag = TagNow();
    g_read = now;
  }
  return g_tag;
}
