/*
 * Carries the service from start to stop on the thread that calls Run: StartUp prepares the log,
 * the control channel and the workers, a loop then calls Pass about once a second, and
 * StopSequence shuts the workers down. The stop, pause and continue callbacks merely set a pending
 * state and a flag, which the loop notices between its short sleeps. ServiceState is the shared
 * data behind all steps, and its channel view has to be open before Pass or StopSequence may run.
 */
#include "service/worker_service.h"

#include <cstdio>
#include <cstring>

#include "common/access_control.h"
#include "platform/base/text.h"
#include "platform/process/process.h"
#include "platform/time/systime.h"
#include "service/engine_manager.h"
#include "service/rating_thread.h"
#include "service/service_commands.h"
#include "service/service_messages.h"
#include "service/update_schedule.h"

const char SERVICE_NAME[] = "QvxSrv";
const char SERVICE_DISPLAY_NAME[] = "Orlenz Vendrel";
const char SERVICE_DESCRIPTION[] = "Worker service for Orlenz Vendrel ISA plug-in";

// Fits the service log to the callback form of ChannelLog; context is the ServiceState that
// StartUp stores beside it.
static void ChannelLogToCsv(void* context, int eventType, const char* text) {
  ServiceLog(static_cast<ServiceState*>(context), eventType, text);
}

WorkerService::WorkerService()
    : ServiceBase(SERVICE_NAME, SERVICE_DISPLAY_NAME, SERVICE_DESCRIPTION) {}

WorkerService::~WorkerService() {
  // The state stays: detached rating threads may still read it while the process ends.
}

// Leaves the shutdown work to Run, so the callback returns quickly and workers are not stopped in
// the middle of a pass.
void WorkerService::OnStop() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  state_ = SERVICE_STOP_PENDING;
  stop_.store(1);
}

void WorkerService::OnPause() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  state_ = SERVICE_PAUSE_PENDING;
  paused_.store(1);
}

void WorkerService::OnContinue() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  state_ = SERVICE_CONTINUE_PENDING;
  paused_.store(0);
}

// On false, reason is passed on to the event log by Run. Both failing exits come before
// StartAllWorkers, so a failed start leaves no new workers to stop.
bool WorkerService::StartUp(char (&reason)[CHANNEL_REASON_WIDTH]) {
  ServiceState* s = shared_;
  s->eventSource = eventSource_;
  // This is never the Windows 2000 system: the later descriptor, with the Network Service entry.
  SECURITY_ATTRIBUTES sa;
  if (!BuildServiceDescriptor(&sa, reason)) return false;

  CopyText(s->productFolder, OwnExecutableFolder().c_str());
  CsvLogFolder(s->logFolder, s->productFolder);
  s->logging = CsvLogDebugSwitch();
  s->ratingTimeLimit = ReadRatingTimeLimit();
  if (s->logging) {
    char first[96];
    snprintf(first, sizeof first, "Started. Version: 1.0.0.9.  SiteJudgeTimeOut:%d",
             static_cast<int>(s->ratingTimeLimit));
    CsvLogOpen(&s->log, CSVLOG_SERVICE, s->logFolder, nullptr, first);
  }
  // Filled in before the channel is opened, because opening it takes this log.
  s->channelLog = ChannelLog{ChannelLogToCsv, s, s->logging};

  // The result is tested only after the descriptor is freed, so it is released on failure too.
  bool opened = OpenServiceChannel(&s->channel, &sa, s->productFolder, &s->channelLog,
                                   StartRatingThread, s, reason);
  LocalFree(sa.lpSecurityDescriptor);  // the section has its own copy
  s->view = s->channel.view;
  if (!opened) return false;

  if (s->logging) {
    for (DWORD pid : EnumProcesses()) {
      char image[1024];
      if (GetProcessImagePath(pid, image, sizeof image)) ServiceLogf(s, 0, "Process:%s", image);
    }
  }

  // Workers left from an earlier run are dealt with before their status blocks are zeroed and new
  // workers take those blocks over.
  char path[SERVICE_PATH_WIDTH];
  WorkerPath(path, s->productFolder, ENGINE_BD);
  StopLeftoverWorkers(s, path, "AvEngine is running killing...");
  WorkerPath(path, s->productFolder, ENGINE_KAV);
  StopLeftoverWorkers(s, path, "AvKEngine is running killing...");

  ControlChannel* ch = s->view;
  for (ChannelEngine engine : {ENGINE_BD, ENGINE_KAV}) {
    for (int i = 1; i <= 2; ++i) {
      EngineStatus* block = EngineBlock(ch, engine, i);
      ChannelStore(block->Alive, 0);
      ChannelStore(block->ShutdownRequest, 0);
      ChannelStore(block->FailureCount, 0u);
      block->SignatureDate = FILETIME{0, 0};
      ChannelStore(block->SignatureCount, 0u);
    }
  }
  // A zero time makes ScheduleUpdate plan the first check 7 minutes ahead. Busy must be cleared as
  // well: no check thread survives a restart, so a leftover 1 would wait for an outcome that
  // nobody delivers.
  ch->BdNextUpdate = FILETIME{0, 0};
  ch->KavNextUpdate = FILETIME{0, 0};
  ChannelStore(ch->BdUpdateBusy, 0);
  ChannelStore(ch->KavUpdateBusy, 0);
  ChannelStore(ch->ActiveBdInstance, 0);
  ChannelStore(ch->ActiveKavInstance, 0);

  StartAllWorkers(s);
  // Counted down by one in each Pass, which makes it seconds at one pass a second. While the
  // service is paused the count stands still.
  ChannelStore(ch->BdStartGrace, START_GRACE_SECONDS);
  ChannelStore(ch->KavStartGrace, START_GRACE_SECONDS);
  return true;
}

