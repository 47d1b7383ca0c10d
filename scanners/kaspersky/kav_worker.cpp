/*
 * Runs one engine instance from start-up to exit: it opens the shared channel, starts the engine
 * library and moves files and answers between the scan slots and the engine on two threads.
 * KavCommandLoop hands a posted path to the engine under a request number derived from the slot;
 * KavAnswerCollector gets the answer under that number, writes its text to the slot and signals
 * the result event. Both threads end on the shared shutdown request or on endFlag. KavWorkerStart
 * must return 0 before the loop runs, and KavWorkerShutdown follows the loop, since it waits for
 * the collector.
 */
#include "scanners/kaspersky/kav_worker.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/version_file.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/time/systime.h"
#include "scanners/kaspersky/scan_answer_text.h"
#include "common/scan_slot_events.h"
#include "common/scan_slot_protocol.h"
#include "common/worker_status.h"

static const char SETTINGS_KEY[] = "Software\\Orlenz\\Vendrel";
static const SlotEventTexts KAV_SLOT_TEXTS = {
    "[%d] CommandEvent already exists in the system:%s",
    "[%d] ResultEvent already exists in the system:%s",
    "Failed to reset SCAN signal to OFF. slot:%d  0x%x",
};

// A CsvLog line, formatted only while logging is on.
__attribute__((format(printf, 3, 4))) static void Log(KavWorker* w, int type, const char* fmt,
                                                      ...) {
  // The check comes before any formatting, so a quiet worker pays only for the call and its
  // arguments. A line over 2047 characters is cut by vsnprintf.
  if (!w->verbose) return;
  char line[2048];
  va_list args;
  va_start(args, fmt);
  vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  CsvLogWrite(&w->log, type, line);
}

static void SetResult(KavWorker* w, int slot, const char* text) {
  CopyText(ScanSlotOf(w->channel.view, ENGINE_KAV, w->instance, slot).Result, SCAN_RESULT_WIDTH,
           text);
}

// Loads the library and starts the engine; engineReady tells whether every step worked.
static void StartEngine(KavWorker* w) {
  // Nothing is put between folder and file name, so engineFolder must already end with its
  // separator. The buffer is wider than KAV_LIBRARY_PATH_LIMIT, which leaves it to KavLibraryLoad
  // to refuse a path that is too long.
  char path[1024];
  snprintf(path, sizeof path, "%s%s", w->engineFolder, EngineLibraryName(ENGINE_KAV));
  char detail[512];
  if (!KavLibraryLoad(&w->library, path, detail, sizeof detail)) {
    // Read at once, before the copying and logging below can change the last error.
    DWORD error = GetLastError();
    CopyText(w->reason, "Kaspersky antivirus failed to load.");
    Log(w, CSVLOG_ERROR, "%s", path);
    Log(w, CSVLOG_ERROR, "%s (%u) %s", w->reason, static_cast<unsigned>(error), detail);
  }
  // Without a library the stand-ins answer E_NOTIMPL, so the engine stays not ready.
  LONG hr = KavCall(w->library.Init, nullptr, w->engineFolder, w->parallelScanners,
                    w->refuseEncrypted ? KAV_INIT_REFUSE_ENCRYPTED : DWORD{0});
  if (hr < 0) {
    Log(w, CSVLOG_ERROR, " Initialization of Kaspersky antivirus failed.");
    Log(w, CSVLOG_ERROR, "%s (0x%x)", w->reason, static_cast<unsigned>(hr));
    return;
  }
  Log(w, 0, "Initialized.");
  // From here on a failing query can only take readiness back. None of them returns early, so the
  // log still gets a line for each value, with 0 or the preset text where the engine gave nothing.
  w->engineReady = true;

  DWORD version = 0;
  if (KavCall(w->library.Version, &version) < 0) w->engineReady = false;
  snprintf(w->versionText, sizeof w->versionText, "Version:%d.%d.%d.%d ",
           static_cast<int>(version >> 24), static_cast<int>((version >> 16) & 0xFF),
           static_cast<int>((version >> 8) & 0xFF), static_cast<int>(version & 0xFF));
  Log(w, 0, "%s", w->versionText);

  DWORD signatures = 0;
  if (KavCall(w->library.Signatures, &signatures) < 0) w->engineReady = false;
  size_t used = strlen(w->versionText);
  snprintf(w->versionText + used, sizeof w->versionText - used, " signatures: %d",
           static_cast<int>(signatures));
  Log(w, 0, "%s", w->versionText);

  char folder[260] = "<empty string>";
  LONG length = -1;
  if (KavCall(w->library.TempFolder, DWORD{260}, folder, &length) < 0) w->engineReady = false;
  // The library fills the buffer, so the end is forced here before the text is logged with %s. The
  // 260 passed to the call has to match the size of folder.
  folder[sizeof folder - 1] = '\0';
  Log(w, 0, "Temporary folder:%s", folder);
  length = -1;
  if (KavCall(w->library.DatabaseFolder, DWORD{260}, folder, &length) < 0) w->engineReady = false;
  folder[sizeof folder - 1] = '\0';
  Log(w, 0, "Database folder:%s", folder);

  DWORD count = 0;
  if (KavCall(w->library.ScannerCount, &count) < 0) w->engineReady = false;
  Log(w, 0, "Scanners count: %d.", static_cast<int>(count));
  count = 0;
  if (KavCall(w->library.QueueLength, &count) < 0) w->engineReady = false;
  Log(w, 0, "Queue length: %d.", static_cast<int>(count));
  if (KavCall(w->library.ReloadOnUpdate, DWORD{0}) < 0) w->engineReady = false;
  Log(w, 0, "Reload on update is set to FALSE.");
}

