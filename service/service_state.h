// The process-wide state of the worker service: folders, settings, the channel, the log
// and the engine manager's variables. One record, created at start and passed to the
// procedures that need it.
#pragma once

#include <atomic>

#include "common/channel_log.h"
#include "common/channel_sequences.h"
#include "common/control_channel.h"
#include "common/csv_log.h"
#include "common/signature_source.h"

constexpr size_t SERVICE_PATH_WIDTH = 260;
constexpr DWORD DEFAULT_RATING_TIME_LIMIT = 17000;

extern const char SERVICE_SETTINGS_KEY[];  // "Software\\Orlenz\\Vendrel"

// A worker the service started and expects to keep running, watched so that one that dies
// (killed, crashed) is started again.
struct WorkerWatch {
  DWORD Pid;        // the process started, 0 when none is expected to run
  int RestartWait;  // passes left before a worker that died while starting is started again
  int Backoff;      // the wait after its next such death; doubles, 0 after a worker came alive
};

// Per engine, in memory only (all 0 when the service starts).
struct EngineManagerState {
  int HoldCount;    // passes left before a retirement may start after a switch
  int Retiring;     // instance being retired, 0 none
  int RetireDelay;  // passes left before the first stop request
  int KillTimer;    // passes spent asking the retiring instance to stop
  int WasAlive1;    // BitDefender only: last seen alive state, for the state-change lines
  int WasAlive2;
  WorkerWatch Watch[3];  // by instance; 0 unused
  DWORD CanaryPassed[3];  // by instance: the worker process that found every test file, 0 none
};

// The outcome of an engine's last update check, written by its check thread (outcome last) and
// read by the service loop.
constexpr int UPDATE_NONE = 0;
constexpr int UPDATE_DOWNLOADED = 1;
constexpr int UPDATE_UP_TO_DATE = 2;
constexpr int UPDATE_FAILED = 3;
constexpr size_t UPDATE_REASON_WIDTH = 1024;

struct UpdateCheck {
  std::atomic<int> Outcome{UPDATE_NONE};
  char Reason[UPDATE_REASON_WIDTH] = {};  // of the last failed check
  bool FromFolder = false;  // the check copied a signature folder's set instead of downloading
  // "update server HOST" or "folder PATH": what the check takes its set from, written beside
  // the set it deploys.
  char Source[SIGNATURE_SOURCE_WIDTH] = {};
};

struct ServiceState {
  char productFolder[SERVICE_PATH_WIDTH] = {};  // the executable's folder, no trailing "/"
  char logFolder[CSVLOG_PATH_WIDTH] = {};
  bool logging = false;
  DWORD ratingTimeLimit = DEFAULT_RATING_TIME_LIMIT;
  ServiceChannel channel = {};
  ControlChannel* view = nullptr;  // channel.view
  CsvLog log;
  ChannelLog channelLog = {};
  EngineManagerState engines[2] = {};  // by ChannelEngine
  UpdateCheck updates[2];              // by ChannelEngine
  HANDLE eventSource = nullptr;        // the service's event source (syslog); null in tests
};

// One CsvLog line when logging is on (type CSVLOG_ERROR or 0 for information).
void ServiceLog(ServiceState* s, int type, const char* text);
__attribute__((format(printf, 3, 4))) void ServiceLogf(ServiceState* s, int type,
                                                       const char* fmt, ...);

// "SiteJudgeTimeOut": a REG_DWORD above 50, else 17000.
DWORD ReadRatingTimeLimit();
