#include "engines/kavssdi/scan_pool.h"

#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engines/kavssdi/clam_engine.h"
#include "platform/base/proc_stat.h"
#include "platform/base/text.h"

namespace {

struct ScanRequest {
  DWORD RequestId;
  char Path[PATH_MAX];
};

struct ScanFinished {
  DWORD RequestId;
  ScanVerdict Verdict;
};

// Every accepted request holds one place until its answer is taken, so both rings of
// KAV_QUEUE_LENGTH entries can never overflow.
struct KavEngineState {
  std::mutex Control;  // orders start and stop
  std::mutex Lock;     // guards everything below
  std::condition_variable WorkReady;
  std::condition_variable AnswerReady;
  bool Running = false;
  std::atomic<bool> Stopping{false};
  DWORD Generation = 0;  // changes at every stop, so waiting callers return
  cl_engine* Engine = nullptr;
  bool RefuseEncrypted = false;  // fixed while the engine runs
  std::vector<std::thread> Scanners;
  ScanRequest Pending[KAV_QUEUE_LENGTH];
  DWORD PendingHead = 0, PendingCount = 0;
  ScanFinished Finished[KAV_QUEUE_LENGTH];
  DWORD FinishedHead = 0, FinishedCount = 0;
  DWORD InFlight = 0;
  DWORD Signatures = 0;
  DWORD ScannerCount = 0;
  char DatabaseFolder[PATH_MAX] = {};
  char TempFolder[PATH_MAX] = {};
};

// Never destroyed: a host that exits without kavssdif06 must not run destructors of live threads.
KavEngineState& State() {
  static KavEngineState* state = new KavEngineState;
  return *state;
}

void ScannerMain(KavEngineState& s) {
  std::unique_lock<std::mutex> lock(s.Lock);
  for (;;) {
    s.WorkReady.wait(lock, [&] { return s.Stopping.load() || s.PendingCount > 0; });
    if (s.Stopping.load()) return;
    ScanFinished done;
    const ScanRequest& request = s.Pending[s.PendingHead];
    done.RequestId = request.RequestId;
    char path[PATH_MAX];
    CopyText(path, request.Path);
    s.PendingHead = (s.PendingHead + 1) % KAV_QUEUE_LENGTH;
    --s.PendingCount;
    lock.unlock();

    ScanOneFile(s.Engine, s.RefuseEncrypted, path, &s.Stopping, &done.Verdict);

    lock.lock();
    if (s.Stopping.load()) return;
    s.Finished[(s.FinishedHead + s.FinishedCount) % KAV_QUEUE_LENGTH] = done;
    ++s.FinishedCount;
    s.AnswerReady.notify_one();
  }
}

// Where the private folder goes: $TMPDIR when it names a folder, else the memory file system
// /dev/shm, else /tmp. libclamav makes and removes a folder of its own there for every scan; on
// a disk file system under load that costs more than the scan of a small file.
const char* ScratchParent() {
  const char* parent = getenv("TMPDIR");
  struct stat st;
  if (parent != nullptr && parent[0] == '/' && stat(parent, &st) == 0 && S_ISDIR(st.st_mode))
    return parent;
  struct statfs fs;
  return statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
                 access("/dev/shm", W_OK | X_OK) == 0
             ? "/dev/shm"
             : "/tmp";
}

constexpr char kScratchPrefix[] = "kavssdi-";

// The folders of this user's processes that ended without removing theirs (killed, crashed):
// "kavssdi-<pid>-<start>-..." whose process is gone, a zombie nobody has reaped yet, or whose
// pid now names a process started at another time. In a memory file system they would hold
// memory until the machine restarts.
bool ScratchOwnerGone(const char* afterPrefix) {
  char* end = nullptr;
  const long pid = strtol(afterPrefix, &end, 10);
  if (pid <= 0 || pid > INT32_MAX || end == nullptr || *end != '-' || pid == getpid()) return false;
  const uint64_t running = ProcStartTime(static_cast<int>(pid), 0);
  if (running == 0) return true;
  // A name without a start time (an older engine's) is judged by the pid alone.
  char* after = nullptr;
  const unsigned long long started = strtoull(end + 1, &after, 10);
  return after != end + 1 && *after == '-' && started != running;
}

void RemoveDeadScratchFolders(const char* parent) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(parent, error), last; !error && it != last;
       it.increment(error)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.compare(0, sizeof kScratchPrefix - 1, kScratchPrefix) != 0) continue;
    if (!ScratchOwnerGone(name.c_str() + sizeof kScratchPrefix - 1)) continue;
    struct stat st;
    if (lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
      continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

// "<parent>/kavssdi-<pid>-<start>-XXXXXX", after the folders of dead processes are gone.
void MakeTempTemplate(char* out, size_t size) {
  const char* parent = ScratchParent();
  RemoveDeadScratchFolders(parent);
  snprintf(out, size, "%s/%s%d-%llu-XXXXXX", parent, kScratchPrefix, static_cast<int>(getpid()),
           static_cast<unsigned long long>(ProcStartTime(getpid(), 0)));
}

void RemoveTempFolder(const char* folder) {
  if (!*folder) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Joins the scanners and frees what a start made. Called with Control held.
void TearDown(KavEngineState& s) {
  {
    std::lock_guard<std::mutex> lock(s.Lock);
    s.Stopping = true;
    s.WorkReady.notify_all();
    s.AnswerReady.notify_all();
  }
  for (std::thread& t : s.Scanners)
    if (t.joinable()) t.join();
  s.Scanners.clear();
  FreeClamEngine(s.Engine);
  RemoveTempFolder(s.TempFolder);

  std::lock_guard<std::mutex> lock(s.Lock);
  s.Engine = nullptr;
  s.Running = false;
  s.PendingHead = s.PendingCount = 0;
  s.FinishedHead = s.FinishedCount = 0;
  s.InFlight = 0;
  s.Signatures = 0;
  s.ScannerCount = 0;
  s.DatabaseFolder[0] = s.TempFolder[0] = '\0';
  ++s.Generation;
  s.Stopping = false;
  s.AnswerReady.notify_all();
}

}  // namespace

LONG StartScanPool(const char* folder, DWORD scanners, bool refuseEncrypted) {
  if (!folder) return KAV_E_POINTER;
  if (!*folder || strnlen(folder, PATH_MAX) >= PATH_MAX) return KAV_E_INVALIDARG;
  if (scanners < 1 || scanners > KAV_MAX_SCANNERS) return KAV_E_INVALIDARG;
  KavEngineState& s = State();
  std::lock_guard<std::mutex> control(s.Control);
  if (s.Running) return KAV_E_UNEXPECTED;

  // A private folder for what libclamav unpacks while scanning.
  char temp[PATH_MAX];
  MakeTempTemplate(temp, sizeof temp);
  if (!mkdtemp(temp)) return KAV_E_FAIL;
  cl_engine* engine = nullptr;
  DWORD signatures = 0;
  LONG loaded = LoadClamEngine(folder, temp, &engine, &signatures);
  if (loaded != KAV_S_OK) {
    RemoveTempFolder(temp);
    return loaded;
  }

  {
    std::lock_guard<std::mutex> lock(s.Lock);
    s.Engine = engine;
    s.RefuseEncrypted = refuseEncrypted;
    s.Signatures = signatures;
    CopyText(s.DatabaseFolder, folder);
    CopyText(s.TempFolder, temp);
    s.Stopping = false;
    s.Running = true;
  }
  try {
    s.Scanners.reserve(scanners);
    for (DWORD i = 0; i < scanners; ++i) s.Scanners.emplace_back(ScannerMain, std::ref(s));
  } catch (...) {
    TearDown(s);
    return KAV_E_FAIL;
  }
  std::lock_guard<std::mutex> lock(s.Lock);
  s.ScannerCount = scanners;
  return KAV_S_OK;
}

LONG StopScanPool() {
  KavEngineState& s = State();
  std::lock_guard<std::mutex> control(s.Control);
  if (!s.Running) return KAV_S_OK;
  TearDown(s);
  return KAV_S_OK;
}

LONG SubmitScan(const char* path, DWORD requestId) {
  if (!path) return KAV_E_POINTER;
  if (!*path || strnlen(path, PATH_MAX) >= PATH_MAX) return KAV_E_INVALIDARG;
  KavEngineState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  if (!s.Running || s.Stopping.load()) return KAV_E_UNEXPECTED;
  if (s.InFlight >= KAV_QUEUE_LENGTH) return KAV_E_QUEUE_FULL;
  ScanRequest& request = s.Pending[(s.PendingHead + s.PendingCount) % KAV_QUEUE_LENGTH];
  request.RequestId = requestId;
  CopyText(request.Path, path);
  ++s.PendingCount;
  ++s.InFlight;
  s.WorkReady.notify_one();
  return KAV_S_OK;
}

LONG TakeAnswer(DWORD waitMs, DWORD* requestId, DWORD* detail, KavScanAnswer* answer) {
  if (!requestId || !answer) return KAV_E_POINTER;
  KavEngineState& s = State();
  std::unique_lock<std::mutex> lock(s.Lock);
  DWORD generation = s.Generation;
  auto ready = [&] { return s.FinishedCount > 0 || s.Generation != generation || s.Stopping.load(); };
  if (waitMs == 0xFFFFFFFFu)
    s.AnswerReady.wait(lock, ready);
  else
    s.AnswerReady.wait_for(lock, std::chrono::milliseconds(waitMs), ready);
  if (s.FinishedCount == 0 || s.Stopping.load() || s.Generation != generation) {
    *requestId = 0;
    if (detail) *detail = 0;
    return KAV_E_NO_ANSWER;
  }
  const ScanFinished& done = s.Finished[s.FinishedHead];
  s.FinishedHead = (s.FinishedHead + 1) % KAV_QUEUE_LENGTH;
  --s.FinishedCount;
  --s.InFlight;
  *requestId = done.RequestId;
  if (detail) *detail = done.Verdict.Detail;
  answer->ObjectStatus = done.Verdict.ObjectStatus;
  CopyText(answer->ObjectName, done.Verdict.ObjectName);
  return KAV_S_OK;
}

LONG QueryScanPool(ScanPoolInfo* info) {
  KavEngineState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  if (!s.Running) return KAV_E_UNEXPECTED;
  info->Signatures = s.Signatures;
  info->Scanners = s.ScannerCount;
  info->QueueLength = KAV_QUEUE_LENGTH;
  CopyText(info->DatabaseFolder, s.DatabaseFolder);
  CopyText(info->TempFolder, s.TempFolder);
  return KAV_S_OK;
}

// A host that unloads the library without kavssdif06 still gets its threads joined first.
__attribute__((destructor)) static void StopScanPoolAtUnload() { StopScanPool(); }
