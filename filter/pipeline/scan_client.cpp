// ScanFile: one download, one scan slot of each engine's active instance, one verdict.
// The two engines go through the same steps; what differs between them is one row of kEngines.
#include "filter/pipeline/scan_client.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/scan_slot_protocol.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/scanning_folder.h"
#include "filter/pipeline/response_buffer.h"
#include "filter/pipeline/slot_gate.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/kobj/kobj.h"
#include "platform/process/process.h"

const char* ScanOutcomeText(ScanOutcome outcome) {
  switch (outcome) {
    case ScanOutcome::kNotInvolved: return "not involved";
    case ScanOutcome::kClean: return "clean";
    case ScanOutcome::kFinding: return "finding";
    case ScanOutcome::kNotScanned: return "not scanned";
  }
  return "?";
}

const char* ScanVerdictText(ScanVerdict verdict) {
  return verdict == ScanVerdict::kClean ? "clean" : "not clean";
}

namespace {

// Slices of a wait while the time seam drives the tick clock.
constexpr DWORD kSeamSlice = 2;

// How the slot check found an engine's events; the numbers appear in the overload message.
enum class SlotCheck : int {
  kNone = 0,  // not checked (engine not in use)
  kFailed = 10,
  kReady = 110,
  kBusy = 210,  // the last command on the slot has not returned
  kAbandoned = 310,
  kEventMissing = 1110,
};

// What differs between the engines: their fields in the channel and the texts of each step.
struct EngineEntry {
  ChannelEngine engine;
  DWORD Settings::*scanOn;
  int32_t ControlChannel::*active;
  int32_t ControlChannel::*startGrace;
  const char* eventLabel;        // in the event-opened lines
  const char* eventMissingLog;   // slot owned, an event missing
  const char* busyLog;           // slot owned, the last command not returned
  const char* initializing;      // no active instance, within the start grace
  const char* notRunningEarly;   // no active instance
  const char* postFailed;        // with the step (1 reset, 2 set) and the system error
  const char* statusLog;         // the result text while waiting
  const char* shuttingDown;      // the command was not taken, the instance asked to stop
  const char* notRunning;        // the command was not taken
  const char* noVerdict;         // the result event set over a scan that never finished
  const char* returnedLog;
  const char* name;              // in the verdict: the slot's name, one spelling on every page
  const char* resultRevertedLog;
  const char* commandRevertedLog;
};

// Both revert lines of BitDefender name its result "KAResult": the log reads that way.
const EngineEntry kEngines[] = {
    {ENGINE_BD, &Settings::avScanOn, &ControlChannel::ActiveBdInstance,
     &ControlChannel::BdStartGrace, "Bitdefender ",
     "%d Command Slot[%d] Ownership retrieved but Bitdef CommandEvent:%u ResultEvent:%u.\r\n",
     "%d Command Slot Ownership retrieved but Last Command on that slot did not return "
     "yet.Slot:%d\r\n",
     " BitDefender antivirus is initializing. Please try again later.",
     " BitDefender antivirus is not running. Please try again later.",
     " Failed to Scan with Bitdefender Antivirus. Error:%d-%d.",
     "%d Scan[%d] scanning... Bitdefender status:%.255s\r\n",
     " BitDefender antivirus is shutting down. Try again later.",
     " BitDefender antivirus is not running.", " BitDefender antivirus returned no verdict.",
     "%d SCAN Slot[%d] Bitdefender returned:%s\r\n", "BitDefender",
     "%d Scan[%d] KAResult command Reverted due to error\r\n",
     "%d Scan[%d] BD command Reverted due to error\r\n"},
    {ENGINE_KAV, &Settings::avkScanOn, &ControlChannel::ActiveKavInstance,
     &ControlChannel::KavStartGrace, "Kaspersky ",
     "%d Command Slot[%d] Ownership retrieved but CommandEvent:%u ResultEvent:%u.\r\n",
     "%d Command Slot Ownership retrieved but Last Command on that kaspersky slot not returned "
     "yet.Slot:%d\r\n",
     " Kaspersky antivirus is initializing. Please try again later.",
     " Kaspersky antivirus is not running. Please try again later.",
     " Failed to Scan with Kaspersky Antivirus. Error:%d-%d.",
     "%d Scan[%d] scanning... Kaspersky status:%.255s\r\n",
     " Kaspersky antivirus is shutting down. Try again later.",
     " Kaspersky antivirus is not running.", " Kaspersky antivirus returned no verdict.",
     "%d SCAN Slot[%d] Kaspersky returned:%s\r\n", "Kaspersky", "%d Scan[%d] KAResult command Reverted due to error\r\n",
     "%d Scan[%d] KA command Reverted due to error\r\n"},
};
constexpr int kEngineCount = sizeof kEngines / sizeof kEngines[0];
// Kaspersky is posted, looked at while waiting and reverted first; BitDefender is checked,
// waited for and read first (the table's order).
constexpr int kKavFirst[] = {ENGINE_KAV, ENGINE_BD};

// One engine in one call.
struct EngineCall {
  const EngineEntry* entry;
  bool inUse;
  int instance;  // the call's snapshot, 0..2
  HANDLE command;
  HANDLE result;
  ScanSlot texts;
  bool revert;
  SlotCheck check;
  ScanOutcome outcome;
};

struct ScanCall {
  RequestObject* obj;
  const char* path;  // the file the engines scan: the saved body or its decoded form
  int number;
  FilterChannel* fc;
  ControlChannel* ch;
  EngineCall engines[kEngineCount];
  char message[kVerdictSize];
  GatewayCause cause;  // what kept the call from a verdict
  int slot;
  int ownership;  // how the slot was had: 1 owned, 2 through an abandoned mutex, 0 not
  bool owned;
  bool inGate;  // holds a place in this process's slot gate
  bool kavEventOpened;  // a Kaspersky event of the slot was opened in this call
  bool posted;
};

unsigned HandleNumber(HANDLE h) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)); }