int KavWorkerStart(KavWorker* w, const char* argument, const char* productFolder) {
  // The record starts out with null pointers; after this each entry can be called, whether or not
  // a library gets loaded.
  KavLibraryStandIns(&w->library);
  w->instance = WorkerInstanceNumber(argument);
  FormatInstanceName(w->instanceName, w->instance);
  CopyText(w->productFolder, productFolder);
  CsvLogFolder(w->logFolder, w->productFolder);
  w->verbose = CsvLogDebugSwitch();
  DWORD scanners = 0;
  // A value outside 1 to 23 is not clamped but replaced by the default: 23 is kept, while 0 and 24
  // both give 4.
  w->parallelScanners = RegReadDword(SETTINGS_KEY, "KaParallelScanners", &scanners) &&
                                scanners >= 1 && scanners <= KAV_MAX_PARALLEL_SCANNERS
                            ? scanners
                            : KAV_DEFAULT_SCANNERS;
  w->refuseEncrypted = WorkerRefusesEncryptedArchives();
  // The reason reported when the library loads but the engine does not become ready; a failed load
  // replaces it in StartEngine.
  CopyText(w->reason, "Not Enabled");
  w->channelLog = CsvChannelLog(&w->log, w->verbose);
  // Needs logFolder and instanceName, both filled above.
  if (w->verbose) CsvLogOpen(&w->log, CSVLOG_KASPERSKY, w->logFolder, w->instanceName, "Started");

  int rc = OpenWorkerChannel(&w->channel, &w->channelLog);
  // The service watch reads the channel's view, so it starts only once the channel is open.
  if (rc == 0) WorkerWatchServiceStart(&w->serviceWatch, w->channel.view);
  if (rc != 0) return rc;
  ControlChannel* view = w->channel.view;
  w->block = EngineBlock(view, ENGINE_KAV, w->instance);
  FormatEngineFolder(w->engineFolder, w->productFolder, ENGINE_KAV, w->instance);
  if (w->block) CopyText(w->block->EngineFolder, w->engineFolder);

  StartEngine(w);
  w->options = {{0x00D70400, 0xFFFFFFFF, 0x66666666}};
  if (!w->engineReady) return WorkerStartFailure(w->block, w->reason);

  FILETIME signatureDate =
      WorkerPublishInactive(w->block, ENGINE_KAV, w->engineFolder, &w->channelLog);
  // Asked again because StartEngine keeps the number only as text. The call's result is not looked
  // at: on a failure that leaves the variable alone, 0 is published.
  DWORD signatures = 0;
  KavCall(w->library.Signatures, &signatures);
  WorkerPublishSignatureCount(w->block, signatures);
  SYSTEMTIME date = {};
  FileTimeToSystemTime(&signatureDate, &date);

  if (!SetUpScanSlotEvents(view, ENGINE_KAV, w->instance, &w->channel.eventSa, &w->channelLog,
                           KAV_SLOT_TEXTS, w->commandEvents, w->resultEvents))
    return WORKER_EXIT_NO_EVENT;

  // Set before the thread runs, so a shutdown never misses a collector still starting.
  w->collectorRunning = 1;
  try {
    w->collector = std::thread(KavAnswerCollector, w);
  } catch (...) {
    // No thread exists that could clear the flag, so it is taken back here.
    w->collectorRunning = 0;
    return WorkerStartFailure(w->block, w->reason);
  }

  char status[sizeof w->versionText + 64];
  snprintf(status, sizeof status, "Active. %s. (%.4d-%.2d-%.2d %.2d:%.2d)", w->versionText,
           date.wYear, date.wMonth, date.wDay, date.wHour, date.wMinute);
  // Alive is stored last, when the slot events, the collector and StatusText are all in place.
  // Instance 0 has no block and publishes nothing.
  if (w->block) {
    CopyText(w->block->StatusText, status);
    ChannelStore(w->block->Alive, 1);
  }
  Log(w, 0, "%s", status);
  return 0;
}

