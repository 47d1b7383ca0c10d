/*
 * Keeps the signature sets of two engines current by moving a small state machine forward on each
 * ScheduleUpdate call. The scheduling half picks the next check time and, once it is due and an
 * instance is stopped, marks the engine busy and starts a detached check thread. The completion
 * half picks up the Outcome that thread leaves and turns it into a status line, a new check time
 * and, for a downloaded set, a deployment. Busy with UPDATE_NONE means a check is still running;
 * busy with another Outcome means a result is waiting. Deployment builds the set in a staging
 * folder, swaps it with the stopped instance's folder and starts that instance.
 */
#include "service/update_schedule.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/process/process.h"
#include "platform/time/systime.h"
#include "platform/unzip/unzip.h"
#include "service/engine_manager.h"
#include "service/notification.h"
#include "service/signature_folder.h"
#include "service/update_download.h"

namespace {

// The tables below fill these by position, so field order and table order must change together.
// Several entries are printf formats whose arguments are fixed at the call, so both tables need
// the same conversions in the same order.
struct ScheduleTexts {
  const char* wait;
  const char* start;
  // Takes the alive flags of instances 1 and 2, then Retiring, RetireDelay and HoldCount.
  // "AvK1Up:1 AvK2UP:0 0 0 3" therefore means instance 1 runs, 2 does not, and the hold count of 3
  // is what delays the deployment.
  const char* deployWait;
  const char* folderChosen;
  const char* folderEmptied;
  const char* unzipped;
  const char* damaged;
  const char* unzipError;
  const char* versionNotSaved;
  const char* started;
  const char* failureMail;
};

const ScheduleTexts kBdTexts = {
    "AutoUpdate waits for 1 engine to fade...",
    "AutoUpdate of AV Engine Started....",
    "Waiting for free engine to update: AV1Up:%u Av2UP:%u %u %u %u.",
    "Directory for updated engine:%s",
    "Avdirectory for update deleted ok.",
    "Downloaded update Unzipped OK",
    "Downloaded update Unzipped FAILED. Corrupted file.",
    "Downloaded update Unzipped FAILED.Error: %d",
    " Error: Failed to save Sbitdefender.txt to bitdefender.txt.",
    "Updated Scan Engine started :%d run:%s localpath:%s",
    "Orlenz Vendrel: The virus scanning updates failed to be updated . %s",
};

const ScheduleTexts kKavTexts = {
    "AutoUpdateK waits for 1 engine to fade...",
    "AutoUpdate of AVK Engine Started....",
    "Waiting for free engine to update: AvK1Up:%u AvK2UP:%u %u %u %u.",
    "Directory for updated Kaspersky engine:%s",
    "AvKdirectory for update deleted ok.",
    "Downloaded Kaspersky update Unzipped OK",
    "Downloaded Kaspersky update Unzipped FAILED. Corrupted file.",
    "Downloaded Kaspersky update Unzipped FAILED.Error: %d",
    " Error: Failed to save SKasperskyss.txt to Kasperskyss.txt.",
    "Updated Kaspersky Scan Engine started :%d run:%s localpath:%s",
    "Orlenz Vendrel: Kaspersky virus scanning updates failed to be updated . %s",
};

// One engine's fields in the control channel, so that the code below is written once for both
// engines. The pointers lead into the mapped view and are valid just as long as it is.
struct EngineFields {
  FILETIME* next;
  uint32_t* hours;
  int32_t* busy;
  // A pointer to the whole array rather than to its first character: the width stays in the type,
  // which StatusWithTime's array reference requires.
  char (*status)[256];
  int32_t* autoUpdate;
  int32_t* active;
};

EngineFields FieldsOf(ControlChannel* ch, ChannelEngine engine) {
  if (engine == ENGINE_KAV)
    return {&ch->KavNextUpdate, &ch->KavUpdateHours, &ch->KavUpdateBusy, &ch->KavUpdateStatus,
            &ch->KavAutoUpdate, &ch->ActiveKavInstance};
  return {&ch->BdNextUpdate, &ch->BdUpdateHours, &ch->BdUpdateBusy, &ch->BdUpdateStatus,
          &ch->BdAutoUpdate, &ch->ActiveBdInstance};
}

// A status line with a time, shown as month, day, hour and minute in local time.
void StatusWithTime(char (&status)[256], const char* format, ULONGLONG when,
                    const char* text = nullptr) {
  // The format must take text first when text is given, then month, day, hour and minute, all as
  // integers.
  FILETIME utc = U64ToFileTime(when), local{};
  SYSTEMTIME st{};
  // If either conversion fails the time is zeroed, and the line shows "00-00 00:00" instead of
  // leftover values.
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) st = {};
  char line[256];
  if (text)
    snprintf(line, sizeof line, format, text, st.wMonth, st.wDay, st.wHour, st.wMinute);
  else
    snprintf(line, sizeof line, format, st.wMonth, st.wDay, st.wHour, st.wMinute);
  CopyText(status, line);
}