// A wait measured on the tick clock: one real wait normally; while the time seam is frozen,
// short real waits until the seam's tick passes the deadline.
DWORD WaitTicks(DWORD count, const HANDLE* handles, BOOL all, DWORD ms) {
  if (!TimeSeamActive()) return WaitForMultipleObjects(count, handles, all, ms);
  const ULONGLONG deadline = GetTickCount64() + ms;
  for (;;) {
    DWORD r = WaitForMultipleObjects(count, handles, all, kSeamSlice);
    if (r != WAIT_TIMEOUT) return r;
    if (GetTickCount64() >= deadline) return WAIT_TIMEOUT;
  }
}

// Appends text to the verdict, cut at the buffer's end.
void Append(char* verdict, const char* text) {
  size_t used = strnlen(verdict, kVerdictSize - 1);
  CopyText(verdict + used, kVerdictSize - used, text);
}

void NotScanned(EngineCall& e) {
  if (e.inUse) e.outcome = ScanOutcome::kNotScanned;
}
void NoneScanned(ScanCall& c) {
  for (EngineCall& e : c.engines) NotScanned(e);
}

void LeaveGate(ScanCall& c) {
  if (c.inGate) LeaveSlotGate();
  c.inGate = false;
}

// The mutex first, so that the thread the gate lets in next finds it free.
void ReleaseSlot(ScanCall& c) {
  if (c.owned) ReleaseMutex(c.fc->scanMutexes[c.slot]);
  c.owned = false;
  LeaveGate(c);
}

// The slot check's state code; 1 is added to every engine's when a Kaspersky event was opened.
int StateCode(const ScanCall& c, const EngineCall& e) {
  return static_cast<int>(e.check) + (e.check != SlotCheck::kNone && c.kavEventOpened ? 1 : 0);
}

