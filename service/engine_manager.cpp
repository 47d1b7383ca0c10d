#include "service/engine_manager.h"

#include <cstdio>
#include <cstring>

#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/process/process.h"
#include "platform/time/systime.h"
#include "service/canary.h"
#include "service/notification.h"
#include "service/service_messages.h"
#include "service/update_download.h"
#include "service/worker_service.h"

namespace {

// The log texts of one engine; the two engines differ in wording and spacing.
struct EngineTexts {
  const char* fewer1;
  const char* fewer2;
  const char* date1;
  const char* date2;
  const char* newer1;
  const char* newer2;
  const char* sameActive;
  const char* sameNone;
  const char* only1;
  const char* only2;
  const char* none;
  const char* refused;
  const char* switching;
  const char* mail;
  const char* retire;
  const char* stopRequest;
  const char* stopped;
  const char* kill;
  const char* failureMail;
};

const EngineTexts kBdTexts = {
    "Suggested  Av Engine 1 as it has less failures: Av1Err:%d Av2Err:%d",
    "Suggested  Av Engine 2 as it has less failures: Av1Err:%d Av2Err:%d",
    " Av1:%d %.2d-%.2d %.2d:%.2d",
    " Av2:%d %.2d-%.2d %.2d:%.2d",
    "Suggested Av Engine 1 as it has newer version.",
    "Suggested Av Engine 2 as it has newer version.",
    "Suggested same Av Engine as both have same version.",
    "Suggested  Av Engine 1 (both have same version.)",
    "Suggested  Av Engine 1 as only one alive.",
    "Suggested  Av Engine 2 as only one alive.",
    "Both Engines are DOWN!!!.",
    "NOT Switching to suggested Av Engine from:%d to :%d As Engine looks dead.",
    "Switching to suggested Av Engine from:%d  to :%d.  Engine1 PID:%u Engine2 PID:%u",
    "Orlenz Vendrel: Bitdefender virus scanning database has been updated.\r\nStatus: %s ",
    "Started countdown for Av Engine :%d to shutdown",
    "Shutdown for retired engine:%d issued",
    "Shutdown process for engine:%d finished.",
    "Shutdown triggering didnt work engine is probably hanging. Killing process... Engine:%d  "
    "Engine1PID:%u Engine2PID:%u",
    "Orlenz Vendrel: The virus scanning updates failed to be updated . %s",
};

const EngineTexts kKavTexts = {
    "Suggested  AvK Engine 1 as it has less failures: AvK1Err:%d Av2Err:%d",
    "Suggested  AvK Engine 2 as it has less failures: AvK1Err:%d AvK2Err:%d",
    " AvK1:%d %.2d-%.2d %.2d:%.2d",
    " AvK2:%d %.2d-%.2d %.2d:%.2d",
    "Suggested AvK Engine 1 as it has newer version.",
    "Suggested AvK Engine 2 as it has newer version.",
    "Suggested same AvK Engine as both have same version.",
    "Suggested  AvK Engine 1 (both have same version.)",
    "KSuggested  Av Engine 1 as only one alive.",
    "Suggested  AvK Engine 2 as only one alive.",
    "Both KEngines are DOWN!!!.",
    "NOT Switching to suggested AvK Engine from:%d to :%d As KEngine looks dead.",
    "Switching to suggested AvK Engine from:%d  to :%d.  Engine1 PID:%u Engine2 PID:%u",
    "Orlenz Vendrel: Kaspersky virus scanning database has been updated.\r\nStatus: %s ",
    "Started countdown for AvK Engine :%d to shutdown",
    "Shutdown for retired Kengine:%d issued",
    "Shutdown process for Kengine:%d finished.",
    "Shutdown triggering didnt work Kengine is probably hanging. Killing process... Engine:%d  "
    "Engine1PID:%u Engine2PID:%u",
    "Orlenz Vendrel: Kaspersky virus scanning updates failed to be updated . %s",
};

// Paths compare with the letters a to z folded, every other byte exactly.
char FoldLetter(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool BeginsWith(const char* name, const char* path) {
  for (; *path; ++path, ++name)
    if (!*name || FoldLetter(*name) != FoldLetter(*path)) return false;
  return true;
}

int32_t& ActiveField(ControlChannel* ch, ChannelEngine engine) {
  return engine == ENGINE_BD ? ch->ActiveBdInstance : ch->ActiveKavInstance;
}

// Year, month, day, hour and minute of a signature date in local time.
void LogSignatureDate(ServiceState* s, const char* format, const FILETIME& date) {
  FILETIME local{};
  SYSTEMTIME st{};
  if (!FileTimeToLocalFileTime(&date, &local) || !FileTimeToSystemTime(&local, &st)) st = {};
  ServiceLogf(s, 0, format, st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
}

}  // namespace

void WorkerPath(char (&out)[SERVICE_PATH_WIDTH], const char* folder, ChannelEngine engine) {
  snprintf(out, sizeof out, engine == ENGINE_BD ? "%s/QvxAvScan" : "%s/QvxAvKScan", folder);
}

void WorkerCommandLine(char (&out)[SERVICE_PATH_WIDTH + 16], const char* folder,
                       ChannelEngine engine, int instance) {
  snprintf(out, sizeof out, engine == ENGINE_BD ? "\"%s/QvxAvScan\" Av%d" : "\"%s/QvxAvKScan\" Av%d",
           folder, instance);
}

DWORD FindWorkerProcess(const char* path, DWORD spare1, DWORD spare2) {
  for (DWORD pid : EnumProcesses()) {
    if (pid == spare1 || pid == spare2) continue;
    char image[1024];
    if (!GetProcessImagePath(pid, image, sizeof image)) continue;
    if (BeginsWith(image, path)) return pid;
  }
  return 0;
}

bool IsWorkerProcess(const char* path, DWORD pid) {
  if (pid == 0) return false;
  char image[1024];
  return GetProcessImagePath(pid, image, sizeof image) && BeginsWith(image, path);
}

void KillWorkerProcess(ServiceState* s, const char* path, DWORD pid) {
  ServiceLogf(s, 0, "Killing path:%.512s PID:%u", path, pid);
  if (!IsWorkerProcess(path, pid)) return;
  ServiceLog(s, 0, "Killing...");
  TerminateProcessById(pid);
}

DWORD StartWorker(ServiceState* s, const char* commandLine, DWORD* pid) {
  return StartProcess(commandLine, s->productFolder, pid);
}

void StopLeftoverWorkers(ServiceState* s, const char* path, const char* text, DWORD spare1,
                         DWORD spare2) {
  for (int i = 0; i < LEFTOVER_KILLS; ++i) {
    DWORD pid = FindWorkerProcess(path, spare1, spare2);
    if (!pid) return;
    ServiceLog(s, 0, text);
    TerminateProcessById(pid);
    // Ending takes a moment: without the wait the same process is found and counted again.
    WaitForProcessExit(pid, 2000);
  }
}

DWORD StartEngineInstance(ServiceState* s, ChannelEngine engine, int instance,
                          char (&commandLine)[SERVICE_PATH_WIDTH + 16]) {
  WorkerCommandLine(commandLine, s->productFolder, engine, instance);
  WorkerWatch& watch = s->engines[engine].Watch[instance];
  watch.Pid = 0;
  watch.RestartWait = 0;
  DWORD pid = 0;
  DWORD rc = StartWorker(s, commandLine, &pid);
  if (rc == 0) watch.Pid = pid;
  return rc;
}

DWORD RestartEngineInstance(ServiceState* s, ChannelEngine engine, int instance,
                            char (&commandLine)[SERVICE_PATH_WIDTH + 16]) {
  EngineStatus* block = EngineBlock(s->view, engine, instance);
  ChannelStore(block->Alive, 0);
  ChannelStore(block->ShutdownRequest, 0);
  ChannelStore(block->FailureCount, 0u);
  block->SignatureDate = FILETIME{0, 0};
  ChannelStore(block->SignatureCount, 0u);
  DWORD rc = StartEngineInstance(s, engine, instance, commandLine);
  ChannelStore(engine == ENGINE_BD ? s->view->BdStartGrace : s->view->KavStartGrace,
               START_GRACE_SECONDS);
  return rc;
}

namespace {

const char* StartLine(ChannelEngine engine, int instance) {
  static const char* const lines[2][2] = {
      {"Scanner1 process creation returned:%d run:%s localpath:%s",
       "Scanner2 process creation returned:%d run:%s localpath:%s"},
      {"KScanner1 process creation returned:%d run:%s localpath:%s",
       "KScanner2 process creation returned:%d run:%s localpath:%s"},
  };
  return lines[engine == ENGINE_BD ? 0 : 1][instance - 1];
}

// The watched process has ended, or its id now names another program.
bool WorkerGone(const char* path, DWORD pid) {
  if (!IsProcessRunning(pid)) return true;
  char image[1024];
  return GetProcessImagePath(pid, image, sizeof image) && !BeginsWith(image, path);
}

// A worker the service started and did not ask to stop has ended (killed, crashed, or ended on
// its own): its Alive stays frozen at its last value, so the block alone cannot tell. Such an
// instance is started again at once when it had come alive; one that died while starting
// waits, longer each time; one whose engine failed to start stays down. True when an instance
// was started again in this pass.
bool WatchWorkers(ServiceState* s, ChannelEngine engine, EngineStatus* const* block) {
  EngineManagerState& m = s->engines[engine];
  const char* name = engine == ENGINE_BD ? "Scanner" : "KScanner";
  char path[SERVICE_PATH_WIDTH];
  WorkerPath(path, s->productFolder, engine);
  bool started = false;
  for (int i = 1; i <= 2; ++i) {
    WorkerWatch& w = m.Watch[i];
    bool start = false;
    if (w.RestartWait > 0) {
      start = --w.RestartWait == 0;
    } else if (w.Pid != 0 && WorkerGone(path, w.Pid)) {
      const DWORD pid = w.Pid;
      w.Pid = 0;
      EngineStatus* b = block[i];
      if (m.Retiring == i || ChannelLoad(b->ShutdownRequest) != 0) {
        ChannelStore(b->Alive, 0);  // asked to stop: the retirement sees it stopped
      } else if (ChannelLoad(b->Alive) == 0 && ChannelLoad(b->FailureCount) != 0) {
        ServiceLogf(s, CSVLOG_ERROR, "%s%d process PID:%u ended: its engine did not start.", name,
                    i, pid);
        // Beside a serving instance this was a new set: the update did not take.
        const int32_t active = ChannelLoad(engine == ENGINE_BD ? s->view->ActiveBdInstance
                                                               : s->view->ActiveKavInstance);
        if (active == 3 - i) {
          char status[256];
          snprintf(status, sizeof status, "Last update failed. New signatures do not load: %.180s",
                   b->StatusText);
          CopyText(engine == ENGINE_BD ? s->view->BdUpdateStatus : s->view->KavUpdateStatus,
                   status);
        }
      } else if (ChannelLoad(b->Alive) != 0) {
        ServiceLogf(s, CSVLOG_ERROR,
                    "%s%d process PID:%u ended without being asked to stop; starting it again.",
                    name, i, pid);
        w.Backoff = 0;
        start = true;
      } else {
        w.RestartWait = w.Backoff > 0 ? w.Backoff : RESTART_FIRST_WAIT_PASSES;
        w.Backoff = w.RestartWait * 2 < KILL_AFTER_PASSES ? w.RestartWait * 2 : KILL_AFTER_PASSES;
        ServiceLogf(s, CSVLOG_ERROR,
                    "%s%d process PID:%u ended while starting; next start in %d passes.", name, i,
                    pid, w.RestartWait);
        ChannelStore(b->Alive, 0);
      }
    }
    if (!start) continue;
    char commandLine[SERVICE_PATH_WIDTH + 16];
    DWORD rc = RestartEngineInstance(s, engine, i, commandLine);
    ServiceLogf(s, 0, StartLine(engine, i), static_cast<int>(rc), commandLine, s->productFolder);
    started = true;
  }
  return started;
}

// The product folder's version file says which set serves: after a refused update it is the
// serving instance's again, so that the next check fetches a newer set instead of calling the
// refused one up to date.
void RestoreVersionFile(ServiceState* s, ChannelEngine engine, int serving) {
  char folder[256], from[SERVICE_PATH_WIDTH + 64], to[SERVICE_PATH_WIDTH + 32];
  FormatEngineFolder(folder, s->productFolder, engine, serving);
  snprintf(from, sizeof from, "%s%s", folder, VersionFileName(engine));
  LocalVersionPath(to, s->productFolder, engine);
  if (FsExists(from) && !FsCopy(from, to, FALSE))
    ServiceLogf(s, CSVLOG_ERROR, "Version file not restored from %s: %u", from,
                static_cast<unsigned>(GetLastError()));
}

// Before an instance becomes active, its worker process must have found every test file. One
// that did not is retired at once and never chosen; the serving instance, if any, stays. True
// when scanning may switch to it.
bool PassesCanary(ServiceState* s, ChannelEngine engine, int instance, int active,
                  EngineStatus* const* block) {
  EngineManagerState& m = s->engines[engine];
  const DWORD pid = ChannelLoad(block[instance]->Pid);
  if (pid != 0 && m.CanaryPassed[instance] == pid) return true;
  char detail[CANARY_DETAIL_WIDTH];
  const CanaryResult r = RunCanary(s, engine, instance, detail);
  const char* name = InstanceFolderName(engine, instance);
  if (r == CanaryResult::kPassed) {
    m.CanaryPassed[instance] = pid;
    ServiceLogf(s, 0, "%s found every test file.", name);
    return true;
  }
  // An update is a newer set beside a serving instance; otherwise (start, a worker started
  // again) there is no update to call failed.
  const bool update = (active == 1 || active == 2) && ChannelLoad(block[active]->Alive) != 0 &&
                      FileTimeToU64(block[instance]->SignatureDate) >
                          FileTimeToU64(block[active]->SignatureDate);
  char status[256];
  if (r == CanaryResult::kMissed && update)
    CopyText(status, "Last update failed. New signatures miss the test files.");
  else if (r == CanaryResult::kMissed)
    snprintf(status, sizeof status, "Signatures of %s miss the test files: not used.", name);
  else if (update)
    snprintf(status, sizeof status, "Last update failed. New signatures not checked: %.180s.",
             detail);
  else
    snprintf(status, sizeof status, "Signatures of %s not checked: %.180s.", name, detail);
  ServiceLogf(s, CSVLOG_ERROR, "%s refused: %s (%s)", name, status, detail);
  CopyText(block[instance]->StatusText,
           r == CanaryResult::kMissed ? "Refused. Signatures miss the test files."
                                      : "Refused. Test files not scanned.");
  CopyText(engine == ENGINE_BD ? s->view->BdUpdateStatus : s->view->KavUpdateStatus, status);
  if (update) RestoreVersionFile(s, engine, active);

  // A miss names the file and its answer; a check that did not run has its reason in the status.
  char event[sizeof status + CANARY_DETAIL_WIDTH + 8];
  if (r == CanaryResult::kMissed)
    snprintf(event, sizeof event, "%s (%s)", status, detail);
  else
    CopyText(event, status);
  const char* strings[2] = {name, event};
  ReportEvent(s->eventSource, EVENTLOG_ERROR_TYPE, 0, MSG_SIGNATURES_REFUSED, nullptr, 2, 0,
              strings, nullptr);
  if (s->view->MailOnUpdateFailure) {
    char mail[512];
    snprintf(mail, sizeof mail, (engine == ENGINE_BD ? kBdTexts : kKavTexts).failureMail, status);
    SendNotification(s, mail);
  }
  // Retired without the delay: nothing was ever posted to it but the test files.
  m.Retiring = instance;
  m.RetireDelay = 0;
  m.KillTimer = 0;
  return false;
}

// The suggested instance lives. Switching away from a serving instance waits 12 seconds for
// the suggested one's heartbeat to move, so that a worker whose Alive is frozen never replaces
// a good one. With no instance serving (at start, or the active worker gone) every download is
// refused until one is active, and nothing serving is at stake: the suggested worker's process
// running is enough, and scanning starts as soon as a worker serves.
bool SuggestionLives(ServiceState* s, ChannelEngine engine, int suggested, int active,
                     EngineStatus* const* block) {
  const bool activeServes = (active == 1 || active == 2) && ChannelLoad(block[active]->Alive) != 0;
  if (!activeServes) {
    char path[SERVICE_PATH_WIDTH];
    WorkerPath(path, s->productFolder, engine);
    return IsWorkerProcess(path, ChannelLoad(block[suggested]->Pid));
  }
  const int32_t remembered = ChannelLoad(block[suggested]->Alive);
  Sleep(SWITCH_CHECK_MS);
  return ChannelLoad(block[suggested]->Alive) != remembered;
}

}  // namespace

void StartAllWorkers(ServiceState* s) {
  for (ChannelEngine engine : {ENGINE_BD, ENGINE_KAV}) {
    for (int instance = 1; instance <= 2; ++instance) {
      if (s->engines[engine].Watch[instance].Pid != 0) continue;
      char commandLine[SERVICE_PATH_WIDTH + 16];
      DWORD rc = StartEngineInstance(s, engine, instance, commandLine);
      ServiceLogf(s, 0, StartLine(engine, instance), static_cast<int>(rc), commandLine,
                  s->productFolder);
    }
  }
}

void ManageEngine(ServiceState* s, ChannelEngine engine) {
  ControlChannel* ch = s->view;
  EngineManagerState& m = s->engines[engine];
  const EngineTexts& t = engine == ENGINE_BD ? kBdTexts : kKavTexts;
  EngineStatus* block[3] = {nullptr, EngineBlock(ch, engine, 1), EngineBlock(ch, engine, 2)};
  int32_t& active = ActiveField(ch, engine);
  auto alive = [&](int i) { return ChannelLoad(block[i]->Alive) != 0; };
  auto pid = [&](int i) { return static_cast<unsigned>(ChannelLoad(block[i]->Pid)); };

  // 0. A worker that died is seen by its process, whatever its frozen Alive says, and started
  // again; the suggestion then waits a pass for it instead of switching away.
  const bool restarted = WatchWorkers(s, engine, block);
  const bool alive1 = alive(1);
  const bool alive2 = alive(2);

  // 1. BitDefender only: the state-change lines.
  if (engine == ENGINE_BD) {
    int* was[3] = {nullptr, &m.WasAlive1, &m.WasAlive2};
    const bool now[3] = {false, alive1, alive2};
    for (int i = 1; i <= 2; ++i) {
      if (*was[i] == static_cast<int>(now[i])) continue;
      *was[i] = now[i];
      ServiceLogf(s, 0, "Changed state of Av Engine %d to %s", i, now[i] ? "ON" : "OFF");
    }
  }

  // 2. The suggestion S and the retirement candidate C; the text is logged only when it
  // leads to an action.
  int suggested = 0;
  int candidate = 0;
  char suggestion[256] = {};
  if (alive1 && alive2) {
    uint32_t failures1 = ChannelLoad(block[1]->FailureCount);
    uint32_t failures2 = ChannelLoad(block[2]->FailureCount);
    if (failures1 != failures2) {
      suggested = failures1 < failures2 ? 1 : 2;
      snprintf(suggestion, sizeof suggestion, suggested == 1 ? t.fewer1 : t.fewer2,
               static_cast<int>(failures1), static_cast<int>(failures2));
    } else {
      LogSignatureDate(s, t.date1, block[1]->SignatureDate);
      LogSignatureDate(s, t.date2, block[2]->SignatureDate);
      ULONGLONG date1 = FileTimeToU64(block[1]->SignatureDate);
      ULONGLONG date2 = FileTimeToU64(block[2]->SignatureDate);
      if (date1 > date2) {
        suggested = 1, candidate = 2;
        snprintf(suggestion, sizeof suggestion, "%s", t.newer1);
      } else if (date2 > date1) {
        suggested = 2, candidate = 1;
        snprintf(suggestion, sizeof suggestion, "%s", t.newer2);
      } else if (active == 1 || active == 2) {
        suggested = active, candidate = 3 - active;
        snprintf(suggestion, sizeof suggestion, "%s", t.sameActive);
      } else {
        suggested = 1, candidate = 2;
        snprintf(suggestion, sizeof suggestion, "%s", t.sameNone);
      }
    }
  } else if (alive1) {
    suggested = 1;
    snprintf(suggestion, sizeof suggestion, "%s", t.only1);
  } else if (alive2) {
    suggested = 2;
    snprintf(suggestion, sizeof suggestion, "%s", t.only2);
  } else {
    snprintf(suggestion, sizeof suggestion, "%s", t.none);
  }

  // 3. Switch, after checking that the suggested instance lives.
  if (suggested != active && m.Retiring == 0 && !restarted) {
    if (suggested && !SuggestionLives(s, engine, suggested, active, block)) {
      ServiceLogf(s, CSVLOG_ERROR, t.refused, static_cast<int>(active), suggested);
    } else if (suggested && !PassesCanary(s, engine, suggested, active, block)) {
      // The serving instance, if any, stays active; the refused one is being retired.
    } else {
      ServiceLog(s, 0, suggestion);
      ServiceLogf(s, 0, t.switching, static_cast<int>(active), suggested, pid(1), pid(2));
      if (ch->MailOnDatabaseUpdated && active != 0) {
        char mail[512];
        snprintf(mail, sizeof mail, t.mail,
                 suggested == 1 ? block[1]->StatusText : block[2]->StatusText);
        SendNotification(s, mail);
      }
      ChannelStore(active, suggested);
      m.HoldCount = SWITCH_HOLD_PASSES;
    }
  }

  // 4. Hold, then the start of a retirement.
  if (m.HoldCount > 0) --m.HoldCount;
  if (m.HoldCount == 0 && m.Retiring == 0 && candidate != 0 && candidate != active &&
      alive(candidate)) {
    m.Retiring = candidate;
    ServiceLog(s, 0, suggestion);
    ServiceLogf(s, 0, t.retire, candidate);
    m.RetireDelay = RETIRE_DELAY_PASSES;
  }

  // 5. Retirement: a delay, then a stop request every pass, then the kill.
  if (m.Retiring != 0) {
    EngineStatus* retiring = block[m.Retiring];
    if (m.RetireDelay > 0) {
      --m.RetireDelay;
      m.KillTimer = 0;
    } else if (++m.KillTimer > KILL_AFTER_PASSES) {
      m.KillTimer = 0;
      ServiceLogf(s, 0, t.kill, m.Retiring, pid(1), pid(2));
      char path[SERVICE_PATH_WIDTH];
      WorkerPath(path, s->productFolder, engine);
      KillWorkerProcess(s, path, ChannelLoad(retiring->Pid));
      ChannelStore(retiring->Alive, 0);
      ChannelStore(retiring->ShutdownRequest, 0);
      m.Watch[m.Retiring].Pid = 0;
      m.Retiring = 0;
    } else if (ChannelLoad(retiring->Alive) != 0) {
      ServiceLogf(s, 0, t.stopRequest, m.Retiring);
      ChannelStore(retiring->ShutdownRequest, 1);
    } else {
      ServiceLogf(s, 0, t.stopped, m.Retiring);
      m.Watch[m.Retiring].Pid = 0;
      m.Retiring = 0;
    }
  }
}
