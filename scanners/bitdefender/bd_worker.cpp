#include "scanners/bitdefender/bd_worker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/scan_slot_events.h"
#include "common/scan_slot_protocol.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/time/systime.h"

#define BD_LOG(w, type, ...)                                          \
  do {                                                                \
    if ((w)->verbose) ChannelLogf(&(w)->channelLog, type, __VA_ARGS__); \
  } while (0)

static const SlotEventTexts BD_SLOT_TEXTS = {
    "[%d] CommandEvent already exists in the system.",
    "[%d] ResultEvent already exists in the system.",
    "[%d] Failed to reset SCAN signal to OFF. 0x%x",
    "[%d] opening CommandEvent %s",
    "[%d] opening ResultEvent %s",
};

// The engine's callback has no room for the worker: it reaches the one of the process here.
static BdWorker* g_worker = nullptr;

static void SetReason(BdWorker* w, const char* text) {
  std::lock_guard<std::mutex> hold(w->textLock);
  CopyText(w->reason, text);
}

static void SetStatus(BdWorker* w, const char* text) {
  if (!w->block) return;
  std::lock_guard<std::mutex> hold(w->textLock);
  CopyText(w->block->StatusText, text);
}

static char* SlotResult(BdWorker* w, int slot) {
  return ScanSlotOf(w->channel.view, ENGINE_BD, w->instance, slot).Result;
}

// Called by the engine on the slot thread during a scan; the last call decides the text.
static int ScanCallback(void*, BdScanRecord* record) {
  BdWorker* w = g_worker;
  int slot = record->Context;
  if (!w || slot < 0 || slot >= SCAN_SLOTS) return 0;
  char text[SCAN_RESULT_WIDTH];
  const char* name = record->FoundName ? record->FoundName : "";
  if (record->Flags & BDCORE_FLAG_INFECTED)
    FormatScanFinding(text, "Infected:%.250s", name);
  else if (record->Flags & BDCORE_FLAG_SUSPICIOUS)
    FormatScanFinding(text, "Suspected:%.250s", name);
  else
    CopyText(text, "255 File Scanned. OK.");
  CopyText(SlotResult(w, slot), SCAN_RESULT_WIDTH, text);
  return 0;
}

// Loads the library and initialises it; engineLoaded tells whether both worked.
static void LoadEngine(BdWorker* w) {
  char path[1024];
  snprintf(path, sizeof path, "%s%s", w->engineFolder, EngineLibraryName(ENGINE_BD));
  char detail[512];
  if (!BdLibraryLoad(&w->library, path, detail, sizeof detail)) {
    SetReason(w, "Bitdefender antivirus failed to load.");
    BD_LOG(w, CSVLOG_ERROR, "%s", path);
    BD_LOG(w, CSVLOG_ERROR, "%s %s", w->reason, detail);
    return;
  }
  int result = -1;
  try {
    result = w->library.Init();
  } catch (...) {
  }
  if (result != 0) {
    SetReason(w, "Couldn't init Bitdefender antivirus.");
    BD_LOG(w, CSVLOG_ERROR, "%s", w->reason);
    return;
  }
  w->engineLoaded = true;
}

