/*
 * Turns a control channel into the printed engine report and into yes-or-no answers about whether
 * an engine serves. Nothing is kept between calls: each answer is read afresh from the channel and
 * the running processes, so two calls in a row may differ while a worker starts or stops.
 * PrintEngines and EngineServing both take the active instance number, fetch that instance's block
 * and let InstanceState judge it.
 */
#include "tools/status/status_report.h"

#include <cstring>
#include <string>

#include "common/signature_source.h"
#include "platform/process/process.h"
#include "platform/time/systime.h"

namespace {

// The slot names are the system's; the engines behind them are the stand-ins built here.
struct SlotInfo {
  ChannelEngine engine;
  const char* slot;
  const char* worker;
  const char* library;
  const char* engineName;
};

const SlotInfo kSlots[] = {
    {ENGINE_KAV, "Kaspersky", "QvxAvKScan", "kavssdi.so", "libclamav"},
    {ENGINE_BD, "BitDefender", "QvxAvScan", "bdcore.so", "libyara"},
};

// Gives the number as the channel holds it, unchecked; callers test it for 1 or 2 before they pass
// it to Block.
int32_t Active(const ControlChannel* ch, ChannelEngine engine) {
  return ChannelLoad(engine == ENGINE_BD ? ch->ActiveBdInstance : ch->ActiveKavInstance);
}

// Instances count from 1 and the array from 0, so instance 2 is element 1. The index is not
// checked: the caller must pass 1 to CHANNEL_INSTANCES.
const EngineStatus& Block(const ControlChannel* ch, ChannelEngine engine, int instance) {
  return (engine == ENGINE_BD ? ch->BdInstance : ch->KavInstance)[instance - 1];
}

// "6 (update server HOST) of 2031-07-04-13:05:00": what the engine loaded, where the set came
// from and its date; "none" when the instance has no dated set.
std::string SignaturesText(const ControlChannel* ch, ChannelEngine engine, int instance) {
  const EngineStatus& e = Block(ch, engine, instance);
  // One copy serves the printed date, the source lookup and the test for zero, so the three agree
  // with each other.
  const FILETIME setDate = e.SignatureDate;
  char date[20], source[SIGNATURE_SOURCE_WIDTH];
  FormatSetDate(date, setDate);
  if (FileTimeToU64(setDate) == 0) return "none";
  // strnlen stops at the array's end, so a folder name that fills it without a closing zero is not
  // read past.
  const std::string product(ch->ProductFolder, strnlen(ch->ProductFolder, sizeof ch->ProductFolder));
  ReadSignatureSource(source, product.c_str(), engine, instance, setDate);
  const uint32_t count = ChannelLoad(e.SignatureCount);
  return (count ? std::to_string(count) : std::string("not yet counted")) + " (" + source +
         ") of " + date;
}

}  // namespace

const char* WorkerStateText(WorkerState state) {
  switch (state) {
    case WorkerState::Serving: return "serving";
    case WorkerState::Dead: return "DEAD (its process has ended)";
    case WorkerState::Changing: return "starting or stopping";
    case WorkerState::Stopped: return "stopped";
  }
  return "?";
}

WorkerState InstanceState(const EngineStatus& block) {
  // Pid 0 means no process and is never looked up. Alive 42 with an ended pid gives Dead; Alive 0
  // with a running pid gives Changing.
  const DWORD pid = ChannelLoad(block.Pid);
  const bool running = pid != 0 && IsProcessRunning(pid);
  if (ChannelLoad(block.Alive) != 0) return running ? WorkerState::Serving : WorkerState::Dead;
  return running ? WorkerState::Changing : WorkerState::Stopped;
}

void PrintEngines(FILE* out, const ControlChannel* ch) {
  for (const SlotInfo& slot : kSlots) {
    const int32_t active = Active(ch, slot.engine);
    fprintf(out, "%s engine slot: %s with %s on %s\n", slot.slot, slot.worker, slot.library,
            slot.engineName);
    if (active == 1 || active == 2) {
      const WorkerState state = InstanceState(Block(ch, slot.engine, active));
      fprintf(out, "  active instance: %d%s\n", active,
              state == WorkerState::Serving ? ""
                                            : " (its worker is not serving: scans are refused)");
    } else {
      fprintf(out, "  active instance: none (scans with this engine are refused)\n");
    }
    for (int i = 1; i <= CHANNEL_INSTANCES; ++i) {
      const EngineStatus& e = Block(ch, slot.engine, i);
      const std::string signatures = SignaturesText(ch, slot.engine, i);
      fprintf(out, "  %s%d: %s, heartbeat %d, pid %u, failures %u, signatures %s, status \"%.*s\"\n",
              slot.engine == ENGINE_BD ? "Av" : "AvK", i,
              WorkerStateText(InstanceState(e)), ChannelLoad(e.Alive), ChannelLoad(e.Pid),
              ChannelLoad(e.FailureCount), signatures.c_str(), static_cast<int>(sizeof e.StatusText),
              e.StatusText);
    }
    // A reference to the array keeps its type, so sizeof below is 256 and bounds the printed text;
    // a pointer would give the pointer's size.
    const char(&update)[256] = slot.engine == ENGINE_BD ? ch->BdUpdateStatus : ch->KavUpdateStatus;
    fprintf(out, "  updates: \"%.*s\"\n", static_cast<int>(sizeof update), update);
  }
}

bool EngineServing(const ControlChannel* ch, ChannelEngine engine) {
  const int32_t active = Active(ch, engine);
  return (active == 1 || active == 2) &&
         InstanceState(Block(ch, engine, active)) == WorkerState::Serving;
}

bool KasperskyServing(const ControlChannel* ch) { return EngineServing(ch, ENGINE_KAV); }