// An engine that can scan at all, and a channel to reach it.
bool CanScan(ScanCall& c) {
  const EngineCall* first = nullptr;
  for (const EngineCall& e : c.engines)
    if (e.inUse && first == nullptr) first = &e;
  if (first == nullptr) {
    // Nothing may pass unscanned for want of an engine: the caller refuses the download.
    CopyText(c.message, " no antivirus engine is enabled.");
    c.cause = GatewayCause::kNoEngineOn;
    return false;
  }
  if (c.ch == nullptr) {
    // Without a channel the call fails as if neither engine were running.
    CopyText(c.message, first->entry->notRunningEarly);
    c.cause = GatewayCause::kEngineNotRunning;
    NoneScanned(c);
    return false;
  }
  return true;
}

// 1. The instances of the whole call.
void SnapshotInstances(ScanCall& c) {
  for (EngineCall& e : c.engines) {
    e.instance = ChannelLoad(c.ch->*(e.entry->active));
    if (e.instance < 0 || e.instance > CHANNEL_INSTANCES) e.instance = 0;
  }
}

// 2. A free slot: a place in the gate, then a slot mutex, both within the one wait. False when
// none came free in time; a failed wait leaves the slot not owned.
bool TakeSlot(ScanCall& c) {
  const ULONGLONG deadline = GetTickCount64() + kScanSlotWait;
  DWORD r = WAIT_TIMEOUT;
  c.inGate = EnterSlotGate(deadline);
  if (c.inGate) {
    const ULONGLONG now = GetTickCount64();
    r = WaitTicks(SCAN_SLOTS, c.fc->scanMutexes, FALSE,
                  now < deadline ? static_cast<DWORD>(deadline - now) : 0);
  }
  if (r < WAIT_OBJECT_0 + SCAN_SLOTS) {
    c.slot = static_cast<int>(r - WAIT_OBJECT_0);
    c.ownership = 1;
    c.owned = true;
    PLOG("%d Got free Slot[%d] Handle:%u\r\n", c.number, c.slot,
         HandleNumber(c.fc->scanMutexes[c.slot]));
  } else if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + SCAN_SLOTS) {
    c.slot = static_cast<int>(r - WAIT_ABANDONED_0);
    c.ownership = 2;
    c.owned = true;
    PLOG("%d Got free Slot[%d] with mutex Abandoned Handle:%u\r\n", c.number, c.slot,
         HandleNumber(c.fc->scanMutexes[c.slot]));
  } else {
    const DWORD error = GetLastError();
    LeaveGate(c);
    if (r == WAIT_TIMEOUT) {
      PLOG("%d ERROR:NO FREE SLOT. Overloaded. \r\n", c.number);
      CopyText(c.message, " Overloaded. Please try again later. ");
      c.cause = GatewayCause::kNoFreeSlot;
    } else {
      // No slot is owned: going on would post into a slot another request may be using, and
      // one of the two would wait for an answer that never comes.
      PLOG("%d ERROR:waiting for a free slot failed. Error:%d\r\n", c.number,
           static_cast<int>(error));
      snprintf(c.message, sizeof c.message, " Failed Scan (no free slot, error %d).",
               static_cast<int>(error));
      c.cause = GatewayCause::kScanFailed;
    }
    NoneScanned(c);
    return false;
  }
  return true;
}

// 3. The slot's events of an engine's active instance, opened on first use.
void OpenSlotEvents(ScanCall& c, EngineCall& e) {
  const ChannelEngine engine = e.entry->engine;
  HANDLE& command = c.fc->commandEvents[engine][e.instance][c.slot];
  HANDLE& result = c.fc->resultEvents[engine][e.instance][c.slot];
  SECURITY_ATTRIBUTES* sa = c.fc->scanEventSa.lpSecurityDescriptor ? &c.fc->scanEventSa : nullptr;
  char name[OBJECT_NAME_WIDTH];
  if (command == nullptr) {
    ScanCommandEventName(name, engine, e.instance, c.slot);
    command = CreateEvent(sa, TRUE, FALSE, name);
    PLOG("%d SCAN Slot[%d] %sCommand EVENT Opened :%s handle:%u lasterror:%d\r\n", c.number,
         c.slot, e.entry->eventLabel, name, HandleNumber(command),
         static_cast<int>(GetLastError()));
    if (command != nullptr) ResetEvent(command);
    if (engine == ENGINE_KAV) c.kavEventOpened = true;
  }
  if (result == nullptr) {
    ScanResultEventName(name, engine, e.instance, c.slot);
    result = CreateEvent(sa, TRUE, TRUE, name);
    PLOG("%d SCAN Slot[%d] %sCommand Result EVENT Opened :%s handle:%u lasterror:%d\r\n",
         c.number, c.slot, e.entry->eventLabel, name, HandleNumber(result),
         static_cast<int>(GetLastError()));
    if (result != nullptr) SetEvent(result);
    if (engine == ENGINE_KAV) c.kavEventOpened = true;
  }
}