ULONGLONG Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return FileTimeToU64(now);
}

bool Alive(ControlChannel* ch, ChannelEngine engine, int instance) {
  return ChannelLoad(EngineBlock(ch, engine, instance)->Alive) != 0;
}

// Not alive, and no worker of it starting or about to be started again by the engine manager.
bool Stopped(ServiceState* s, ChannelEngine engine, int instance) {
  // The process is looked at as well as the Alive field, because a worker that was just launched,
  // or is on its way out, can exist while Alive is 0. Its folder must not be swapped then.
  const WorkerWatch& w = s->engines[engine].Watch[instance];
  return !Alive(s->view, engine, instance) && w.RestartWait == 0 &&
         (w.Pid == 0 || !IsProcessRunning(w.Pid));
}

// The stopped instance next to the active one: 2 when 1 serves and 2 is stopped, 1 the other
// way round, else 0.
int FreeInstance(ServiceState* s, ChannelEngine engine) {
  // Read once, so that both tests judge the same value. With no active instance (0) the result is
  // 0 even if both are stopped, so no check starts and no set is placed.
  const int32_t active = ChannelLoad(*FieldsOf(s->view, engine).active);
  if (active == 1 && Stopped(s, engine, 2)) return 2;
  if (active == 2 && Stopped(s, engine, 1)) return 1;
  return 0;
}

// Empties and removes the staging folder.
void DiscardStaging(ServiceState* s, const char* staging) {
  // ClearFolder joins names directly onto the path it gets, hence the added slash. Results are
  // ignored: this is tidying up, also after errors, and PlaceSet empties the folder again before
  // it unpacks a package.
  ClearFolder(s, (std::string(staging) + "/").c_str());
  FsRemoveFolder(staging);
}

