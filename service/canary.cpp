/*
 * Checks that a running engine still detects known test files by sending them through the ordinary
 * scan slots. RunCanary gathers the files common to both engines and those of the given engine,
 * then ScanBatch posts them, at most one to a slot, and judges the answers. The outcome is passed,
 * missed or not run, and a scan that could not run outweighs a miss.
 */
#include "service/canary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/scan_slot_client.h"
#include "common/scan_slot_protocol.h"
#include "platform/fs/fs.h"

namespace {

// The files directly in folder (ending with "/"), by name; sub-folders, links and READMEs are
// not test files.
void AddTestFiles(const std::string& folder, std::vector<std::string>* files) {
  std::vector<FsEntry> entries;
  // A folder that cannot be listed adds nothing; RunCanary reports only when both folders together
  // give no file.
  if (!FsListFolder(folder.c_str(), &entries)) return;
  std::vector<std::string> names;
  for (const FsEntry& e : entries)
    if (!e.folder && !e.link && strcmp(e.name, "README") != 0) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) files->push_back(folder + name);
}

// What the workers answer for a detection: "7 Infected:...", "7 Infected: ..." (a variant),
// "7 Suspected:..." or "7 Suspicious:...". Every other code 7 answer is a failed scan.
bool ReportsDetection(const char* result) {
  // "7 Suspect" covers "7 Suspected" but not "7 Suspicious", which parts from it after "7 Susp",
  // hence the third comparison.
  return strncmp(result, "7 Infected", 10) == 0 || strncmp(result, "7 Suspect", 9) == 0 ||
         strncmp(result, "7 Suspicious", 12) == 0;
}

// Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is returned.
const char* BaseName(const std::string& path) { return path.c_str() + path.rfind('/') + 1; }

// One batch, file i in slot i.
CanaryResult ScanBatch(ScanSlotClient* client, const std::string* files, int count,
                       char (&detail)[CANARY_DETAIL_WIDTH]) {
  for (int slot = 0; slot < count; ++slot) {
    if (ScanSlotPost(client, slot, files[slot].c_str())) continue;
    snprintf(detail, sizeof detail, "scan slot %d could not be posted to", slot);
    return CanaryResult::kNotRun;
  }
  // One deadline for the whole batch: slots waited for later get only the time that is left, and 0
  // once it has passed.
  const ULONGLONG deadline = GetTickCount64() + CANARY_ANSWER_MS;
  CanaryResult result = CanaryResult::kPassed;
  for (int slot = 0; slot < count; ++slot) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    const char* answer = ScanSlotResultText(client, slot);
    if (!ScanSlotWait(client, slot, left)) {
      snprintf(detail, sizeof detail, "no answer within %u seconds for %s",
               static_cast<unsigned>(CANARY_ANSWER_MS / 1000), BaseName(files[slot]));
      return CanaryResult::kNotRun;
    }
    const ScanResultCode code = ReadScanResult(answer);
    if (code == ScanResultCode::kPosted || code == ScanResultCode::kScanning) {
      snprintf(detail, sizeof detail, "no verdict for %s (%.40s)", BaseName(files[slot]), answer);
      return CanaryResult::kNotRun;
    }
    // Only the first miss is described. The remaining slots are still waited for, since one
    // without a verdict turns the batch into kNotRun.
    if (result == CanaryResult::kPassed && !ReportsDetection(answer)) {
      snprintf(detail, sizeof detail, "%s: %.200s", BaseName(files[slot]), answer);
      result = CanaryResult::kMissed;
    }
  }
  return result;
}

}  // namespace

const char* CanaryEngineFolder(ChannelEngine engine) {
  return engine == ENGINE_BD ? "bitdefender" : "kaspersky";
}

CanaryResult RunCanary(ServiceState* s, ChannelEngine engine, int instance,
                       char (&detail)[CANARY_DETAIL_WIDTH]) {
  detail[0] = '\0';
  const std::string folder = std::string(s->productFolder) + "/" + CANARY_FOLDER + "/";
  std::vector<std::string> files;
  AddTestFiles(folder, &files);
  AddTestFiles(folder + CanaryEngineFolder(engine) + "/", &files);
  if (files.empty()) {
    snprintf(detail, sizeof detail, "no test files in %.400s", folder.c_str());
    return CanaryResult::kNotRun;
  }
  ScanSlotClient client;
  if (!ScanSlotClientOpen(&client, s->view, instance, engine)) {
    snprintf(detail, sizeof detail, "the scan slots' events could not be opened (%u)",
             static_cast<unsigned>(GetLastError()));
    // Closed after a failed open too, and only once the last error has been put into detail.
    ScanSlotClientClose(&client);
    return CanaryResult::kNotRun;
  }
  // A miss is looked for in every batch; a scan that cannot run ends the check at once.
  CanaryResult result = CanaryResult::kPassed;
  // With 7 slots, 16 files go out as batches of 7, 7 and 2.
  for (size_t at = 0; at < files.size(); at += SCAN_SLOTS) {
    char batchDetail[CANARY_DETAIL_WIDTH] = "";
    const int count = static_cast<int>(std::min<size_t>(SCAN_SLOTS, files.size() - at));
    const CanaryResult r = ScanBatch(&client, &files[at], count, batchDetail);
    if (r == CanaryResult::kPassed) continue;
    // A later miss keeps the first one's detail, while a batch that could not run replaces an
    // earlier miss.
    if (r == CanaryResult::kNotRun || result == CanaryResult::kPassed) {
      memcpy(detail, batchDetail, sizeof detail);
      result = r;
    }
    if (r == CanaryResult::kNotRun) break;
  }
  ScanSlotClientClose(&client);
  return result;
}