// 4. The slot is free for an engine only when the last command on it has returned.
void CheckSlotFree(ScanCall& c, EngineCall& e) {
  DWORD r = e.result != nullptr ? WaitForSingleObject(e.result, 0) : WAIT_FAILED;
  if (r == WAIT_OBJECT_0 && e.command != nullptr) {
    e.check = SlotCheck::kReady;
  } else if (r == WAIT_OBJECT_0) {
    e.check = SlotCheck::kEventMissing;
    ReleaseSlot(c);
    PLOG(e.entry->eventMissingLog, c.number, c.slot, HandleNumber(e.command),
         HandleNumber(e.result));
  } else if (r == WAIT_TIMEOUT) {
    e.check = SlotCheck::kBusy;
    ReleaseSlot(c);
    PLOG(e.entry->busyLog, c.number, c.slot);
  } else if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + MAXIMUM_WAIT_OBJECTS) {
    e.check = SlotCheck::kAbandoned;
  } else {
    e.check = SlotCheck::kFailed;
  }
}

// 3 and 4 for every engine in use that has an active instance (without one: refused in 5).
void PrepareSlot(ScanCall& c) {
  if (!c.owned) return;
  for (EngineCall& e : c.engines)
    if (e.inUse && e.instance != 0) OpenSlotEvents(c, e);
  for (EngineCall& e : c.engines) {
    e.command = c.fc->commandEvents[e.entry->engine][e.instance][c.slot];
    e.result = c.fc->resultEvents[e.entry->engine][e.instance][c.slot];
  }
  for (EngineCall& e : c.engines)
    if (e.inUse && e.instance != 0) CheckSlotFree(c, e);
}

// 5. An engine in use without an active instance.
bool EveryEngineRuns(ScanCall& c) {
  for (EngineCall& e : c.engines) {
    if (!e.inUse || e.instance != 0) continue;
    const bool starting = ChannelLoad(c.ch->*(e.entry->startGrace)) != 0;
    CopyText(c.message, starting ? e.entry->initializing : e.entry->notRunningEarly);
    c.cause = starting ? GatewayCause::kEngineInitializing : GatewayCause::kEngineNotRunning;
    e.outcome = ScanOutcome::kNotScanned;
    return false;
  }
  return true;
}

// 6. No slot after all.
bool StillOwned(ScanCall& c) {
  if (c.owned) return true;
  const EngineCall& bd = c.engines[ENGINE_BD];
  const EngineCall& kav = c.engines[ENGINE_KAV];
  snprintf(c.message, sizeof c.message, " Overloaded. Try again later (%d %d %d %d %d %d %d). ",
           c.slot, 0, bd.instance, kav.instance, c.ownership, StateCode(c, bd),
           StateCode(c, kav));
  c.cause = GatewayCause::kNoFreeSlot;
  PLOG("%d Slot for command not found. Checked slots:%d tried:%d  BAV:%d KAV:%d mcOWNED:%d "
       "bdOWNED:%d kaOWNED:%d\r\n",
       c.number, c.slot, 0, bd.instance, kav.instance, c.ownership, StateCode(c, bd),
       StateCode(c, kav));
  // A slot busy with its last command is no failure of the engine.
  for (EngineCall& e : c.engines)
    if (e.inUse && e.check != SlotCheck::kNone && e.check != SlotCheck::kBusy) NotScanned(e);
  return false;
}

