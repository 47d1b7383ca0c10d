// One engine core: its options, its share of the compiled rules and its own YARA scanner. A
// core is used by one thread at a time (the worker gives each slot thread its own).
#pragma once

#include <cstdint>
#include <string>

#include "engines/bdcore/bdcore.h"

struct BdRuleSet;
struct YR_SCAN_CONTEXT;  // YARA's YR_SCANNER

struct BdCore {
  std::string PluginFolder;
  BdRuleSet* Rules = nullptr;
  YR_SCAN_CONTEXT* Scanner = nullptr;
  bool Archives = false;
  bool RefuseEncrypted = false;  // an encrypted zip member is a suspicious finding
  int Macros = 0;
  int Warnings = 0;
  int32_t Context = 0;
  BdScanCallback Callback = nullptr;
};

// Limits of one scan (README.md says why).
struct BdScanLimits {
  uint64_t MaxMemberSize;
  uint64_t MaxTotalSize;
  uint32_t MaxMembers;
  uint32_t MaxDepth;
  int MaxScanSeconds;
  uint32_t MaxReported;  // findings handed to the callback per scan
};
extern const BdScanLimits kBdScanLimits;

// Compiles (or shares) the rules of the plug-in folder and makes the core's scanner.
int LoadCoreRules(BdCore* core);
void ReleaseCore(BdCore* core);
// Scans the file at path (its zip members too with Archives on) and reports to the callback:
// each finding, suspicious ones before infections, or once with no flag when nothing matched.
int ScanCoreFile(BdCore* core, const char* path);
