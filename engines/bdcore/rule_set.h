// The compiled YARA rules of one plug-in folder. Every core of a process that loads the same
// folder (unchanged since) shares one compiled set; each core scans it with a scanner of its
// own.
#pragma once

#include <cstddef>
#include <cstdint>

struct YR_RULES;
struct BdRuleSet;

// Compiles every rule file ("*.yar", "*.yara") of folder, in name order, each in a namespace
// named after its file; an include names a file of the same folder. Answers BDCORE_OK with
// the set, BDCORE_E_FOLDER, BDCORE_E_NO_RULES (no rule file, or no rule that can match),
// BDCORE_E_COMPILE (the first error, "file(line): message", goes to stderr) or
// BDCORE_E_MEMORY.
int AcquireRuleSet(const char* folder, BdRuleSet** out);
void ReleaseRuleSet(BdRuleSet* set);

YR_RULES* RuleSetRules(const BdRuleSet* set);
// Rules that can report a match (private rules only help others and are not counted).
uint32_t RuleSetCount(const BdRuleSet* set);