// 7. Events that could not be had.
bool EventsPresent(ScanCall& c) {
  for (EngineCall& e : c.engines) {
    if (e.inUse && (e.command == nullptr || e.result == nullptr)) {
      PLOG("%d  Scanner not initialized checked slots:%d tried:%d \r\n", c.number, c.slot, 0);
      CopyText(c.message, " Scanner not initialized.");
      c.cause = GatewayCause::kScanFailed;
      e.outcome = ScanOutcome::kNotScanned;
    }
  }
  return c.message[0] == '\0';
}

// 8. Post: the command into both engines' rows (also of an engine not in use), then the events
// of each engine in use, Kaspersky first. After a failed post the other engine is left alone:
// nothing would wait for its answer.
bool Post(ScanCall& c) {
  if (c.obj->tempFile >= 0) {
    FsClose(c.obj->tempFile);  // the worker must be able to open the file
    c.obj->tempFile = -1;
  }
  for (EngineCall& e : c.engines) e.texts = ScanSlotOf(c.ch, e.entry->engine, e.instance, c.slot);
  ScanSlot& first = c.engines[0].texts;
  FormatScanCommand(first.Command, c.path);
  CopyText(first.Result, SCAN_RESULT_WIDTH, SCAN_RESULT_POSTED);
  for (int i = 1; i < kEngineCount; ++i) {
    CopyText(c.engines[i].texts.Command, SCAN_COMMAND_WIDTH, first.Command);
    CopyText(c.engines[i].texts.Result, SCAN_RESULT_WIDTH, first.Result);
  }
  PLOG("%d SCAN Slot[%d] Scan command:%s. \r\n", c.number, c.slot, first.Command);
  c.posted = true;
  for (int index : kKavFirst) {
    EngineCall& e = c.engines[index];
    if (!e.inUse) continue;
    int step = 0;
    if (!ResetEvent(e.result))
      step = 1;
    else if (!SetEvent(e.command))
      step = 2;
    if (step == 0) continue;
    snprintf(c.message, sizeof c.message, e.entry->postFailed, step,
             static_cast<int>(GetLastError()));
    c.cause = GatewayCause::kScanFailed;
    e.revert = true;
    e.outcome = ScanOutcome::kNotScanned;
    return false;
  }
  return true;
}

// An engine whose result still begins with "0": no worker took the command (it never started,
// died, or a new worker's start-up cleared the posted command). A shutting-down text replaces
// the message, a not-running text is added to it, so that both engines' texts can stand.
bool NotTaken(ScanCall& c) {
  bool failure = false;
  for (int index : kKavFirst) {
    EngineCall& e = c.engines[index];
    if (!e.inUse || ReadScanResult(e.texts.Result) != ScanResultCode::kPosted) continue;
    e.outcome = ScanOutcome::kNotScanned;
    e.revert = true;
    EngineStatus* es = EngineBlock(c.ch, e.entry->engine, e.instance);
    const bool stopping = es != nullptr && ChannelLoad(es->ShutdownRequest) != 0;
    if (stopping)
      CopyText(c.message, e.entry->shuttingDown);
    else
      Append(c.message, e.entry->notRunning);
    c.cause = stopping ? GatewayCause::kEngineStopping : GatewayCause::kEngineNotRunning;
    failure = true;
  }
  return failure;
}

// A worker that took the command ("1 ...") and whose process is gone never answers: the scan
// fails now with the engine's not-running text instead of waiting out its time-out. Its slot is
// made free again (nobody else writes it; a successor's start-up clears it anyway).
bool TakenByDeadWorker(ScanCall& c) {
  bool failure = false;
  for (int index : kKavFirst) {
    EngineCall& e = c.engines[index];
    if (!e.inUse || ReadScanResult(e.texts.Result) != ScanResultCode::kScanning) continue;
    EngineStatus* es = EngineBlock(c.ch, e.entry->engine, e.instance);
    const DWORD pid = es != nullptr ? ChannelLoad(es->Pid) : 0;
    if (pid == 0 || IsProcessRunning(pid)) continue;
    PLOG("%d Scan[%d] worker process %u is gone\r\n", c.number, c.slot, static_cast<unsigned>(pid));
    e.outcome = ScanOutcome::kNotScanned;
    e.revert = true;
    Append(c.message, e.entry->notRunning);
    c.cause = GatewayCause::kEngineNotRunning;
    failure = true;
  }
  return failure;
}