// Assembles the new set in the staging folder beside the target instance's folder (unpacked
// from the downloaded package, or already copied there from a signature folder), with its
// version file and the engine library, and only then swaps it with the instance's folder in
// one step: a deployment that fails anywhere leaves the instance's folder as it was, with the
// set it last started with. The failure text ("" when the staging folder could not be
// emptied), or null when the set is in place.
const char* PlaceSet(ServiceState* s, ChannelEngine engine, int target, const char* folder,
                     bool fromFolder, char (&failure)[128]) {
  const ScheduleTexts& t = engine == ENGINE_KAV ? kKavTexts : kBdTexts;
  failure[0] = '\0';
  char staging[SERVICE_PATH_WIDTH + 32];
  StagingFolderPath(staging, s->productFolder, engine);
  const std::string into = std::string(staging) + "/";
  // Stores the text in the caller's buffer, so the returned pointer stays valid after PlaceSet
  // ends, and removes the half-built staging folder.
  auto fail = [&](const char* text) {
    CopyText(failure, text);
    DiscardStaging(s, staging);
    return failure;
  };
  // The error code arrives as an argument, so it was read before the cleanup in fail could change
  // the thread's last error.
  auto failWith = [&](int error) {
    char text[64];
    snprintf(text, sizeof text, "Last update failed. Error:%d.", error);
    return fail(text);
  };

  if (fromFolder) {
    // The check has already put the set here, so the folder must not be cleared on this path; that
    // would delete the files about to be deployed.
    if (!FsIsFolder(staging)) return failWith(static_cast<int>(GetLastError()));
  } else {
    // Removes what an interrupted attempt may have left, so that files of two sets cannot mix.
    // This exit returns the empty text, which Deploy reports as "File update failed."
    if (!FsCreateFolders(staging) || !ClearFolder(s, into.c_str())) return failure;
    ServiceLog(s, 0, t.folderEmptied);
    char package[SERVICE_PATH_WIDTH + 32];
    DownloadedPackagePath(package, s->productFolder, engine);
    const int unzipped = UnzipPackage(package, into.c_str());
    if (unzipped == UNZIP_DAMAGED) {
      ServiceLog(s, CSVLOG_ERROR, t.damaged);
      return fail("Last update failed. Corrupted file.");
    }
    if (unzipped != UNZIP_OK) {
      ServiceLogf(s, CSVLOG_ERROR, t.unzipError, unzipped);
      return failWith(unzipped);
    }
    ServiceLog(s, 0, t.unzipped);
  }

  char downloaded[SERVICE_PATH_WIDTH + 32], local[SERVICE_PATH_WIDTH + 32];
  DownloadedVersionPath(downloaded, s->productFolder, engine);
  LocalVersionPath(local, s->productFolder, engine);
  // Copied, not moved: the installation's own version file changes after the swap, at the end. If
  // a step before that fails, the installation still carries its old version, for example
  // 2031-07-04 while 2031-07-05 was downloaded.
  if (!FsCopy(downloaded, (into + VersionFileName(engine)).c_str(), FALSE)) {
    ServiceLog(s, 0, t.versionNotSaved);
    return fail("Last Update failed.Failed to save version.");
  }

  // Where the set came from, over any file of that name the package held.
  const std::string source = std::string(s->updates[engine].Source) + "\n";
  if (!FsReplaceFile((into + SIGNATURE_SOURCE_FILE).c_str(), source.data(), source.size())) {
    // Saved before logging, since the log call may itself change the last error.
    const int e = static_cast<int>(GetLastError());
    ServiceLogf(s, CSVLOG_ERROR, "Signature source not written into %s: %d", staging, e);
    return failWith(e);
  }

  // An update brings signatures, never code: the engine library comes from the serving
  // instance's folder, over any file of that name the package held.
  char active[256], from[SERVICE_PATH_WIDTH + 64];
  // 3 - target is the other instance of the pair: target 2 gives 1, target 1 gives 2. FreeInstance
  // returned target because that other one is active.
  FormatEngineFolder(active, s->productFolder, engine, 3 - target);
  snprintf(from, sizeof from, "%s%s", active, EngineLibraryName(engine));
  if (!FsCopy(from, (into + EngineLibraryName(engine)).c_str(), FALSE)) {
    const int e = static_cast<int>(GetLastError());
    ServiceLogf(s, CSVLOG_ERROR, "Engine library not copied from %s: %d", from, e);
    return failWith(e);
  }

  // The swap; the staging folder then holds the old set, which goes.
  std::string instance = folder;
  // The engine folder path ends with a slash; the exchange and the rename are given the bare
  // folder name. An existing folder is exchanged, a missing one is simply filled by renaming the
  // staging folder.
  instance.pop_back();
  if (!(FsIsFolder(instance.c_str()) ? FsExchange(staging, instance.c_str())
                                     : FsRename(staging, instance.c_str(), FALSE))) {
    const int e = static_cast<int>(GetLastError());
    ServiceLogf(s, CSVLOG_ERROR, "New signature set not moved into %s: %d", folder, e);
    return failWith(e);
  }
  // After a plain rename there is no staging folder left, and the calls then fail without effect.
  DiscardStaging(s, staging);
  if (!FsRename(downloaded, local, TRUE)) {
    ServiceLog(s, 0, t.versionNotSaved);
    CopyText(failure, "Last Update failed.Failed to save version.");
    return failure;
  }
  return nullptr;
}