// Step 2 of a slot thread: a core with its plug-ins, and the status it makes. Null when the
// thread goes without a core.
static void* MakeCore(BdWorker* w, const char* pluginPath, bool* pluginsLoaded) {
  *pluginsLoaded = false;
  void* core = w->library.NewInstance();
  if (!core) {
    SetReason(w, "Couldn't create Bitdefender scanning core.");
    return nullptr;
  }
  if (w->library.Set(core, BDCORE_SET_PLUGIN_FOLDER, pluginPath) != 0) {
    SetReason(w, "Couldn't set path for plugins.");
    return core;
  }
  if (w->library.Set(core, BDCORE_LOAD_PLUGINS) != 0) {
    SetReason(w, "Couldn't load BitDefender plugins.");
    w->pluginState = BD_PLUGINS_FAILED;
    SetStatus(w, "Stoped. Failed to initialize.");
    return core;
  }
  w->pluginState = BD_PLUGINS_READY;
  SetStatus(w, "Up and running.");
  uint32_t signatures = 0;
  char* version = nullptr;
  w->library.Get(core, BDCORE_GET_SIGNATURES, &signatures);
  w->library.Get(core, BDCORE_GET_VERSION, &version);
  w->library.Get(core, BDCORE_GET_SIGNATURES, &signatures);
  WorkerPublishSignatureCount(w->block, signatures);
  SYSTEMTIME date = {};
  FileTimeToSystemTime(&w->signatureDate, &date);
  char status[512];
  snprintf(status, sizeof status,
           w->instance == 2 ? "Active. %s Signatures:%d (%.4d-%.2d-%.2d %.2d:%.2d)"
                            : "Active. %s. Signatures: %d (%.4d-%.2d-%.2d %.2d:%.2d)",
           version ? version : "", static_cast<int>(signatures), date.wYear, date.wMonth,
           date.wDay, date.wHour, date.wMinute);
  SetStatus(w, status);
  BD_LOG(w, 0, "%s", status);
  free(version);
  *pluginsLoaded = true;
  return core;
}

// Step 3: the scan options; false (with the reason) at the first that fails.
static bool SetScanOptions(BdWorker* w, void* core, int slot) {
  struct Option {
    int number;
    intptr_t value;
    const char* failure;
  };
  const Option options[] = {
      {BDCORE_SET_ARCHIVES, 1, "Couldn't set archive scanning."},
      {BDCORE_SET_REFUSE_ENCRYPTED, w->refuseEncrypted ? 1 : 0, "Couldn't set encrypted archive refusal."},
      {BDCORE_SET_MACROS, 1, "Couldn't set macro reporting."},
      {BDCORE_SET_WARNINGS, 0, "Couldn't set off warnings."},
      {BDCORE_SET_CONTEXT, slot, "Couldn't set context pointer."},
  };
  for (const Option& o : options) {
    if (w->library.Set(core, o.number, static_cast<int>(o.value)) != 0) {
      SetReason(w, o.failure);
      return false;
    }
  }
  if (w->library.Set(core, BDCORE_SET_CALLBACK, &ScanCallback) != 0) {
    SetReason(w, "Couldn't set Scan Callback.");
    return false;
  }
  return true;
}

// Option 55 on the slot's core, guarded; a failure writes its answer into result.
static void ScanWithCore(BdWorker* w, void* scanner, const char* path, char* result) {
  try {
    int code = w->library.Set(scanner, BDCORE_SCAN_FILE, 1, path);
    if (code != 0) FormatScanFinding(result, "Scan error %u.", static_cast<unsigned>(code));
  } catch (...) {
    FormatScanFinding(result, "Scan error exception.");
  }
}

// A large file's scan that starts while another slot of the worker is scanning runs on a
// thread started for it, and the slot thread waits: the kernel puts a new thread on the
// idlest CPU, but a woken slot thread where a short search for an idle CPU put it, often
// beside a busy one (with 7 downloads at once on a busy machine, 8 to 16 ms of waiting to run
// in scans of 40 to 90 ms). Alone, the slot thread scans itself and stays on the CPU it ran on
// before; a small file is scanned sooner than a thread starts. Without a new thread, too.
static void Scan(BdWorker* w, void* scanner, const char* path, char* result) {
  std::thread scan;
  ULONGLONG size = 0;
  if (w->scanning.fetch_add(1) > 0 && FsGetFileSize(path, &size) && size >= BD_OWN_THREAD_BYTES) {
    try {
      scan = std::thread(ScanWithCore, w, scanner, path, result);
    } catch (...) {
    }
  }
  if (scan.joinable())
    scan.join();
  else
    ScanWithCore(w, scanner, path, result);
  w->scanning.fetch_sub(1);
}