// 9e. A status window gets a keep-alive script on every wait; a held download's header goes
// out once its time has come.
void KeepAlive(ScanCall& c, HTTP_FILTER_CONTEXT* pfc, BOOL keepAlive) {
  if (!keepAlive || pfc == nullptr || pfc->WriteClient == nullptr) {
    PLOG("%d Transparent file scanning...\r\n", c.number);
    if (pfc != nullptr && pfc->WriteClient != nullptr) SendHeadWhenDue(pfc, c.obj);
    return;
  }
  PLOG("%d Sending status window keep alive\r\n", c.number);
  char script[128];
  snprintf(script, sizeof script,
           "\r\n<script LANGUAGE=\"javascript\"><!--\r\nScanUpdate(\"\",\"\",%s,%s);\r\n"
           "--></script>",
           c.engines[ENGINE_BD].inUse ? "4" : "0", c.engines[ENGINE_KAV].inUse ? "4" : "0");
  DWORD length = static_cast<DWORD>(strlen(script));
  if (pfc->WriteClient(pfc, script, &length, 0))
    PLOG("%d Sent keep alive during scanning ok\r\n", c.number);
  else
    PLOG("%d Sent keep alive during scanning failed\r\n", c.number);
}

// 9. Wait for every answer together, in waits of 3 seconds. False when the waiting ended
// without all answers.
bool WaitForAnswers(ScanCall& c, HTTP_FILTER_CONTEXT* pfc, BOOL keepAlive) {
  HANDLE waitSet[kEngineCount];
  DWORD count = 0;
  for (const EngineCall& e : c.engines)
    if (e.inUse) waitSet[count++] = e.result;
  for (int waits = 0;;) {
    DWORD r = WaitTicks(count, waitSet, TRUE, kScanAnswerWait);
    if (r < WAIT_OBJECT_0 + count) return true;
    if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + count) {
      snprintf(c.message, sizeof c.message, " Abandoned Scan (%d).", c.slot);
      c.cause = GatewayCause::kScanFailed;
      PLOG("%d Scan[%d] returned:Abandoned\r\n", c.number, c.slot);
      NoneScanned(c);
      return false;
    }
    if (r != WAIT_TIMEOUT) {
      snprintf(c.message, sizeof c.message, " Failed Scan (%d).", c.slot);
      c.cause = GatewayCause::kScanFailed;
      NoneScanned(c);
      return false;
    }
    PLOG("%d Scan[%d] Keeps scanning... Tick ckount:%d \r\n", c.number, c.slot,
         static_cast<int>(GetTickCount()));
    for (int index : kKavFirst)
      if (c.engines[index].inUse)
        PLOG(c.engines[index].entry->statusLog, c.number, c.slot, c.engines[index].texts.Result);
    bool failure = NotTaken(c);
    if (TakenByDeadWorker(c)) failure = true;
    if (++waits > kScanMaxWaits) {
      CopyText(c.message, " Scan Timeout.");
      c.cause = GatewayCause::kScanTimeout;
      NoneScanned(c);
      failure = true;
    } else if (g_plugin.terminating) {
      CopyText(c.message, " ISA shutdown.");
      c.cause = GatewayCause::kProxyStopping;
      NoneScanned(c);
      failure = true;
    }
    KeepAlive(c, pfc, keepAlive);
    if (failure) return false;
  }
}