// Runs when a check ended with UPDATE_DOWNLOADED; next is already stored as the next check time
// and is passed in for the status line.
void Deploy(ServiceState* s, ChannelEngine engine, ULONGLONG next) {
  const ScheduleTexts& t = engine == ENGINE_KAV ? kKavTexts : kBdTexts;
  EngineFields f = FieldsOf(s->view, engine);
  // 1, 2. The stopped instance's folder, or none.
  const int target = FreeInstance(s, engine);
  // Stays empty when no instance is free, so the log line then shows no folder after its colon.
  char folder[256] = "";
  if (target) FormatEngineFolder(folder, s->productFolder, engine, target);
  ServiceLogf(s, 0, t.folderChosen, folder);
  // The instances may have changed since the check began, so the choice is made anew. Without a
  // free one, the downloaded version file is not moved either, and the installation keeps its old
  // version.
  if (!target) {
    StatusWithTime(*f.status, "Updated. Next update check: %.2d-%.2d %.2d:%.2d", next);
    return;
  }
  // 3 to 6 in a staging folder, then 8 on a failure.
  char failure[128];
  const bool fromFolder = s->updates[engine].FromFolder;
  // Null means the set is in place, an empty text a staging folder that could not be prepared, and
  // other text the reason to show.
  if (const char* failed = PlaceSet(s, engine, target, folder, fromFolder, failure)) {
    if (failed[0])
      StatusWithTime(*f.status, "%.150s Next update check: %.2d-%.2d %.2d:%.2d", next, failed);
    else
      StatusWithTime(*f.status, "File update failed. Next update check: %.2d-%.2d %.2d:%.2d",
                     next);
    if (s->view->MailOnUpdateFailure) {
      char mail[512];
      // The mail quotes the status line just written, so it carries the reason and the next check
      // time as well.
      snprintf(mail, sizeof mail, t.failureMail, *f.status);
      SendNotification(s, mail);
    }
    return;
  }
  // Reached only when PlaceSet returned null, so a set that failed to deploy is not recorded.
  if (fromFolder) RecordDeployedFolderSet(s, engine);
  // 7. The instance starts with the new set.
  char commandLine[SERVICE_PATH_WIDTH + 16];
  const DWORD rc = RestartEngineInstance(s, engine, target, commandLine);
  ServiceLogf(s, 0, t.started, static_cast<int>(rc), commandLine, s->productFolder);
  StatusWithTime(*f.status, "Updated. Next update check: %.2d-%.2d %.2d:%.2d", next);
}

}  // namespace

void StartUpdateThread(ServiceState* s, ChannelEngine engine) {
  // A signature folder, when one is set, takes the update server's place for the engine.
  char folder[SERVICE_PATH_WIDTH];
  // Source and FromFolder are stored before the thread starts, because the later deployment reads
  // both: FromFolder to choose between unpacking and using the copied files, Source to write the
  // origin file into the set.
  const bool fromFolder = ReadSignatureFolder(engine, folder);
  s->updates[engine].FromFolder = fromFolder;
  if (fromFolder) {
    FormatFolderSource(s->updates[engine].Source, folder);
  } else {
    UpdateSettings settings;
    ReadUpdateSettings(&settings);
    FormatServerSource(s->updates[engine].Source, settings.server);
    memset(settings.password, 0, sizeof settings.password);
  }
  // The thread is detached and outlives this call, so it owns a copy of the folder path instead of
  // pointing at the local array. s is held as a bare pointer and must outlive the thread.
  std::thread([s, engine, fromFolder, source = std::string(folder)] {
    if (fromFolder)
      CheckSignatureFolder(s, engine, source.c_str());
    else
      CheckForUpdate(s, engine);
  }).detach();
}

bool ClearFolder(ServiceState* s, const char* folder) {
  std::vector<FsEntry> entries;
  if (!FsListFolder(folder, &entries)) return false;
  // Stops at the first file that cannot be deleted, leaving the rest in place. A failure inside a
  // subfolder does not stop the loop; that subfolder's result is not looked at.
  for (const FsEntry& e : entries) {
    std::string path = std::string(folder) + e.name;
    const size_t n = strlen(e.name);
    // A link to a folder is deleted like a file instead of being entered, so the contents of its
    // target stay untouched.
    if (e.folder && !e.link) {
      // Passes over "." and "..", which would otherwise lead the recursion back into this folder
      // or up into its parent. Any other folder whose name ends in a dot is passed over too.
      if (n > 0 && e.name[n - 1] == '.') continue;
      ClearFolder(s, (path + "/").c_str());
      FsRemoveFolder(path.c_str());
    } else if (!FsDelete(path.c_str())) {
      ServiceLogf(s, 0, "Failed to delete file:%s  GetLastError:%.8x", path.c_str(),
                  static_cast<unsigned>(GetLastError()));
      return false;
    }
  }
  return true;
}