// Step 5 for one command taken from the slot. False when the command event could not be
// reset: the thread stops after this command.
static bool ServeCommand(BdWorker* w, int slot, void* scanner, int* scans) {
  ScanSlot texts = ScanSlotOf(w->channel.view, ENGINE_BD, w->instance, slot);
  char command[SCAN_COMMAND_WIDTH];
  CopyText(command, texts.Command);
  BD_LOG(w, 0, "SLOT[%d] Scan number:%d Command:%s", slot, *scans, command);
  CopyText(texts.Result, SCAN_RESULT_WIDTH, SCAN_RESULT_SCANNING);
  bool reset = ResetEvent(w->commandEvents[slot]);
  if (scanner) {
    ++*scans;
    Scan(w, scanner, ScanCommandPath(command), texts.Result);
  } else {
    std::lock_guard<std::mutex> hold(w->textLock);
    FormatScanFinding(texts.Result, "Not Scanned. %.255s", w->reason);
  }
  BD_LOG(w, 0, "SLOT[%d] Scan result: %s", slot, texts.Result);
  SetEvent(w->resultEvents[slot]);
  return reset;
}

static void SlotThread(BdWorker* w, int slot) {
  // 1.
  w->running[slot] = 1;
  char pluginPath[sizeof w->engineFolder];
  CopyText(pluginPath, w->engineFolder);
  // 2. and 3.
  bool pluginsLoaded = false;
  void* core = nullptr;
  bool scanner = false;
  try {
    core = MakeCore(w, pluginPath, &pluginsLoaded);
    scanner = core && pluginsLoaded && SetScanOptions(w, core, slot);
  } catch (...) {
    SetReason(w, "Couldn't create Bitdefender scanning core.");
  }
  // 4.
  if (scanner) {
    BD_LOG(w, CSVLOG_ERROR, " - thread initiated with scanner.");
  } else {
    std::lock_guard<std::mutex> hold(w->textLock);
    BD_LOG(w, CSVLOG_ERROR, " - thread initiated without scanner.%s", w->reason);
  }
  // 5.
  int scans = 0;
  for (;;) {
    DWORD r = WaitForSingleObject(w->commandEvents[slot], BD_SHUTDOWN_LOOK_MS);
    if (r == WAIT_TIMEOUT) {
      if (WorkerShutdownRequested(w->block, &w->serviceWatch)) {
        BD_LOG(w, 0, "Shuting down accepted  Channel:%d", slot);
        break;
      }
      continue;
    }
    if (r != WAIT_OBJECT_0) break;
    if (!ServeCommand(w, slot, scanner ? core : nullptr, &scans)) break;
  }
  // 6. A core whose plug-ins failed is released as well.
  if (core) {
    try {
      w->library.DeleteInstance(core);
    } catch (...) {
    }
  }
  BD_LOG(w, 0, "->working thread shuted down");
  {
    std::lock_guard<std::mutex> hold(w->endLock);
    w->running[slot] = 0;
  }
  w->threadEnded.notify_all();
}

// Step 5 of the start-up: waits for the thread's plug-in state; 1 goes back to 0 for the next.
static void WaitForPlugins(BdWorker* w) {
  int32_t state = BD_PLUGINS_NOT_REPORTED;
  for (int i = 0; i < BD_PLUGIN_POLLS; ++i) {
    state = w->pluginState;
    if (state != BD_PLUGINS_NOT_REPORTED) break;
    Sleep(BD_PLUGIN_POLL_MS);
  }
  int32_t ready = BD_PLUGINS_READY;
  if (w->pluginState.compare_exchange_strong(ready, BD_PLUGINS_NOT_REPORTED)) return;
  BD_LOG(w, CSVLOG_ERROR, "Failed to load BitDefender plugins: %d.", static_cast<int>(state));
}