// A result event set over a command that no worker took ("0 ") or over a scan that never
// finished ("1 Scanning...", left by a worker that died and set again by its successor's
// start-up) is no verdict: the download was not scanned and does not count as clean.
bool AnswersAreVerdicts(ScanCall& c) {
  if (NotTaken(c)) return false;
  for (EngineCall& e : c.engines) {
    if (e.inUse && ReadScanResult(e.texts.Result) == ScanResultCode::kScanning) {
      e.outcome = ScanOutcome::kNotScanned;
      Append(c.message, e.entry->noVerdict);
      c.cause = GatewayCause::kScanFailed;
    }
  }
  return c.message[0] == '\0';
}

// 10. The answers, by their first character. Clean everywhere: " Scanned with BitDefender and
// Kaspersky antivirus."; otherwise each engine's part, "; " between them: " BitDefender: clean;
// Kaspersky: Infected:X." A file the engine could not look into is no threat found: "could not
// be checked: damaged file", outcome not scanned, and refused all the same.
ScanVerdict ReadAnswers(ScanCall& c, char* verdict, FILETIME* const (&dates)[kEngineCount]) {
  for (const EngineCall& e : c.engines)
    if (e.inUse) PLOG(e.entry->returnedLog, c.number, c.slot, e.texts.Result);
  verdict[0] = '\0';
  bool clean = true;
  std::string parts, names;
  for (int i = 0; i < kEngineCount; ++i) {
    EngineCall& e = c.engines[i];
    if (!e.inUse) continue;
    if (dates[i] != nullptr) *dates[i] = EngineBlock(c.ch, e.entry->engine, e.instance)->SignatureDate;
    std::string part = std::string(parts.empty() ? " " : "; ") + e.entry->name + ": ";
    names += std::string(names.empty() ? "" : " and ") + e.entry->name;
    if (ReadScanResult(e.texts.Result) == ScanResultCode::kFinding) {
      std::string finding = e.texts.Result + 1;
      finding.erase(0, finding.find_first_not_of(' '));
      clean = false;
      if (finding == SCAN_FINDING_DAMAGED) {
        part += "could not be checked: damaged file";
        e.outcome = ScanOutcome::kNotScanned;
      } else {
        part += finding;
        e.outcome = ScanOutcome::kFinding;
      }
    } else {
      part += "clean";
      e.outcome = ScanOutcome::kClean;
    }
    parts += part;
  }
  if (clean)
    Append(verdict, (" Scanned with " + names + " antivirus.").c_str());
  else
    Append(verdict, (parts + (parts.back() == '.' ? "" : ".")).c_str());
  ReleaseSlot(c);
  return clean ? ScanVerdict::kClean : ScanVerdict::kNotClean;
}

// 11 and 12. A slot posted but not answered goes back to free for the engines marked; the
// verdict gets the failure and its message.
ScanVerdict Fail(ScanCall& c, char* verdict) {
  if (c.posted) {
    c.obj->scanLeftRunning = 1;  // its file must not be emptied under a worker still reading it
    for (int index : kKavFirst) {
      EngineCall& e = c.engines[index];
      if (!e.revert) continue;
      SetEvent(e.result);
      PLOG(e.entry->resultRevertedLog, c.number, c.slot);
      ResetEvent(e.command);
      PLOG(e.entry->commandRevertedLog, c.number, c.slot);
    }
  }
  ReleaseSlot(c);
  // No verdict was had: the refusal is the gateway's, counted with the others of its cause.
  c.obj->gatewayCause = c.cause != GatewayCause::kNone ? c.cause : GatewayCause::kScanFailed;
  c.obj->gatewayEngines = 0;
  for (const EngineCall& e : c.engines)
    if (e.outcome == ScanOutcome::kNotScanned)
      c.obj->gatewayEngines |= GatewayEngineBit(e.entry->engine);
  PLOG("%d Scan returns%s\r\n", c.number, c.message);
  Append(verdict, " Antivirus Scanner failure. ");
  Append(verdict, c.message);
  return ScanVerdict::kNotClean;
}

