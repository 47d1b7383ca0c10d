#include "engines/bdcore/scan_core.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yara.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "engines/bdcore/rule_set.h"
#include "engines/bdcore/zip_members.h"
#include "engines/kavssdi/rar_headers.h"
#include "platform/base/read_whole.h"

// Members are scanned from memory, so one is read whole: 256 MiB at most, 400 MiB for all of
// an archive (as the other engine's scan size), nesting and member counts as there too.
const BdScanLimits kBdScanLimits = {
    256ull * 1024 * 1024,  // MaxMemberSize
    400ull * 1024 * 1024,  // MaxTotalSize
    10000,                 // MaxMembers
    16,                    // MaxDepth
    120,                   // MaxScanSeconds
    32,                    // MaxReported
};

namespace {

using Clock = std::chrono::steady_clock;

struct Finding {
  std::string Name;
  uint32_t Flags;
  uint32_t Depth;
  uint64_t ObjectSize;
  std::string ObjectName;
};

struct Scan {
  BdCore* Core;
  Clock::time_point Deadline;
  std::vector<Finding> Findings;
  // The object being scanned, for the findings of the rule callback.
  const char* ObjectName;
  uint32_t Depth;
  uint64_t ObjectSize;
  int Error;  // BDCORE_OK, or why a member scan failed
};

bool HasTag(const YR_RULE* rule, const char* wanted) {
  const char* tag;
  yr_rule_tags_foreach(rule, tag) {
    if (strcmp(tag, wanted) == 0) return true;
  }
  return false;
}

int RuleMatched(YR_SCAN_CONTEXT*, int message, void* data, void* context) {
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  auto* scan = static_cast<Scan*>(context);
  const auto* rule = static_cast<const YR_RULE*>(data);
  // Any rule that is not marked suspicious reports an infection: a match is never clean.
  uint32_t flags = HasTag(rule, "suspicious") ? BDCORE_FLAG_SUSPICIOUS : BDCORE_FLAG_INFECTED;
  scan->Findings.push_back(
      {rule->identifier, flags, scan->Depth, scan->ObjectSize, scan->ObjectName});
  return CALLBACK_CONTINUE;
}

int ScanError(int yaraError) {
  switch (yaraError) {
    case ERROR_SUCCESS: return BDCORE_OK;
    case ERROR_SCAN_TIMEOUT: return BDCORE_E_TIMEOUT;
    case ERROR_INSUFFICIENT_MEMORY: return BDCORE_E_MEMORY;
    default: return BDCORE_E_SCAN;
  }
}

// Scans one object from memory within what is left of the scan's time.
int ScanBytes(Scan* scan, const unsigned char* data, size_t size, const char* name,
              uint32_t depth) {
  auto left = std::chrono::duration_cast<std::chrono::seconds>(scan->Deadline - Clock::now());
  if (left.count() <= 0) return BDCORE_E_TIMEOUT;
  static const unsigned char kNothing = 0;
  scan->ObjectName = name;
  scan->Depth = depth;
  scan->ObjectSize = size;
  yr_scanner_set_timeout(scan->Core->Scanner, static_cast<int>(left.count()));
  yr_scanner_set_callback(scan->Core->Scanner, RuleMatched, scan);
  return ScanError(yr_scanner_scan_mem(scan->Core->Scanner, size ? data : &kNothing, size));
}

bool ScanMember(void* context, const ZipMemberView& member) {
  auto* scan = static_cast<Scan*>(context);
  scan->Error = ScanBytes(scan, member.Data, member.Size, member.Name, member.Depth);
  return scan->Error == BDCORE_OK;
}

// What could not be read through is reported as suspicious: a gateway fails closed.
void WalkMembers(Scan* scan, const unsigned char* data, size_t size, const char* path) {
  const BdScanLimits& l = kBdScanLimits;
  ZipLimits limits{l.MaxMemberSize, l.MaxTotalSize, l.MaxMembers, l.MaxDepth,
                   scan->Core->RefuseEncrypted};
  const char* limitName = nullptr;
  ZipWalk walk = WalkZipMembers(data, size, limits, ScanMember, scan, &limitName);
  switch (walk) {
    case ZipWalk::Done:
    case ZipWalk::Stopped:  // scan->Error says why
      return;
    case ZipWalk::Damaged:
      scan->Findings.push_back({"Heuristics.Archive.Damaged", BDCORE_FLAG_SUSPICIOUS, 0, size, path});
      return;
    case ZipWalk::Encrypted:  // libclamav's name for the same finding
      scan->Findings.push_back({"Heuristics.Encrypted.Zip", BDCORE_FLAG_SUSPICIOUS, 0, size, path});
      return;
    case ZipWalk::OverLimit:
      scan->Findings.push_back({limitName ? limitName : "Heuristics.Limits.Exceeded",
                                BDCORE_FLAG_SUSPICIOUS, 0, size, path});
      return;
    case ZipWalk::Failed:
      scan->Error = BDCORE_E_MEMORY;
      return;
  }
}

// Rar archives are not opened here; with encrypted members refused their headers are read for
// the encryption flags, and headers that cannot be read through are refused as damaged.
void RarFlags(Scan* scan, const unsigned char* data, size_t size, const char* path) {
  switch (FindRarEncryption(data, size)) {
    case RarEncryption::Encrypted:  // libclamav's name for the same finding
      scan->Findings.push_back({"Heuristics.Encrypted.RAR", BDCORE_FLAG_SUSPICIOUS, 0, size, path});
      return;
    case RarEncryption::Damaged:
      scan->Findings.push_back({"Heuristics.Archive.Damaged", BDCORE_FLAG_SUSPICIOUS, 0, size, path});
      return;
    case RarEncryption::NotRar:
    case RarEncryption::None:
      return;
  }
}

void Report(BdCore* core, const Scan& scan, const char* path, uint64_t size) {
  if (!core->Callback) return;
  BdScanRecord record = {};
  record.Size = sizeof record;
  record.Context = core->Context;
  if (scan.Findings.empty()) {
    record.ObjectSize = size;
    record.FoundName = "";
    record.ObjectName = path;
    core->Callback(core, &record);
    return;
  }
  // Suspicious findings first, so that the last one a caller keeps is an infection if any.
  std::vector<const Finding*> order;
  for (const Finding& f : scan.Findings) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(), [](const Finding* a, const Finding* b) {
    return (a->Flags & BDCORE_FLAG_INFECTED) < (b->Flags & BDCORE_FLAG_INFECTED);
  });
  size_t first = order.size() > kBdScanLimits.MaxReported ? order.size() - kBdScanLimits.MaxReported : 0;
  for (size_t i = first; i < order.size(); ++i) {
    const Finding& f = *order[i];
    record.Depth = f.Depth;
    record.ObjectSize = f.ObjectSize;
    record.Findings = static_cast<uint32_t>(i - first + 1);
    record.Flags = f.Flags;
    record.FoundName = f.Name.c_str();
    record.ObjectName = f.ObjectName.c_str();
    core->Callback(core, &record);
  }
}


}  // namespace