int BdWorkerStart(BdWorker* w, const char* argument, const char* productFolder) {
  g_worker = w;
  // 1.
  w->instance = WorkerInstanceNumber(argument);
  FormatInstanceName(w->instanceName, w->instance);
  CopyText(w->productFolder, productFolder);
  CsvLogFolder(w->logFolder, w->productFolder);
  w->verbose = CsvLogDebugSwitch();
  w->refuseEncrypted = WorkerRefusesEncryptedArchives();
  CopyText(w->reason, "Not Enabled");
  w->channelLog = CsvChannelLog(&w->log, w->verbose);
  if (w->verbose) CsvLogOpen(&w->log, CSVLOG_BITDEFENDER, w->logFolder, w->instanceName, "Started");
  int rc = OpenWorkerChannel(&w->channel, &w->channelLog);
  if (rc != 0) return rc;
  WorkerWatchServiceStart(&w->serviceWatch, w->channel.view);
  ControlChannel* view = w->channel.view;
  w->block = EngineBlock(view, ENGINE_BD, w->instance);
  FormatEngineFolder(w->engineFolder, w->productFolder, ENGINE_BD, w->instance);
  if (w->block) CopyText(w->block->EngineFolder, w->engineFolder);

  // 2. and 3.
  LoadEngine(w);
  if (!w->engineLoaded) return WorkerStartFailure(w->block, w->reason);

  // 4.
  w->signatureDate = WorkerPublishInactive(w->block, ENGINE_BD, w->engineFolder, &w->channelLog);

  // 5. Slot by slot: its events, its thread, and its plug-in state before the next.
  for (int slot = 0; slot < SCAN_SLOTS; ++slot) {
    if (!SetUpScanSlot(view, ENGINE_BD, w->instance, slot, &w->channel.eventSa, &w->channelLog,
                       BD_SLOT_TEXTS, &w->commandEvents[slot], &w->resultEvents[slot]))
      return WORKER_EXIT_NO_EVENT;
    w->running[slot] = 0;
    try {
      w->threads[slot] = std::thread(SlotThread, w, slot);
    } catch (...) {
      return BD_EXIT_NO_THREAD;
    }
    BD_LOG(w, 0, "Started thread:%d", slot);
    WaitForPlugins(w);
  }

  // 6.
  if (w->block) ChannelStore(w->block->Alive, 1);
  return 0;
}

// The lowest slot whose thread still runs, or -1.
static int RunningSlot(BdWorker* w) {
  for (int slot = 0; slot < SCAN_SLOTS; ++slot)
    if (w->running[slot]) return slot;
  return -1;
}

void BdMainLoop(BdWorker* w) {
  // Held but while waiting: a slot thread clears its running flag under it, so the end of
  // the last one wakes the loop at once instead of after a whole pass.
  std::unique_lock<std::mutex> hold(w->endLock);
  for (;;) {
    WorkerHeartbeat(w->block);
    WorkerWatchService(&w->serviceWatch, w->channel.view, &w->channelLog);
    if (WorkerShutdownRequested(w->block, &w->serviceWatch)) {
      int slot = RunningSlot(w);
      if (slot < 0) break;
      BD_LOG(w, 0, "Trying to shut down but waiting for thread #%d to finish.", slot);
    }
    w->threadEnded.wait_for(hold, std::chrono::milliseconds(BD_LOOP_MS));
  }
}

int BdWorkerShutdown(BdWorker* w) {
  for (std::thread& t : w->threads)
    if (t.joinable()) t.join();
  BD_LOG(w, 0, "AvEngine process EXIT.");
  if (w->block) ChannelStore(w->block->Alive, 0);
  try {
    w->library.Uninit();
  } catch (...) {
  }
  BdLibraryUnload(&w->library);
  CsvLogClose(&w->log);
  return WORKER_EXIT_SHUTDOWN;
}