void ScheduleUpdate(ServiceState* s, ChannelEngine engine) {
  ControlChannel* ch = s->view;
  EngineFields f = FieldsOf(ch, engine);
  const ScheduleTexts& t = engine == ENGINE_KAV ? kKavTexts : kBdTexts;
  UpdateCheck& check = s->updates[engine];
  const uint32_t hours = ChannelLoad(*f.hours);

  // 1. Scheduling.
  if (hours > 0 && ChannelLoad(*f.busy) == 0) {
    const ULONGLONG now = Now();
    const ULONGLONG next = FileTimeToU64(*f.next);
    // Zero means that nothing is planned yet, as after service start. The time is set even when
    // automatic updates are off; in that case the due test below does not pass.
    if (next == 0) {
      *f.next = U64ToFileTime(now + FIRST_CHECK_DELAY);
      StatusWithTime(*f.status, "Next update: %.2d-%.2d %.2d:%.2d", now + FIRST_CHECK_DELAY);
      return;
    }
    if (ChannelLoad(*f.autoUpdate) && next < now) {
      // The next time is left as it is, so the check stays due and each later pass tries again
      // until an instance is free.
      if (!FreeInstance(s, engine)) {
        ServiceLog(s, 0, t.wait);
        CopyText(*f.status, "Updater is waiting for antivirus to synchronize...");
        return;
      }
      ChannelStore(*f.busy, 1);
      // Must be cleared before the thread starts: a result left from before would be taken for the
      // new one, and clearing it afterwards could wipe out the answer of a quick check.
      check.Outcome.store(UPDATE_NONE);
      *f.next = U64ToFileTime(now + hours * HOUR_UNITS);
      CopyText(*f.status, "Current status: Checking for new updates...");
      ServiceLog(s, 0, t.start);
      StartUpdateThread(s, engine);
    }
  }

  // 2. Completion.
  const int outcome = check.Outcome.load();
  // The interval is not looked at here, so a check that is under way is still completed if the
  // hours are set to 0 meanwhile.
  if (ChannelLoad(*f.busy) != 1 || outcome == UPDATE_NONE) return;
  const EngineManagerState& m = s->engines[engine];
  const bool alive1 = Alive(ch, engine, 1), alive2 = Alive(ch, engine, 2);
  // Busy and Outcome are left alone, so the same result comes up again on the next pass. The wait
  // also applies to failed and up-to-date checks, not just to downloads.
  if ((alive1 && alive2) || m.Retiring || m.RetireDelay || m.HoldCount) {
    CopyText(*f.status, "Deploying new signatures...");
    ServiceLogf(s, 0, t.deployWait, static_cast<unsigned>(alive1 ? 1 : 0),
                static_cast<unsigned>(alive2 ? 1 : 0), static_cast<unsigned>(m.Retiring),
                static_cast<unsigned>(m.RetireDelay), static_cast<unsigned>(m.HoldCount));
    return;
  }
  const ULONGLONG now = Now();
  // With a 6 hour interval, a failed check is repeated after 12 minutes and other results after 6
  // hours. A set that was downloaded but could not be deployed also waits the full interval, as
  // its outcome is not UPDATE_FAILED.
  const ULONGLONG next = now + (outcome == UPDATE_FAILED ? RETRY_DELAY : hours * HOUR_UNITS);
  *f.next = U64ToFileTime(next);
  if (outcome == UPDATE_UP_TO_DATE)
    StatusWithTime(*f.status, "Up-to-date. Next update check: %.2d-%.2d %.2d:%.2d", next);
  else if (outcome == UPDATE_FAILED)
    StatusWithTime(*f.status, "Last update check failed.%s Next try: %.2d-%.2d %.2d:%.2d", next,
                   check.Reason);
  else
    Deploy(s, engine, next);
  // Frees the engine for its next check. Busy stuck at 1 with UPDATE_NONE would block both halves
  // for good, since neither acts on that pair.
  ChannelStore(*f.busy, 0);
  check.Outcome.store(UPDATE_NONE);
}
