#include "engines/kavssdi/clam_engine.h"

#include <clamav.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engines/kavssdi/rar_headers.h"
#include "engines/kavssdi/unopened.h"
#include "engines/kavssdi/zip_check.h"
#include "platform/base/read_whole.h"
#include "platform/base/text.h"

// Archive members above MaxFileSize are cut to it and the rest is never looked at, without any
// "exceeds max" alert; with MaxFileSize equal to MaxScanSize such a member also exhausts the scan
// size, which is reported. So both stay equal.
const ClamLimits kClamLimits = {
    400ull * 1024 * 1024,  // MaxScanSize
    400ull * 1024 * 1024,  // MaxFileSize
    16,                    // MaxRecursion
    10000,                 // MaxFiles
    120000,                // MaxScanTimeMs
};

namespace {

// Nested zips up to this size are held in memory for the integrity check.
constexpr uint64_t kMaxNestedZipBuffer = 32ull * 1024 * 1024;

std::once_flag g_clamInitOnce;
bool g_clamInitOk = false;

// libclamav's own messages: errors go to standard error, the rest is dropped.
void ClamMessage(enum cl_msg severity, const char* fullmsg, const char*, void*) {
  if (severity == CL_MSG_ERROR && fullmsg) fputs(fullmsg, stderr);
}

// Lets a stopping engine skip what is left of a running scan.
cl_error_t ClamPreScan(int, const char*, void* context) {
  auto* stop = static_cast<const std::atomic<bool>*>(context);
  return stop && stop->load(std::memory_order_relaxed) ? CL_BREAK : CL_CLEAN;
}

// One option set for every scan of an engine: the clean-file cache does not look at options.
// Encrypted zip and rar members give "Heuristics.Encrypted.Zip" / ".RAR" when refused.
cl_scan_options FixedScanOptions(bool refuseEncrypted) {
  cl_scan_options options;
  memset(&options, 0, sizeof(options));
  options.general = CL_SCAN_GENERAL_HEURISTICS;
  options.parse = ~0u;  // every parser: archives, documents, executables, mail, html, images...
  options.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX | CL_SCAN_HEURISTIC_BROKEN |
                      (refuseEncrypted ? CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE : 0u);
  return options;
}

bool StartsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

LONG StatusOfFinding(const char* name) {
  if (StartsWith(name, "Heuristics.Limits.Exceeded.MaxScanTime")) return KAV_STATUS_TIMEOUT;
  if (StartsWith(name, "Heuristics.Broken.")) return KAV_STATUS_CORRUPTED;
  if (StartsWith(name, "Heuristics.")) return KAV_STATUS_SUSPICIOUS;
  return KAV_STATUS_INFECTED;
}

void SetVerdict(ScanVerdict* verdict, LONG status, DWORD detail, const char* name) {
  verdict->ObjectStatus = status;
  verdict->Detail = detail;
  CopyText(verdict->ObjectName, name ? name : "");
}

// Maps a libclamav result other than clean onto the verdict.
void VerdictOfResult(cl_error_t result, const char* name, ScanVerdict* verdict) {
  DWORD detail = static_cast<DWORD>(result);
  switch (result) {
    case CL_VIRUS:
      // A file over MaxFileSize at the top comes back as a finding without a name.
      if (!name || !*name) name = "Heuristics.Limits.Exceeded";
      SetVerdict(verdict, StatusOfFinding(name), detail, name);
      return;
    case CL_ETIMEOUT:
      SetVerdict(verdict, KAV_STATUS_TIMEOUT, detail, "Heuristics.Limits.Exceeded.MaxScanTime");
      return;
    case CL_EMAXREC:
      SetVerdict(verdict, KAV_STATUS_SUSPICIOUS, detail, "Heuristics.Limits.Exceeded.MaxRecursion");
      return;
    case CL_EMAXSIZE:
      SetVerdict(verdict, KAV_STATUS_SUSPICIOUS, detail, "Heuristics.Limits.Exceeded.MaxScanSize");
      return;
    case CL_EMAXFILES:
      SetVerdict(verdict, KAV_STATUS_SUSPICIOUS, detail, "Heuristics.Limits.Exceeded.MaxFiles");
      return;
    case CL_EFORMAT:
    case CL_EPARSE:
    case CL_EUNPACK:
      SetVerdict(verdict, KAV_STATUS_CORRUPTED, detail, "");
      return;
    case CL_EACCES:
      SetVerdict(verdict, KAV_STATUS_ACCESS_DENIED, detail, "");
      return;
    case CL_BREAK:
      SetVerdict(verdict, KAV_STATUS_CANCELED, detail, "");
      return;
    default:
      SetVerdict(verdict, KAV_STATUS_ENGINE_FAILURE, detail, cl_strerror(result));
      return;
  }
}

cl_error_t ScanDescriptor(int fd, const char* path, off_t size, const char** name,
                          unsigned long* scanned, const cl_engine* engine, cl_scan_options* options,
                          void* context) {
  const unsigned char* data = nullptr;
  size_t length = 0;
  // A small file from memory (no map per scan); an empty read leaves it to the descriptor.
  if (size > 0 && static_cast<size_t>(size) <= kSmallFileLimit &&
      ReadSmallFile(fd, &data, &length) && length > 0) {
    if (cl_fmap_t* map = cl_fmap_open_memory(data, length)) {
      cl_error_t result = cl_scanmap_callback(map, path, name, scanned, engine, options, context);
      cl_fmap_close(map);
      return result;
    }
  }
  return cl_scandesc_callback(fd, path, name, scanned, engine, options, context);
}

// A file that scanned clean and starts like a zip is read through once more.
void CheckCleanZip(int fd, const std::atomic<bool>* stop, ScanVerdict* verdict) {
  unsigned char head[4];
  if (pread(fd, head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head)) ||
      !StartsAsZip(head, sizeof(head)))
    return;
  ZipCheckLimits limits{kClamLimits.MaxFileSize, kClamLimits.MaxScanSize, kClamLimits.MaxFiles,
                        kClamLimits.MaxRecursion, kMaxNestedZipBuffer};
  const char* limitName = nullptr;
  switch (CheckZipFile(fd, limits, stop, &limitName)) {
    case ZipCheck::Intact: return;
    case ZipCheck::Damaged: SetVerdict(verdict, KAV_STATUS_CORRUPTED, CL_EFORMAT, ""); return;
    case ZipCheck::OverLimit: SetVerdict(verdict, KAV_STATUS_SUSPICIOUS, CL_VIRUS, limitName); return;
    case ZipCheck::Canceled: SetVerdict(verdict, KAV_STATUS_CANCELED, CL_BREAK, ""); return;
    case ZipCheck::Failed: SetVerdict(verdict, KAV_STATUS_ENGINE_FAILURE, CL_EMEM, ""); return;
  }
}

