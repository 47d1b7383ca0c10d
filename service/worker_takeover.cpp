/*
 * Works out from the shared channel which workers are still alive, then builds the service's start
 * state from the answer. FindServingWorkers reads the engine blocks and fills a table of pids;
 * TakeOverWorkers turns that table into watches and clears each block without a pid in it. The
 * search has to come first, because the clearing wipes the Alive values it depends on.
 */
#include "service/worker_takeover.h"

#include "platform/time/systime.h"
#include "service/engine_manager.h"
#include "service/worker_service.h"

namespace {

const char* WorkerName(ChannelEngine engine) { return engine == ENGINE_BD ? "Scanner" : "KScanner"; }

// A candidate: a worker of this installation whose block says it serves.
bool LooksServing(ServiceState* s, ChannelEngine engine, int instance) {
  const EngineStatus* b = EngineBlock(s->view, engine, instance);
  char path[SERVICE_PATH_WIDTH];
  WorkerPath(path, s->productFolder, engine);
  return ChannelLoad(b->Alive) != 0 && ChannelLoad(b->ShutdownRequest) == 0 &&
         ChannelLoad(b->FailureCount) == 0 && IsWorkerProcess(path, ChannelLoad(b->Pid));
}

}  // namespace

void FindServingWorkers(ServiceState* s, ServingWorkers* out) {
  *out = {};
  // Instances count from 1, so the second index needs three places and place 0 stays unused.
  int32_t beat[2][3] = {};
  int waiting = 0;
  for (ChannelEngine engine : {ENGINE_BD, ENGINE_KAV})
    for (int i = 1; i <= 2; ++i) {
      if (!LooksServing(s, engine, i)) continue;
      beat[engine][i] = ChannelLoad(EngineBlock(s->view, engine, i)->Alive);
      out->Pid[engine][i] = static_cast<DWORD>(-1);  // a candidate until its heartbeat moves
      ++waiting;
    }
  // All candidates at once, until each has moved or the time is up.
  for (DWORD looked = 0; waiting > 0 && looked < TAKEOVER_LOOK_MS; looked += STOP_LOOK_MS) {
    // With 100 ms a look and a limit of 3000 there are at most 30 looks. Without a candidate the
    // loop is not entered, so an ordinary start loses no time.
    Sleep(STOP_LOOK_MS);
    for (ChannelEngine engine : {ENGINE_BD, ENGINE_KAV})
      for (int i = 1; i <= 2; ++i) {
        if (out->Pid[engine][i] != static_cast<DWORD>(-1)) continue;
        const EngineStatus* b = EngineBlock(s->view, engine, i);
        if (ChannelLoad(b->Alive) == beat[engine][i]) continue;
        // Looked at again: the block may have changed hands meanwhile.
        out->Pid[engine][i] = LooksServing(s, engine, i) ? ChannelLoad(b->Pid) : 0;
        // Counted down even when the second look fails: the 0 just stored settles this instance
        // too.
        --waiting;
      }
  }
  // A heartbeat that never moved leaves the mark in place. TakeOverWorkers tests only for nonzero
  // and would watch it as a pid.
  for (auto& engine : out->Pid)
    for (DWORD& pid : engine)
      if (pid == static_cast<DWORD>(-1)) pid = 0;
}

void TakeOverWorkers(ServiceState* s, const ServingWorkers& serving) {
  ControlChannel* ch = s->view;
  for (ChannelEngine engine : {ENGINE_BD, ENGINE_KAV}) {
    EngineManagerState& m = s->engines[engine];
    for (int i = 1; i <= 2; ++i) {
      EngineStatus* block = EngineBlock(ch, engine, i);
      const DWORD pid = serving.Pid[engine][i];
      if (pid != 0) {
        m.Watch[i].Pid = pid;
        ServiceLogf(s, 0, "%s%d process PID:%u still serves; taken over.", WorkerName(engine), i,
                    pid);
        continue;
      }
      ChannelStore(block->Alive, 0);
      ChannelStore(block->ShutdownRequest, 0);
      ChannelStore(block->FailureCount, 0u);
      block->SignatureDate = FILETIME{0, 0};
      ChannelStore(block->SignatureCount, 0u);
    }
    int32_t& active = engine == ENGINE_BD ? ch->ActiveBdInstance : ch->ActiveKavInstance;
    const int32_t was = ChannelLoad(active);
    // The stored number becomes an index, so it must be 1 or 2 first. If it is 2 and only instance
    // 1 was taken over, the active instance becomes 0.
    if ((was == 1 || was == 2) && serving.Pid[engine][was] != 0)
      m.CanaryPassed[was] = serving.Pid[engine][was];
    else
      ChannelStore(active, 0);
  }
}