// The decoded form of a body the origin sent in content codings, beside the saved body, for
// the engines: they must see what the client unpacks. kOk with *path set (the saved body
// itself when there is nothing to decode, or when a coding cannot be decoded and the bytes are
// scanned as sent); otherwise the verdict says why the body cannot be scanned.
CodingResult BodyToScan(RequestObject* obj, std::string* path, char* verdict) {
  *path = obj->tempFilePath;
  if (obj->codings.count == 0 || obj->codingsUndecodable) return CodingResult::kOk;
  std::string decoded = *path + kDecodedFileSuffix;
  const CodingLimits limits{ENGINE_SCAN_LIMIT_BYTES, kCodingRatio, kCodingRatioFrom};
  ULONGLONG size = 0;
  const CodingResult r = DecodeFile(obj->codings, obj->tempFilePath, decoded.c_str(), limits, &size);
  PLOG("%d Content codings decoded for the scan: %s, %llu bytes\r\n", RequestNumber(obj),
       CodingResultText(r), static_cast<unsigned long long>(size));
  // A damaged stream is scanned as far as it decodes: that is what a client can unpack of it.
  if (r == CodingResult::kOk || r == CodingResult::kDamaged) {
    *path = decoded;
    return CodingResult::kOk;
  }
  FsDelete(decoded.c_str());
  // A decoding bomb is the content's doing; a file or memory failure is the gateway's.
  if (r != CodingResult::kLimitsExceeded) obj->gatewayCause = GatewayCause::kCannotSave;
  size_t length = strlen(verdict);
  AppendText(verdict, kVerdictSize, &length, "Content coding: ");
  AppendText(verdict, kVerdictSize, &length, CodingResultText(r));
  return r;
}

ScanVerdict ScanPath(RequestObject* obj, const char* path, HTTP_FILTER_CONTEXT* pfc, char* verdict,
                     BOOL keepAlive, ScanOutcome* bdOutcome, ScanOutcome* kavOutcome,
                     FILETIME* bdDate, FILETIME* kavDate) {
  ScanCall c{};
  c.obj = obj;
  c.path = path;
  c.number = RequestNumber(obj);
  c.fc = &g_plugin.channel;
  c.ch = c.fc->view;
  for (int i = 0; i < kEngineCount; ++i) {
    c.engines[i].entry = &kEngines[i];
    c.engines[i].inUse = g_plugin.settings.*(kEngines[i].scanOn) != 0;
    c.engines[i].outcome = ScanOutcome::kNotInvolved;
  }

  bool answered = CanScan(c);
  if (answered) {
    SnapshotInstances(c);
    answered = TakeSlot(c);
  }
  if (answered) {
    PrepareSlot(c);
    answered = EveryEngineRuns(c) && StillOwned(c) && EventsPresent(c) && Post(c) &&
               WaitForAnswers(c, pfc, keepAlive) && AnswersAreVerdicts(c);
  }
  FILETIME* const dates[kEngineCount] = {bdDate, kavDate};
  const ScanVerdict result = answered ? ReadAnswers(c, verdict, dates) : Fail(c, verdict);
  if (bdOutcome != nullptr) *bdOutcome = c.engines[ENGINE_BD].outcome;
  if (kavOutcome != nullptr) *kavOutcome = c.engines[ENGINE_KAV].outcome;
  return result;
}

}  // namespace

ScanVerdict ScanFile(RequestObject* obj, HTTP_FILTER_CONTEXT* pfc, char* verdict, BOOL keepAlive,
                     ScanOutcome* bdOutcome, ScanOutcome* kavOutcome, FILETIME* bdDate,
                     FILETIME* kavDate) {
  std::string path;
  if (BodyToScan(obj, &path, verdict) != CodingResult::kOk) return ScanVerdict::kNotClean;
  const ScanVerdict result = ScanPath(obj, path.c_str(), pfc, verdict, keepAlive, bdOutcome,
                                      kavOutcome, bdDate, kavDate);
  // The decoded form is not kept, unless a worker may still read it (its scan left running
  // goes to the maintenance pass, as the saved body does).
  if (path != obj->tempFilePath && obj->scanLeftRunning == 0) FsDelete(path.c_str());
  return result;
}