struct PieceScan {
  const cl_engine* Engine;
  cl_scan_options* Options;
  const char* Path;
  const std::atomic<bool>* Stop;
  ScanVerdict* Verdict;
};

// One piece of a format libclamav does not open, scanned from memory; false once it is found
// to be something.
bool ScanPiece(void* context, const unsigned char* data, size_t size) {
  auto* p = static_cast<PieceScan*>(context);
  cl_fmap_t* map = cl_fmap_open_memory(data, size);
  if (!map) {
    SetVerdict(p->Verdict, KAV_STATUS_ENGINE_FAILURE, CL_EMEM, "");
    return false;
  }
  const char* name = nullptr;
  unsigned long scanned = 0;
  const cl_error_t result = cl_scanmap_callback(map, p->Path, &name, &scanned, p->Engine, p->Options,
                                                const_cast<std::atomic<bool>*>(p->Stop));
  cl_fmap_close(map);
  if (result == CL_CLEAN) return true;
  VerdictOfResult(result, name, p->Verdict);
  return false;
}

// The file's first bytes, or nothing when it is shorter.
bool FileHead(int fd, off_t size, unsigned char (&head)[8]) {
  return size >= static_cast<off_t>(sizeof head) &&
         pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
}

// The whole file mapped for reading, or null (the verdict then says the engine failed).
const unsigned char* MapFile(int fd, off_t size, ScanVerdict* verdict) {
  void* data = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (data != MAP_FAILED) return static_cast<const unsigned char*>(data);
  SetVerdict(verdict, KAV_STATUS_ENGINE_FAILURE, CL_EMAP, "");
  return nullptr;
}

