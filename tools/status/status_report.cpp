#include "tools/status/status_report.h"

#include "common/version_file.h"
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

int32_t Active(const ControlChannel* ch, ChannelEngine engine) {
  return ChannelLoad(engine == ENGINE_BD ? ch->ActiveBdInstance : ch->ActiveKavInstance);
}

const EngineStatus& Block(const ControlChannel* ch, ChannelEngine engine, int instance) {
  return (engine == ENGINE_BD ? ch->BdInstance : ch->KavInstance)[instance - 1];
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
      SYSTEMTIME date{};
      const bool dated = FileTimeToU64(e.SignatureDate) != 0 &&
                         FileTimeToSystemTime(&e.SignatureDate, &date);
      char signatures[72] = "none";
      if (dated)
        snprintf(signatures, sizeof signatures, "%04d-%02d-%02d-%02d:%02d:%02d%s", date.wYear,
                 date.wMonth, date.wDay, date.wHour, date.wMinute, date.wSecond,
                 IsShippedTestSet(slot.engine == ENGINE_KAV, e.SignatureDate)
                     ? " (test signatures only)" : "");
      fprintf(out, "  %s%d: %s, heartbeat %d, pid %u, failures %u, signatures %s, status \"%.*s\"\n",
              slot.engine == ENGINE_BD ? "Av" : "AvK", i,
              WorkerStateText(InstanceState(e)), ChannelLoad(e.Alive), ChannelLoad(e.Pid),
              ChannelLoad(e.FailureCount), signatures, static_cast<int>(sizeof e.StatusText),
              e.StatusText);
    }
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
