#include "filter/state/maintenance.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filter/state/plugin_state.h"
#include "platform/fs/fs.h"
#include "platform/time/systime.h"

namespace {

constexpr size_t kNotesWidth = 8192;
constexpr size_t kNotesLimit = 2048;  // a note is added while the text plus its path stays below

ULONGLONG NowUtc() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return FileTimeToU64(now);
}

// Collected notes of one folder's enumeration, written as one log entry.
struct Notes {
  char text[kNotesWidth] = {};
  size_t length = 0;
  void Add(const char* format, const std::string& path) {
    if (length + path.size() >= kNotesLimit) return;
    const int n = snprintf(text + length, sizeof text - length, format, path.c_str());
    if (n > 0) length += static_cast<size_t>(n) < sizeof text - length ? n : sizeof text - length - 1;
  }
};

bool Stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

}  // namespace

void CleanFolder(const char* folder, const std::atomic<bool>* stop) {
  std::vector<FsEntry> entries;
  if (!FsListFolder(folder, &entries) || entries.empty()) return;
  const bool logging = LogOn();
  Notes notes;
  for (const FsEntry& entry : entries) {
    if (Stopped(stop)) break;
    const size_t nameLength = strlen(entry.name);
    std::string path = std::string(folder) + entry.name;
    if (entry.folder) {
      if (nameLength == 0 || entry.name[nameLength - 1] == '.') continue;
      path += '/';
      notes.Add("Checking dir for for time removing :%s\r\n", path);
      CleanFolder(path.c_str(), stop);
      // Succeeds only when it became empty, and never for the folder a running proxy holds
      // for its saved bodies (its own included): its bodies must stay out of a later prune.
      FsRemoveUnheldFolder(path.c_str());
    } else if (entry.archive) {
      if (FileTimeToU64(entry.lastWrite) + SAVED_FILE_LIFETIME < NowUtc() &&
          FsDelete(path.c_str()) && logging)
        notes.Add("deleted :%s\r\n", path);
    }
  }
  if (logging && notes.length > 0) Log(notes.text);
}

BOOL MaintenancePass(const char* scanningFolder, ULONGLONG* nextDue,
                     const std::atomic<bool>* stop) {
  if (scanningFolder == nullptr || strlen(scanningFolder) < CLEAN_FOLDER_MIN_NAME) return FALSE;
  const ULONGLONG now = NowUtc();
  if (now <= *nextDue) return FALSE;
  *nextDue = now + MAINTENANCE_PERIOD;
  Log("PROC dir checking triggered.\r\n");
  std::string folder = scanningFolder;
  if (folder.back() != '/') folder += '/';
  CleanFolder(folder.c_str(), stop);
  return TRUE;
}

BOOL StartMaintenance(MaintenanceThread* m, const char* scanningFolder) {
  m->stop = false;
  m->nextDue = NowUtc() + MAINTENANCE_FIRST_DELAY;
  try {
    m->thread = std::thread([m, scanningFolder] {
      Log("Maintenance thread started.\r\n");
      while (!m->stop.load()) {
        // The gateway's refusals counted in a minute that is over reach their logs even when
        // no other record follows.
        WriteEndedMinutes(&g_plugin.blockedLog);
        if (MaintenancePass(scanningFolder, &m->nextDue, &m->stop)) continue;
        std::unique_lock<std::mutex> guard(m->lock);
        m->wake.wait_for(guard, std::chrono::milliseconds(MAINTENANCE_SLEEP_MS),
                         [m] { return m->stop.load(); });
      }
    });
  } catch (...) {
    return FALSE;
  }
  return TRUE;
}

MaintenanceThread::~MaintenanceThread() { StopMaintenance(this); }

void StopMaintenance(MaintenanceThread* m) {
  {
    std::lock_guard<std::mutex> guard(m->lock);
    m->stop = true;
  }
  m->wake.notify_all();
  if (m->thread.joinable()) m->thread.join();
}