// With encrypted members refused, a rar archive's headers are read for the encryption flags
// (libclamav as Debian builds it opens no rar archive, so its heuristic never sees one).
void CheckRarEncryption(int fd, off_t size, ScanVerdict* verdict) {
  unsigned char head[8];
  if (!FileHead(fd, size, head) || memcmp(head, "Rar!\x1A\x07", 6) != 0) return;
  const unsigned char* data = MapFile(fd, size, verdict);
  if (data == nullptr) return;
  switch (FindRarEncryption(data, static_cast<size_t>(size))) {
    case RarEncryption::Encrypted:
      SetVerdict(verdict, KAV_STATUS_SUSPICIOUS, CL_VIRUS, "Heuristics.Encrypted.RAR");
      break;
    case RarEncryption::Damaged: SetVerdict(verdict, KAV_STATUS_CORRUPTED, CL_EFORMAT, ""); break;
    case RarEncryption::NotRar:
    case RarEncryption::None: break;
  }
  munmap(const_cast<unsigned char*>(data), static_cast<size_t>(size));
}

// A file that scanned clean and is a zstd file, an ar archive (a Debian package) or an rpm
// package: libclamav saw only its outer bytes, so its pieces are scanned too.
void CheckUnopened(int fd, off_t size, const cl_engine* engine, cl_scan_options* options,
                   const char* path, const std::atomic<bool>* stop, ScanVerdict* verdict) {
  unsigned char head[8];
  if (!FileHead(fd, size, head) || !StartsUnopened(head, sizeof head)) return;
  const unsigned char* data = MapFile(fd, size, verdict);
  if (data == nullptr) return;
  const UnopenedLimits limits{kClamLimits.MaxFileSize, kClamLimits.MaxScanSize,
                              kClamLimits.MaxRecursion};
  PieceScan scan{engine, options, path, stop, verdict};
  const char* limitName = nullptr;
  switch (WalkUnopened(data, static_cast<size_t>(size), limits, stop, ScanPiece, &scan,
                       &limitName)) {
    case Unopened::Done: break;
    case Unopened::Stopped:
      if (verdict->ObjectStatus == KAV_STATUS_CLEAN) SetVerdict(verdict, KAV_STATUS_CANCELED, CL_BREAK, "");
      break;
    case Unopened::Damaged: SetVerdict(verdict, KAV_STATUS_CORRUPTED, CL_EFORMAT, ""); break;
    case Unopened::OverLimit: SetVerdict(verdict, KAV_STATUS_SUSPICIOUS, CL_VIRUS, limitName); break;
    case Unopened::Failed: SetVerdict(verdict, KAV_STATUS_ENGINE_FAILURE, CL_EMEM, ""); break;
  }
  munmap(const_cast<unsigned char*>(data), static_cast<size_t>(size));
}

}  // namespace

DWORD ClamVersionWord() {
  unsigned major = 0, minor = 0, patch = 0;
  const char* text = cl_retver();
  if (text) sscanf(text, "%u.%u.%u", &major, &minor, &patch);
  return (major & 0xFF) << 24 | (minor & 0xFF) << 16 | (patch & 0xFF) << 8;
}

bool InitClamLibrary() {
  std::call_once(g_clamInitOnce, [] {
    cl_set_clcb_msg(ClamMessage);
    g_clamInitOk = cl_init(CL_INIT_DEFAULT) == CL_SUCCESS;
  });
  return g_clamInitOk;
}

