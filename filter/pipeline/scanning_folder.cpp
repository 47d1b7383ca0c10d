#include "filter/pipeline/scanning_folder.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filter/pipeline/file_helpers.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/process/process.h"
#include "platform/time/systime.h"

namespace {

constexpr char kProcessFolderMark = 'P';  // "P<pid>-<start time>": a process's folder
constexpr int kHoldAttempts = 8;

bool EndsWith(const char* name, const char* suffix) {
  const size_t n = strlen(name);
  const size_t k = strlen(suffix);
  return n >= k && strcmp(name + n - k, suffix) == 0;
}

// What a process that died leaves and nobody will use: a body saved as it arrived, the scan's
// decoded copy of one, the connection's spare file. A clean download renamed for the status
// window's link (".txt.bin") is not among them: its link still serves it.
bool PartialBody(const char* name) {
  return EndsWith(name, ".txt") || EndsWith(name, kDecodedFileSuffix) ||
         strcmp(name, kSpareFileName) == 0;
}
// With the debug log on, the saved bodies are kept for inspection.
bool SpareOrDecoded(const char* name) {
  return EndsWith(name, kDecodedFileSuffix) || strcmp(name, kSpareFileName) == 0;
}

// The scanning folder, when it is one the plug-in may clean (the maintenance pass's rule).
const char* CleanableFolder() {
  const char* folder = g_plugin.settings.scanningDirectory;
  return strlen(folder) >= CLEAN_FOLDER_MIN_NAME ? folder : nullptr;
}

void ClearDeadProcessFolders(const char* folder) {
  std::vector<FsEntry> entries;
  if (!FsListFolder(folder, &entries)) return;
  bool (*doomed)(const char*) = PipelineLogOn() ? SpareOrDecoded : PartialBody;
  int pruned = 0;
  for (const FsEntry& entry : entries) {
    if (!entry.folder || entry.link || !IsProcessFolderName(entry.name, strlen(entry.name))) continue;
    if (FsPruneUnheld(folder, entry.name, doomed) == FsPruned::kPruned) ++pruned;
  }
  PLOG("Scanning folder: %d folders of processes that ended without their clean-up pruned\r\n",
       pruned);
}

void HoldProcessFolder(const char* folder) {
  FsCreateFolders(folder);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
    char name[sizeof g_plugin.processFolder];
    snprintf(name, sizeof name, "%c%u-%llx", kProcessFolderMark,
             static_cast<unsigned>(GetCurrentProcessId()),
             static_cast<unsigned long long>(FileTimeToU64(now) + attempt));
    const std::string path = FsJoin(folder, name);
    const int held = FsHoldFolder(path.c_str());
    if (held >= 0) {
      CopyText(g_plugin.processFolder, name);
      g_plugin.processFolderHold = held;
      return;
    }
  }
  PLOG("Scanning folder: no folder of this process could be made (error %u); saved bodies go "
       "into the scanning folder itself\r\n",
       static_cast<unsigned>(GetLastError()));
}

}  // namespace

bool IsProcessFolderName(const char* name, size_t length) {
  if (length < 2 || length >= sizeof g_plugin.processFolder || name[0] != kProcessFolderMark)
    return false;
  for (size_t i = 1; i < length; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

void OpenScanningFolder() {
  CloseScanningFolder();
  const char* folder = CleanableFolder();
  if (folder == nullptr) return;
  ClearDeadProcessFolders(folder);
  HoldProcessFolder(folder);
}

void CloseScanningFolder() {
  if (g_plugin.processFolderHold < 0) return;
  const std::string path = FsJoin(g_plugin.settings.scanningDirectory, g_plugin.processFolder);
  FsReleaseFolder(g_plugin.processFolderHold, path.c_str());
  g_plugin.processFolderHold = -1;
  g_plugin.processFolder[0] = '\0';
}

bool AppendConnectionFolder(char* path, size_t size, size_t* length, uint64_t key) {
  bool whole = AppendText(path, size, length, g_plugin.settings.scanningDirectory);
  if (g_plugin.processFolder[0] != '\0')
    whole = whole && AppendText(path, size, length, "/") &&
            AppendText(path, size, length, g_plugin.processFolder);
  return whole && AppendText(path, size, length, "/") && AppendDecimal(path, size, length, key);
}

void RemoveConnectionFolder(uint64_t key) {
  if (key == 0 || g_plugin.settings.scanningDirectory[0] == '\0') return;
  char folder[1024];
  size_t n = 0;
  folder[0] = '\0';
  if (!AppendConnectionFolder(folder, sizeof folder, &n, key)) return;
  char spare[sizeof folder];
  size_t m = 0;
  spare[0] = '\0';
  if (AppendText(spare, sizeof spare, &m, folder) && AppendText(spare, sizeof spare, &m, "/") &&
      AppendText(spare, sizeof spare, &m, kSpareFileName))
    FsDelete(spare);
  FsRemoveFolder(folder);  // only when empty: a saved clean download keeps it
}