int LoadCoreRules(BdCore* core) {
  if (core->PluginFolder.empty()) return BDCORE_E_STATE;
  BdRuleSet* set = nullptr;
  int result = AcquireRuleSet(core->PluginFolder.c_str(), &set);
  if (result != BDCORE_OK) return result;
  YR_SCANNER* scanner = nullptr;
  if (yr_scanner_create(RuleSetRules(set), &scanner) != ERROR_SUCCESS) {
    ReleaseRuleSet(set);
    return BDCORE_E_MEMORY;
  }
  ReleaseCore(core);  // a second load replaces the first
  core->Rules = set;
  core->Scanner = scanner;
  return BDCORE_OK;
}

void ReleaseCore(BdCore* core) {
  if (core->Scanner) yr_scanner_destroy(core->Scanner);
  ReleaseRuleSet(core->Rules);
  core->Scanner = nullptr;
  core->Rules = nullptr;
}

int ScanCoreFile(BdCore* core, const char* path) {
  if (!core->Scanner) return BDCORE_E_STATE;
  if (!path || !*path) return BDCORE_E_ARGUMENT;
  // Non-blocking, so that a FIFO or a device cannot hold the scan; only regular files.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOMEM ? BDCORE_E_MEMORY : BDCORE_E_OPEN;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return BDCORE_E_NOT_FILE;
  }
  size_t size = static_cast<size_t>(st.st_size);
  void* map = nullptr;
  const unsigned char* data = nullptr;
  if (size > 0 && !(size <= kSmallFileLimit && ReadSmallFile(fd, &data, &size))) {
    map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) {
      close(fd);
      return BDCORE_E_MEMORY;
    }
    madvise(map, size, MADV_SEQUENTIAL);
    data = static_cast<const unsigned char*>(map);
  }
  close(fd);

  Scan scan{core, Clock::now() + std::chrono::seconds(kBdScanLimits.MaxScanSeconds), {},
            path, 0, size, BDCORE_OK};
  int result = ScanBytes(&scan, data, size, path, 0);
  if (result == BDCORE_OK && core->Archives && LooksLikeZip(data, size)) {
    WalkMembers(&scan, data, size, path);
    result = scan.Error;
  }
  if (result == BDCORE_OK && core->RefuseEncrypted) RarFlags(&scan, data, size, path);
  if (map) munmap(map, size);
  if (result == BDCORE_OK) Report(core, scan, path, size);
  return result;
}