LONG LoadClamEngine(const char* folder, const char* tempFolder, cl_engine** engine, DWORD* signatures) {
  *engine = nullptr;
  *signatures = 0;
  struct stat st;
  if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return KAV_E_PATH_NOT_FOUND;
  if (!InitClamLibrary()) return KAV_E_FAIL;

  cl_engine* e = cl_engine_new();
  if (!e) return KAV_E_OUTOFMEMORY;
  // Every option is set before the engine is compiled: it is shared by all scanner threads.
  bool set = cl_engine_set_num(e, CL_ENGINE_MAX_SCANSIZE, static_cast<long long>(kClamLimits.MaxScanSize)) == CL_SUCCESS &&
             cl_engine_set_num(e, CL_ENGINE_MAX_FILESIZE, static_cast<long long>(kClamLimits.MaxFileSize)) == CL_SUCCESS &&
             cl_engine_set_num(e, CL_ENGINE_MAX_RECURSION, kClamLimits.MaxRecursion) == CL_SUCCESS &&
             cl_engine_set_num(e, CL_ENGINE_MAX_FILES, kClamLimits.MaxFiles) == CL_SUCCESS &&
             cl_engine_set_num(e, CL_ENGINE_MAX_SCANTIME, kClamLimits.MaxScanTimeMs) == CL_SUCCESS &&
             cl_engine_set_str(e, CL_ENGINE_TMPDIR, tempFolder) == CL_SUCCESS;
  if (!set) {
    cl_engine_free(e);
    return KAV_E_FAIL;
  }
  cl_engine_set_clcb_pre_scan(e, ClamPreScan);

  unsigned int count = 0;
  cl_error_t loaded = cl_load(folder, e, &count, CL_DB_STDOPT);
  if (loaded != CL_SUCCESS || count == 0) {
    cl_engine_free(e);
    return loaded == CL_EMEM ? KAV_E_OUTOFMEMORY : KAV_E_INVALID_DATA;
  }
  cl_error_t compiled = cl_engine_compile(e);
  if (compiled != CL_SUCCESS) {
    cl_engine_free(e);
    return compiled == CL_EMEM ? KAV_E_OUTOFMEMORY : KAV_E_FAIL;
  }
  *engine = e;
  *signatures = count;
  return KAV_S_OK;
}

void FreeClamEngine(cl_engine* engine) {
  if (engine) cl_engine_free(engine);
}

void ScanOneFile(const cl_engine* engine, bool refuseEncrypted, const char* path,
                 const std::atomic<bool>* stop, ScanVerdict* verdict) {
  SetVerdict(verdict, KAV_STATUS_CLEAN, CL_CLEAN, "");
  // Non-blocking, so that a FIFO or device path cannot hold a scanner; only regular files are scanned.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    bool ours = err == EMFILE || err == ENFILE || err == ENOMEM;
    SetVerdict(verdict, ours ? KAV_STATUS_ENGINE_FAILURE : KAV_STATUS_ACCESS_DENIED,
               static_cast<DWORD>(err), "");
    return;
  }
  struct stat st;
  int statError = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? (S_ISDIR(st.st_mode) ? EISDIR : EINVAL) : 0;
  if (statError != 0) {
    SetVerdict(verdict, KAV_STATUS_ACCESS_DENIED, static_cast<DWORD>(statError), "");
    close(fd);
    return;
  }

  cl_scan_options options = FixedScanOptions(refuseEncrypted);
  const char* name = nullptr;
  unsigned long scanned = 0;
  cl_error_t result = ScanDescriptor(fd, path, st.st_size, &name, &scanned, engine, &options,
                                     const_cast<std::atomic<bool>*>(stop));
  if (result == CL_CLEAN && stop && stop->load(std::memory_order_relaxed)) result = CL_BREAK;
  if (result != CL_CLEAN) {
    VerdictOfResult(result, name, verdict);
  } else {
    CheckCleanZip(fd, stop, verdict);
    if (verdict->ObjectStatus == KAV_STATUS_CLEAN)
      CheckUnopened(fd, st.st_size, engine, &options, path, stop, verdict);
    if (verdict->ObjectStatus == KAV_STATUS_CLEAN && refuseEncrypted)
      CheckRarEncryption(fd, st.st_size, verdict);
  }
  close(fd);
}