// Takes the command posted to slot n and hands its file to the engine.
static void TakeCommand(KavWorker* w, int n) {
  ScanSlot slot = ScanSlotOf(w->channel.view, ENGINE_KAV, w->instance, n);
  // A local copy, since the slot lies in the shared view; path below points into this copy.
  char command[SCAN_COMMAND_WIDTH];
  CopyText(command, slot.Command);
  ++w->commandCounter;
  Log(w, 0, "SLOT[%d](%d) %s", n, static_cast<int>(w->commandCounter), command);
  CopyText(slot.Result, SCAN_RESULT_WIDTH, SCAN_RESULT_SCANNING);
  // Both the scanning text and the reset come before Scan. The answer may arrive on the
  // collector's thread as soon as the file is handed over, and a later write or reset here could
  // then overwrite the result or wipe out the next post.
  ResetEvent(w->commandEvents[n]);
  const char* path = ScanCommandPath(command);
  LONG hr = KavCall(w->library.Scan, path, static_cast<const KavScanOptions*>(&w->options),
                    KAV_REQUEST_BASE + n, DWORD{0}, &w->commandCounter);
  if (hr >= 0) return;  // the collector writes the answer

  // A refused file gets no answer through the collector, so the slot is answered here, text first
  // and event second. A full queue gives "7 Overload. Try again later."
  char text[SCAN_RESULT_WIDTH];
  if (hr == KAV_E_QUEUE_FULL)
    FormatScanFinding(text, "Overload. Try again later.");
  else
    FormatScanFinding(text, "Scan error:%u.", static_cast<unsigned>(hr));
  CopyText(slot.Result, SCAN_RESULT_WIDTH, text);
  if (w->resultEvents[n]) {
    Log(w, CSVLOG_ERROR, "Premature scanning result: %s", text);
    SetEvent(w->resultEvents[n]);
  }
}

void KavCommandLoop(KavWorker* w) {
  while (!w->endFlag) {
    DWORD r = WaitForMultipleObjects(SCAN_SLOTS, w->commandEvents, FALSE, KAV_COMMAND_WAIT_MS);
    WorkerHeartbeat(w->block);
    WorkerWatchService(&w->serviceWatch, w->channel.view, &w->channelLog);
    // Checked before the wait result is used: a command signalled in the same round as a shutdown
    // request is not taken any more.
    if (WorkerShutdownRequested(w->block, &w->serviceWatch)) w->endFlag = 1;
    if (w->endFlag) break;
    // The wait result carries the slot number: WAIT_OBJECT_0 + 3 means slot 3, and
    // WAIT_ABANDONED_0 + 3 is the same slot in the abandoned range. A timeout only serves the
    // heartbeat and the checks above; any other value ends the loop.
    if (r < WAIT_OBJECT_0 + SCAN_SLOTS) {
      TakeCommand(w, static_cast<int>(r - WAIT_OBJECT_0));
    } else if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + SCAN_SLOTS) {
      Log(w, 0, " Abandoned Event waiting slot%d", static_cast<int>(r - WAIT_ABANDONED_0));
    } else if (r != WAIT_TIMEOUT) {
      Log(w, CSVLOG_ERROR, " Unknown Event waiting result:%d", static_cast<int>(r));
      w->endFlag = 1;
    }
  }
}

