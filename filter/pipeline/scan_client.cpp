// ScanFile: one download, one scan slot of each engine's active instance, one verdict.
#include "filter/pipeline/scan_client.h"

#include <cstdio>
#include <cstring>

#include "filter/pipeline/pipeline_log.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/kobj/kobj.h"

namespace {

// Slices of a wait while the time seam drives the tick clock.
constexpr DWORD kSeamSlice = 2;

// State codes of the slot check, per engine.
constexpr int kCheckFailed = 10;
constexpr int kCheckReady = 110;
constexpr int kCheckBusy = 210;
constexpr int kCheckAbandoned = 310;
constexpr int kCheckEventMissing = 1110;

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

struct Engine {
  bool inUse;
  int instance;      // the call's snapshot, 0..2
  HANDLE command;
  HANDLE result;
  bool revert;
  int state;         // slot check state code
  int outcome;
};

// Opens the slot's two events of one engine instance on first use.
void OpenSlotEvents(FilterChannel* ch, ChannelEngine engine, int instance, int slot, int number,
                    bool* openedNow) {
  const char* label = engine == ENGINE_BD ? "Bitdefender " : "Kaspersky ";
  char name[OBJECT_NAME_WIDTH];
  HANDLE& command = ch->commandEvents[engine][instance][slot];
  HANDLE& result = ch->resultEvents[engine][instance][slot];
  SECURITY_ATTRIBUTES* sa = ch->scanEventSa.lpSecurityDescriptor ? &ch->scanEventSa : nullptr;
  if (command == nullptr) {
    ScanCommandEventName(name, engine, instance, slot);
    command = CreateEvent(sa, TRUE, FALSE, name);
    PLOG("%d SCAN Slot[%d] %sCommand EVENT Opened :%s handle:%u lasterror:%d\r\n", number, slot,
         label, name, HandleNumber(command), static_cast<int>(GetLastError()));
    if (command != nullptr) ResetEvent(command);
    *openedNow = true;
  }
  if (result == nullptr) {
    ScanResultEventName(name, engine, instance, slot);
    result = CreateEvent(sa, TRUE, TRUE, name);
    PLOG("%d SCAN Slot[%d] %sCommand Result EVENT Opened :%s handle:%u lasterror:%d\r\n", number,
         slot, label, name, HandleNumber(result), static_cast<int>(GetLastError()));
    if (result != nullptr) SetEvent(result);
    *openedNow = true;
  }
}

}  // namespace