void WorkerService::Pass() {
  ServiceState* s = shared_;
  ControlChannel* ch = s->view;
  for (int32_t* grace : {&ch->BdStartGrace, &ch->KavStartGrace})
    if (ChannelLoad(*grace) > 0) ChannelStore(*grace, ChannelLoad(*grace) - 1);
  // Both engines are managed first, because ScheduleUpdate bases its decisions on the engine
  // manager's state, such as Retiring and HoldCount.
  ManageEngine(s, ENGINE_BD);
  ManageEngine(s, ENGINE_KAV);
  ScheduleUpdate(s, ENGINE_KAV);
  ScheduleUpdate(s, ENGINE_BD);
  HandleServiceCommand(s);
  HandleUnsafeDbUpdate(s);
}

void WorkerService::StopSequence() {
  ServiceState* s = shared_;
  ControlChannel* ch = s->view;
  ServiceLog(s, 0, "Service shuting down event.");
  SetStatus(SERVICE_STOP_PENDING, 0, 0, 1, 0);
  // Run has left its loop by now, so no further Pass can start a worker again. All four instances,
  // of both engines, are asked to end.
  ChannelStore(ch->ActiveBdInstance, 0);
  ChannelStore(ch->ActiveKavInstance, 0);
  for (ChannelEngine engine : {ENGINE_BD, ENGINE_KAV})
    for (int i = 1; i <= 2; ++i) ChannelStore(EngineBlock(ch, engine, i)->ShutdownRequest, 1);
  // Only the Kaspersky workers are waited for, 12 seconds at most, looked at often so the
  // service ends as soon as they have.
  for (DWORD step = 0; step < STOP_WAIT_STEPS * (LOOP_SLEEP_MS / STOP_LOOK_MS); ++step) {
    if (!ChannelLoad(EngineBlock(ch, ENGINE_KAV, 1)->Alive) &&
        !ChannelLoad(EngineBlock(ch, ENGINE_KAV, 2)->Alive))
      break;
    Sleep(STOP_LOOK_MS);
  }
  ReportEvent(EVENTLOG_INFORMATION_TYPE, MSG_STOPPED, DisplayName());
  SetStatus(SERVICE_STOPPED, 0, 0, 1, 0);
}

void WorkerService::Run(DWORD, char**) {
  // Created once and kept for the life of the process, since detached threads hold plain pointers
  // to it.
  if (!shared_) shared_ = new ServiceState();
  RegisterHandler();
  SetStatus(SERVICE_START_PENDING, 0, 0, 1, 0);
  char reason[CHANNEL_REASON_WIDTH] = {};
  if (!StartUp(reason)) {
    ReportEvent(EVENTLOG_ERROR_TYPE, MSG_START_FAILED, DisplayName(), reason);
    SetStatus(SERVICE_STOPPED, 0, 6, 1, 0);
    return;
  }
  SetStatus(SERVICE_RUNNING, 0, 0, 0, 0);
  ReportEvent(EVENTLOG_INFORMATION_TYPE, MSG_STARTED, DisplayName());

  bool wasPaused = false;
  while (!StopRequested()) {
    if (!Paused()) Pass();
    // One pass a second; a stop request ends the wait at once.
    for (DWORD slept = 0; slept < LOOP_SLEEP_MS && !StopRequested(); slept += STOP_LOOK_MS)
      Sleep(STOP_LOOK_MS);
    bool paused = Paused();
    // Reported on a change only, not on every round. The flag is read once above, so the status
    // and the event agree even if it flips in between.
    if (paused != wasPaused) {
      wasPaused = paused;
      SetStatus(paused ? SERVICE_PAUSED : SERVICE_RUNNING, 0, 0, 0, 0);
      ReportEvent(EVENTLOG_INFORMATION_TYPE, paused ? MSG_PAUSED : MSG_CONTINUED, DisplayName());
    }
  }
  StopSequence();
}