void KavAnswerCollector(KavWorker* w) {
  for (;;) {
    // Fresh values each round: if the call fills in nothing, id stays 0, falls outside the slot
    // range and cannot be taken for the previous answer.
    DWORD id = 0;
    DWORD detail = 0;
    KavScanAnswer answer = {};
    LONG hr = KavCall(w->library.Answer, KAV_ANSWER_WAIT_MS, &id, &detail, &answer);
    answer.ObjectName[KAV_OBJECT_NAME_LEN - 1] = '\0';
    // Only 100 to 106 name a slot of this worker.
    if (id < KAV_REQUEST_BASE || id >= KAV_REQUEST_BASE + SCAN_SLOTS) {
      // Running out of waiting time without an answer is the normal idle case and is not logged.
      if (hr != KAV_E_NO_ANSWER)
        Log(w, CSVLOG_ERROR, "No ID(%d)(%d) Scan result 0x%x .", static_cast<int>(id),
            static_cast<int>(detail), static_cast<unsigned>(hr));
    } else {
      // Undoes the numbering of TakeCommand: request 103 belongs to slot 3.
      int slot = static_cast<int>(id - KAV_REQUEST_BASE);
      if (hr == KAV_E_NO_ANSWER) {
        Log(w, CSVLOG_ERROR, "SLOT[%d](%d) Scan result EVENT not signalled(0x%x): %s", slot,
            static_cast<int>(detail), static_cast<unsigned>(hr),
            ScanSlotOf(w->channel.view, ENGINE_KAV, w->instance, slot).Result);
      } else {
        char text[SCAN_RESULT_WIDTH];
        if (hr < 0)
          FormatScanFinding(text, "Unknown scanning result (0x%x).", static_cast<unsigned>(hr));
        else
          ScanAnswerText(text, answer.ObjectStatus, answer.ObjectName);
        // The text must be in the slot before the event is set, because whoever wakes on the event
        // reads it straight away.
        SetResult(w, slot, text);
        if (w->resultEvents[slot]) {
          Log(w, 0, "SLOT[%d](%d) Scan result(0x%x): %s", slot, static_cast<int>(detail),
              static_cast<unsigned>(hr), text);
          SetEvent(w->resultEvents[slot]);
        }
      }
    }
    // The end flag too: a command loop that ended on a failed wait gets no shutdown request.
    if (WorkerShutdownRequested(w->block, &w->serviceWatch) || w->endFlag) break;
  }
  // The thread's last act, which KavWorkerShutdown polls for; nothing after it may touch the
  // worker or the library.
  w->collectorRunning = 0;
}

int KavWorkerShutdown(KavWorker* w) {
  Log(w, 0, "AvEngine process shutdown started....");
  if (w->block) ChannelStore(w->block->Alive, 0);
  // Waits at most about 6 seconds (60 times 100 ms) and stops as soon as the collector clears its
  // flag. A join without this limit could hang on a call stuck inside the library.
  for (int i = 0; i < 60 && w->collectorRunning; ++i) Sleep(100);
  bool collectorEnded = !w->collectorRunning;
  if (!collectorEnded) Log(w, CSVLOG_ERROR, "Wait for all scans thread did not exit.");
  KavCall(w->library.Shutdown);
  if (collectorEnded) {
    // Returns almost at once, as the flag is already cleared. The join has to precede the unload,
    // which takes away the entry points the collector calls through.
    if (w->collector.joinable()) w->collector.join();
    KavLibraryUnload(&w->library);
  } else if (w->collector.joinable()) {
    // Still inside the library: it stays loaded until the process ends.
    w->collector.detach();
  }
  Log(w, 0, "AvEngine process EXITs.");
  CsvLogClose(&w->log);
  return KAV_EXIT_SHUTDOWN;
}