int ScanFile(RequestObject* obj, HTTP_FILTER_CONTEXT* pfc, char* verdict, BOOL keepAlive,
             int* bdOutcome, int* kavOutcome, FILETIME* bdDate, FILETIME* kavDate) {
  const int number = RequestNumber(obj);
  FilterChannel* fc = &g_plugin.channel;
  ControlChannel* ch = fc->view;
  Engine bd{g_plugin.settings.avScanOn != 0, 0, nullptr, nullptr, false, 0, kScanNotInvolved};
  Engine kav{g_plugin.settings.avkScanOn != 0, 0, nullptr, nullptr, false, 0, kScanNotInvolved};
  char message[kVerdictSize] = "";
  int slot = 0;
  int ownership = 0;  // how step 2 got the slot: 1 owned, 2 through an abandoned mutex
  bool owned = false;
  bool posted = false;

  // Sets the outcome of every engine in use.
  auto notScanned = [&](Engine& e) {
    if (e.inUse) e.outcome = kScanNotScanned;
  };
  auto release = [&]() {
    if (owned) ReleaseMutex(fc->scanMutexes[slot]);
    owned = false;
  };

  if (!bd.inUse && !kav.inUse) {
    // Nothing may pass unscanned for want of an engine: the caller refuses the download.
    CopyText(message, " no antivirus engine is enabled.");
    goto failed;
  }
  if (ch == nullptr) {
    // Without a channel the call fails as if neither engine were running.
    CopyText(message, bd.inUse ? " BitDefender antivirus is not running. Please try again later."
                               : " Kaspersky antivirus is not running. Please try again later.");
    notScanned(bd);
    notScanned(kav);
    goto failed;
  }

  // 1. The instances of the whole call.
  bd.instance = ChannelLoad(ch->ActiveBdInstance);
  kav.instance = ChannelLoad(ch->ActiveKavInstance);
  if (bd.instance < 0 || bd.instance > CHANNEL_INSTANCES) bd.instance = 0;
  if (kav.instance < 0 || kav.instance > CHANNEL_INSTANCES) kav.instance = 0;

  {
    // 2. A free slot.
    DWORD r = WaitTicks(SCAN_SLOTS, fc->scanMutexes, FALSE, kScanSlotWait);
    if (r < WAIT_OBJECT_0 + SCAN_SLOTS) {
      slot = static_cast<int>(r - WAIT_OBJECT_0);
      ownership = 1;
      owned = true;
      PLOG("%d Got free Slot[%d] Handle:%u\r\n", number, slot,
           HandleNumber(fc->scanMutexes[slot]));
    } else if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + SCAN_SLOTS) {
      slot = static_cast<int>(r - WAIT_ABANDONED_0);
      ownership = 2;
      owned = true;
      PLOG("%d Got free Slot[%d] with mutex Abandoned Handle:%u\r\n", number, slot,
           HandleNumber(fc->scanMutexes[slot]));
    } else if (r == WAIT_TIMEOUT) {
      PLOG("%d ERROR:NO FREE SLOT. Overloaded. \r\n", number);
      CopyText(message, " Overloaded. Please try again later. ");
      notScanned(bd);
      notScanned(kav);
      goto failed;
    }
  }

  if (owned) {
    // 3. The slot's events of the active instances (no instance: refused below).
    bool kavOpenedNow = false;
    bool bdOpenedNow = false;
    if (bd.inUse && bd.instance != 0)
      OpenSlotEvents(fc, ENGINE_BD, bd.instance, slot, number, &bdOpenedNow);
    if (kav.inUse && kav.instance != 0)
      OpenSlotEvents(fc, ENGINE_KAV, kav.instance, slot, number, &kavOpenedNow);
    bd.command = fc->commandEvents[ENGINE_BD][bd.instance][slot];
    bd.result = fc->resultEvents[ENGINE_BD][bd.instance][slot];
    kav.command = fc->commandEvents[ENGINE_KAV][kav.instance][slot];
    kav.result = fc->resultEvents[ENGINE_KAV][kav.instance][slot];

    // 4. The slot is free only when the last command on it has returned.
    for (Engine* e : {&bd, &kav}) {
      if (!e->inUse || e->instance == 0) continue;
      const bool isBd = e == &bd;
      DWORD r = e->result != nullptr ? WaitForSingleObject(e->result, 0) : WAIT_FAILED;
      if (r == WAIT_OBJECT_0 && e->command != nullptr) {
        e->state = kCheckReady;
      } else if (r == WAIT_OBJECT_0) {
        e->state = kCheckEventMissing;
        release();
        if (isBd)
          PLOG("%d Command Slot[%d] Ownership retrieved but Bitdef CommandEvent:%u "
               "ResultEvent:%u.\r\n",
               number, slot, HandleNumber(e->command), HandleNumber(e->result));
        else
          PLOG("%d Command Slot[%d] Ownership retrieved but CommandEvent:%u ResultEvent:%u.\r\n",
               number, slot, HandleNumber(e->command), HandleNumber(e->result));
      } else if (r == WAIT_TIMEOUT) {
        e->state = kCheckBusy;
        release();
        if (isBd)
          PLOG("%d Command Slot Ownership retrieved but Last Command on that slot did not "
               "return yet.Slot:%d\r\n",
               number, slot);
        else
          PLOG("%d Command Slot Ownership retrieved but Last Command on that kaspersky slot not "
               "returned yet.Slot:%d\r\n",
               number, slot);
      } else if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + MAXIMUM_WAIT_OBJECTS) {
        e->state = kCheckAbandoned;
      } else {
        e->state = kCheckFailed;
      }
      if (kavOpenedNow) e->state += 1;
    }
  }

  // 5. An engine in use without an active instance.
  if (bd.inUse && bd.instance == 0) {
    release();
    CopyText(message, ChannelLoad(ch->BdStartGrace) != 0
                          ? " BitDefender antivirus is initializing. Please try again later."
                          : " BitDefender antivirus is not running. Please try again later.");
    bd.outcome = kScanNotScanned;
    goto failed;
  }
  if (kav.inUse && kav.instance == 0) {
    release();
    CopyText(message, ChannelLoad(ch->KavStartGrace) != 0
                          ? " Kaspersky antivirus is initializing. Please try again later."
                          : " Kaspersky antivirus is not running. Please try again later.");
    kav.outcome = kScanNotScanned;
    goto failed;
  }

  // 6. No slot after all.
  if (!owned) {
    snprintf(message, sizeof message, " Overloaded. Try again later (%d %d %d %d %d %d %d). ",
             slot, 0, bd.instance, kav.instance, ownership, bd.state, kav.state);
    PLOG("%d Slot for command not found. Checked slots:%d tried:%d  BAV:%d KAV:%d mcOWNED:%d "
         "bdOWNED:%d kaOWNED:%d\r\n",
         number, slot, 0, bd.instance, kav.instance, ownership, bd.state, kav.state);
    for (Engine* e : {&bd, &kav})
      if (e->inUse && e->state != 0 && e->state != kCheckBusy && e->state != kCheckBusy + 1)
        e->outcome = kScanNotScanned;
    goto failed;
  }

  // 7. Events that could not be had.
  for (Engine* e : {&bd, &kav}) {
    if (e->inUse && (e->command == nullptr || e->result == nullptr)) {
      PLOG("%d  Scanner not initialized checked slots:%d tried:%d \r\n", number, slot, 0);
      CopyText(message, " Scanner not initialized.");
      e->outcome = kScanNotScanned;
    }
  }
  if (message[0] != '\0') {
    release();
    goto failed;
  }

  {
    // 8. Post: the worker must be able to open the file.
    if (obj->tempFile >= 0) {
      FsClose(obj->tempFile);
      obj->tempFile = -1;
    }
    ScanSlot bdSlot = ScanSlotOf(ch, ENGINE_BD, bd.instance, slot);
    ScanSlot kavSlot = ScanSlotOf(ch, ENGINE_KAV, kav.instance, slot);
    snprintf(bdSlot.Command, SCAN_COMMAND_WIDTH, "[ScanFile]%.240s", obj->tempFilePath);
    CopyText(bdSlot.Result, SCAN_RESULT_WIDTH, "0 ");
    CopyText(kavSlot.Command, SCAN_COMMAND_WIDTH, bdSlot.Command);
    CopyText(kavSlot.Result, SCAN_RESULT_WIDTH, bdSlot.Result);
    PLOG("%d SCAN Slot[%d] Scan command:%s. \r\n", number, slot, bdSlot.Command);
    posted = true;
    if (kav.inUse) {
      if (!ResetEvent(kav.result))
        snprintf(message, sizeof message, " Failed to Scan with Kaspersky Antivirus. Error:1-%d.",
                 static_cast<int>(GetLastError()));
      else if (!SetEvent(kav.command))
        snprintf(message, sizeof message, " Failed to Scan with Kaspersky Antivirus. Error:2-%d.",
                 static_cast<int>(GetLastError()));
      if (message[0] != '\0') {
        kav.revert = true;
        kav.outcome = kScanNotScanned;
      }
    }
    // After a failed Kaspersky post the BitDefender slot is left alone: nothing would wait
    // for its answer.
    if (bd.inUse && message[0] == '\0') {
      if (!ResetEvent(bd.result))
        snprintf(message, sizeof message,
                 " Failed to Scan with Bitdefender Antivirus. Error:1-%d.",
                 static_cast<int>(GetLastError()));
      else if (!SetEvent(bd.command))
        snprintf(message, sizeof message,
                 " Failed to Scan with Bitdefender Antivirus. Error:2-%d.",
                 static_cast<int>(GetLastError()));
      if (message[0] != '\0') {
        bd.revert = true;
        bd.outcome = kScanNotScanned;
      }
    }
    if (message[0] != '\0') goto failed;

    // 9. Wait for every answer together.
    HANDLE waitSet[2];
    DWORD count = 0;
    if (bd.inUse) waitSet[count++] = bd.result;
    if (kav.inUse) waitSet[count++] = kav.result;
    // An engine whose result still begins with "0": no worker took the command (it never
    // started, died, or a new worker's start-up cleared the posted command).
    auto notTaken = [&]() {
      bool failure = false;
      if (kav.inUse && kavSlot.Result[0] == '0') {
        kav.outcome = kScanNotScanned;
        kav.revert = true;
        EngineStatus* es = EngineBlock(ch, ENGINE_KAV, kav.instance);
        CopyText(message, es != nullptr && ChannelLoad(es->ShutdownRequest) != 0
                              ? " Kaspersky antivirus is shutting down. Try again later."
                              : " Kaspersky antivirus is not running.");
        failure = true;
      }
      if (bd.inUse && bdSlot.Result[0] == '0') {
        bd.outcome = kScanNotScanned;
        bd.revert = true;
        EngineStatus* es = EngineBlock(ch, ENGINE_BD, bd.instance);
        if (es != nullptr && ChannelLoad(es->ShutdownRequest) != 0)
          CopyText(message, " BitDefender antivirus is shutting down. Try again later.");
        else
          Append(message, " BitDefender antivirus is not running.");
        failure = true;
      }
      return failure;
    };
    int waits = 0;
    for (;;) {
      DWORD r = WaitTicks(count, waitSet, TRUE, kScanAnswerWait);
      if (r < WAIT_OBJECT_0 + count) break;
      if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + count) {
        snprintf(message, sizeof message, " Abandoned Scan (%d).", slot);
        PLOG("%d Scan[%d] returned:Abandoned\r\n", number, slot);
        notScanned(bd);
        notScanned(kav);
        goto failed;
      }
      if (r != WAIT_TIMEOUT) {
        snprintf(message, sizeof message, " Failed Scan (%d).", slot);
        notScanned(bd);
        notScanned(kav);
        goto failed;
      }
      PLOG("%d Scan[%d] Keeps scanning... Tick ckount:%d \r\n", number, slot,
           static_cast<int>(GetTickCount()));
      if (kav.inUse)
        PLOG("%d Scan[%d] scanning... Kaspersky status:%.255s\r\n", number, slot, kavSlot.Result);
      if (bd.inUse)
        PLOG("%d Scan[%d] scanning... Bitdefender status:%.255s\r\n", number, slot, bdSlot.Result);
      bool failure = notTaken();
      if (++waits > kScanMaxWaits) {
        CopyText(message, " Scan Timeout.");
        notScanned(bd);
        notScanned(kav);
        failure = true;
      } else if (g_plugin.terminating) {
        CopyText(message, " ISA shutdown.");
        notScanned(bd);
        notScanned(kav);
        failure = true;
      }
      if (keepAlive && pfc != nullptr && pfc->WriteClient != nullptr) {
        PLOG("%d Sending status window keep alive\r\n", number);
        char script[128];
        snprintf(script, sizeof script,
                 "\r\n<script LANGUAGE=\"javascript\"><!--\r\nScanUpdate(\"\",\"\",%s,%s);\r\n"
                 "--></script>",
                 bd.inUse ? "4" : "0", kav.inUse ? "4" : "0");
        DWORD length = static_cast<DWORD>(strlen(script));
        if (pfc->WriteClient(pfc, script, &length, 0))
          PLOG("%d Sent keep alive during scanning ok\r\n", number);
        else
          PLOG("%d Sent keep alive during scanning failed\r\n", number);
      } else {
        PLOG("%d Transparent file scanning...\r\n", number);
      }
      if (failure) goto failed;
    }

    // 10. The answers, by their first character. A result event set over a command that no
    // worker took ("0 ") or over a scan that never finished ("1 Scanning...", left by a worker
    // that died and set again by its successor's start-up) is no verdict: the download was not
    // scanned and does not count as clean.
    if (notTaken()) goto failed;
    for (Engine* e : {&bd, &kav}) {
      const char* result = e == &bd ? bdSlot.Result : kavSlot.Result;
      if (e->inUse && result[0] == '1') {
        e->outcome = kScanNotScanned;
        Append(message, e == &bd ? " BitDefender antivirus returned no verdict."
                                 : " Kaspersky antivirus returned no verdict.");
      }
    }
    if (message[0] != '\0') goto failed;
    if (bd.inUse) PLOG("%d SCAN Slot[%d] Bitdefender returned:%s\r\n", number, slot, bdSlot.Result);
    if (kav.inUse) PLOG("%d SCAN Slot[%d] Kaspersky returned:%s\r\n", number, slot, kavSlot.Result);
    verdict[0] = '\0';
    bool clean = true;
    bool bdClean = true;
    bool kavFinding = false;
    char text[SCAN_RESULT_WIDTH];
    if (bd.inUse) {
      if (bdDate != nullptr) *bdDate = EngineBlock(ch, ENGINE_BD, bd.instance)->SignatureDate;
      if (bdSlot.Result[0] == '7') {
        Append(verdict, " Bitdefender: ");
        CopyText(text, bdSlot.Result + 1);
        Append(verdict, text);
        clean = bdClean = false;
        bd.outcome = kScanFinding;
      } else {
        Append(verdict, " Scanned with Bitdefender ");
        bd.outcome = kScanClean;
      }
    }
    if (kav.inUse) {
      if (kavDate != nullptr) *kavDate = EngineBlock(ch, ENGINE_KAV, kav.instance)->SignatureDate;
      if (kavSlot.Result[0] == '7') {
        Append(verdict, " Kaspersky: ");
        CopyText(text, kavSlot.Result + 1);
        Append(verdict, text);
        clean = false;
        kavFinding = true;
        kav.outcome = kScanFinding;
      } else {
        Append(verdict, verdict[0] != '\0' ? " and Kaspersky " : " Scanned with Kaspersky ");
        kav.outcome = kScanClean;
      }
    }
    if ((!bd.inUse || bdClean) && !kavFinding) Append(verdict, " antivirus.");
    release();
    if (bdOutcome != nullptr) *bdOutcome = bd.outcome;
    if (kavOutcome != nullptr) *kavOutcome = kav.outcome;
    return clean ? 0 : 1;
  }

failed:
  // 11. A slot posted but not answered goes back to free for the engines marked.
  if (posted && kav.revert) {
    SetEvent(kav.result);
    PLOG("%d Scan[%d] KAResult command Reverted due to error\r\n", number, slot);
    ResetEvent(kav.command);
    PLOG("%d Scan[%d] KA command Reverted due to error\r\n", number, slot);
  }
  if (posted && bd.revert) {
    SetEvent(bd.result);
    PLOG("%d Scan[%d] KAResult command Reverted due to error\r\n", number, slot);
    ResetEvent(bd.command);
    PLOG("%d Scan[%d] BD command Reverted due to error\r\n", number, slot);
  }
  release();
  // 12.
  PLOG("%d Scan returns%s\r\n", number, message);
  Append(verdict, " Antivirus Scanner failure. ");
  Append(verdict, message);
  if (bdOutcome != nullptr) *bdOutcome = bd.outcome;
  if (kavOutcome != nullptr) *kavOutcome = kav.outcome;
  return 1;
}
