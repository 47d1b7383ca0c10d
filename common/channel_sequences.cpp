/*
 * Carries out the start-up and release of the shared control channel for the service, the filter
 * and the workers. The service and the filter first try to open the section and create it only
 * when that fails; the one that really created it zeroes it, while the other keeps the contents
 * and settles states left from an earlier run. Both then create or open the named rating events,
 * and the filter adds its mutexes and copies its configuration in. Each opener clears its output
 * structure first, so the matching close function can release whatever a partly completed start
 * obtained.
 */
#include "common/channel_sequences.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/access_control.h"
#include "platform/base/text.h"
#include "platform/profile/profile.h"

static const char kCancelledText[] =
    "Required action has been cancelled due to restart. Please try again.";

// Shortens a handle or pointer to an int for the %d of the log lines. On 64-bit builds the upper
// half is lost, so the number is fit for logging only.
static int HandleNumber(const void* p) { return static_cast<int>(reinterpret_cast<intptr_t>(p)); }

// Logs a report of the access-control routines and frees it.
static void LogReport(const ChannelLog* log, char* report) {
  // A report is null when its buffer could not be allocated; there is then nothing to log or free.
  if (!report) return;
  ChannelLogText(log, CHANNEL_LOG_INFO, report);
  free(report);
}

// The descriptor pointer starts as null so that callers which keep the structure can tell whether
// there is something to free. On success the caller releases it with LocalFree.
static bool BuildDescriptor(const char* sddl, SECURITY_ATTRIBUTES* sa, BOOL inherit) {
  sa->nLength = sizeof(SECURITY_ATTRIBUTES);
  sa->bInheritHandle = inherit;
  sa->lpSecurityDescriptor = nullptr;
  return ConvertStringSecurityDescriptorToSecurityDescriptor(sddl, SDDL_REVISION_1,
                                                             &sa->lpSecurityDescriptor, nullptr);
}

// Leaves reason empty on success. On failure the text is the prefix plus either a phrase or the
// plain number: ERROR_INVALID_PARAMETER ends in "Error:Invalid parameter", while a code without a
// case, such as 5, ends in "Error:5".
bool BuildServiceDescriptor(SECURITY_ATTRIBUTES* sa, char (&reason)[CHANNEL_REASON_WIDTH]) {
  reason[0] = '\0';
  if (BuildDescriptor(SERVICE_CHANNEL_SDDL, sa, FALSE)) return true;
  const char* prefix =
      "Failed to create Security Descriptor for communication channel. Check Security "
      "credentials of this service. Error:";
  DWORD error = GetLastError();
  switch (error) {
    case ERROR_INVALID_PARAMETER:
      snprintf(reason, sizeof reason, "%sInvalid parameter", prefix);
      break;
    case ERROR_UNKNOWN_REVISION:
      snprintf(reason, sizeof reason, "%sThe SDDL revision level is invalid", prefix);
      break;
    case ERROR_NONE_MAPPED:
      snprintf(reason, sizeof reason, "%sNot mapped", prefix);
      break;
    case ERROR_INVALID_SID:
      snprintf(reason, sizeof reason, "%sInvalid SID", prefix);
      break;
    default:
      snprintf(reason, sizeof reason, "%s%d", prefix, static_cast<int>(error));
      break;
  }
  return false;
}

// Creates the section zero-filled. Another starter may have created it since the failed
// open: then it counts as opened, not created.
static HANDLE CreateChannelSection(SECURITY_ATTRIBUTES* sa, bool* created, DWORD* error) {
  // CreateFileMapping also returns a valid handle when the section exists, and only the last error
  // tells the two apart, so it has to be read before any other call. If created were wrongly true,
  // the caller would zero a channel that the other program is using.
  HANDLE section = CreateFileMapping(sa, PAGE_READWRITE, 0, CHANNEL_SIZE, CHANNEL_SECTION_NAME);
  *error = GetLastError();
  *created = section && *error != ERROR_ALREADY_EXISTS;
  return section;
}

// Maps all of the section; without a view the handle is closed and cleared.
static ControlChannel* MapChannel(HANDLE* section) {
  // Passing a null section through lets callers test the view alone, whether opening, creating or
  // mapping failed.
  if (!*section) return nullptr;
  void* view = MapViewOfFile(*section, FILE_MAP_ALL_ACCESS, 0, 0, CHANNEL_SIZE);
  if (!view) {
    CloseHandle(*section);
    *section = nullptr;
  }
  return static_cast<ControlChannel*>(view);
}

// Creates or opens one manual-reset event, not signalled. *existed tells which.
static HANDLE CreateOrOpenEvent(SECURITY_ATTRIBUTES* sa, const char* name, bool* existed) {
  // For an event that exists, the system ignores sa and the initial state and reports
  // ERROR_ALREADY_EXISTS. The last error must therefore be read directly after this call.
  HANDLE event = CreateEvent(sa, TRUE, FALSE, name);
  *existed = event && GetLastError() == ERROR_ALREADY_EXISTS;
  return event;
}

bool OpenServiceChannel(ServiceChannel* out, SECURITY_ATTRIBUTES* sa, const char* productFolder,
                        const ChannelLog* log, RatingThreadStart startRating, void* startContext,
                        char (&reason)[CHANNEL_REASON_WIDTH]) {
  // Slots that are never reached stay null, which CloseServiceChannel skips after a failure part
  // of the way through.
  memset(out, 0, sizeof *out);
  reason[0] = '\0';
  const bool verbose = ChannelVerbose(log);

  HANDLE section = OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, CHANNEL_SECTION_NAME);
  bool created = false;
  if (section) {
    if (verbose)
      ChannelLogf(log, CHANNEL_LOG_INFO, "Opened MMF pointer:%d size:%d last err info:0x%x",
                  HandleNumber(section), static_cast<int>(CHANNEL_SIZE),
                  static_cast<unsigned>(GetLastError()));
  } else {
    DWORD error = 0;
    section = CreateChannelSection(sa, &created, &error);
    if (verbose)
      ChannelLogf(log, CHANNEL_LOG_INFO, "New created MMF pointer:%d size:%d last err info:0x%x",
                  HandleNumber(section), static_cast<int>(CHANNEL_SIZE),
                  static_cast<unsigned>(error));
  }
  ControlChannel* ch = MapChannel(&section);
  if (!ch) {
    CopyText(reason, "ACCESS DENIED. Check Security credentials of this service");
    return false;
  }
  out->section = section;
  out->view = ch;
  out->created = created;

  // Runs whether or not verbose is on, because it changes the DACL and the report is only a
  // by-product. An existing section may come from the filter, whose descriptor lacks this entry.
  char* report = AddAceToObject(CHANNEL_SECTION_NAME, NETWORK_SERVICE_ACE);
  if (verbose) {
    LogReport(log, report);
    LogReport(log, DescribeObjectDacl(CHANNEL_SECTION_NAME));
  } else {
    free(report);
  }

  if (created) {
    memset(ch, 0, CHANNEL_SIZE);
    ChannelStore(ch->Size, CHANNEL_SIZE);
  } else {
    // A command that was posted or taken when the service stopped is not resumed. It is closed
    // with the cancel text, which is written before the state changes so that whoever waits for
    // EXCHANGE_DONE finds it in place. Idle and finished commands are left alone.
    int state = ChannelLoad(ch->Command.CommandState);
    if (state == EXCHANGE_POSTED || state == EXCHANGE_TAKEN) {
      CopyText(ch->Command.CommandText, kCancelledText);
      ChannelStore(ch->Command.CommandState, EXCHANGE_DONE);
    }
    // Unlike a command, an update that was already taken goes back to posted, so that it can be
    // taken again.
    if (ChannelLoad(ch->UnsafeDbUpdateState) == EXCHANGE_TAKEN)
      ChannelStore(ch->UnsafeDbUpdateState, EXCHANGE_POSTED);
  }
  CopyText(ch->ProductFolder, productFolder);
  // Named at once, so that workers of a service that died see their new service in time.
  SetChannelService(ch, static_cast<uint32_t>(getpid()));

  for (int slot = 0; slot < RATING_SLOTS; ++slot) {
    char name[OBJECT_NAME_WIDTH];
    RatingEventName(name, slot);
    SECURITY_ATTRIBUTES eventSa;
    // Without a descriptor the event is still created, with default security. The inherit flag is
    // TRUE here, in contrast to the section's.
    bool haveSa = BuildDescriptor(SERVICE_CHANNEL_SDDL, &eventSa, TRUE);
    bool existed = false;
    HANDLE event = CreateOrOpenEvent(haveSa ? &eventSa : nullptr, name, &existed);
    if (haveSa) LocalFree(eventSa.lpSecurityDescriptor);
    // Ends the start at the first event that fails. If slot 3 fails, the events and rating threads
    // of slots 0 to 2 remain, and the caller has to release the channel.
    if (!event) {
      CopyText(reason, "EVENT ACCESS DENIED. Check Security credentials of this service");
      return false;
    }
    // Stored before the thread is started, so that the handle is also closed when the start fails.
    out->ratingEvents[slot] = event;
    // The descriptor passed to CreateEvent has no effect on an existing event, so the Network
    // Service entry has to be added to it by name.
    if (existed) {
      if (verbose) ChannelLogf(log, CHANNEL_LOG_INFO, "Event already exists in the system:%s", name);
      char* added = AddAceToObject(name, NETWORK_SERVICE_ACE);
      if (verbose) LogReport(log, added);
      else free(added);
    }
    if (verbose) LogReport(log, DescribeObjectDacl(name));
    // A null startRating counts as a failed start, so callers that want no threads must pass a
    // function that returns true, as channel_peer does.
    if (!startRating || !startRating(startContext, slot, event)) {
      if (verbose)
        ChannelLogf(log, CHANNEL_LOG_INFO, "Failed to created SiteJudge script thread:%d",
                    static_cast<int>(GetLastError()));
      CopyText(reason, "Failed to create new resource. Check memory usage and disk space");
      return false;
    }
  }
  return true;
}

// Creates or opens one of the filter's slot mutexes (not owned, default security).
static HANDLE OpenSlotMutex(char* (*formatName)(char (&)[OBJECT_NAME_WIDTH], int), int slot,
                            const char* failure, const ChannelLog* log) {
  char name[OBJECT_NAME_WIDTH];
  formatName(name, slot);
  HANDLE mutex = CreateMutex(nullptr, FALSE, name);
  if (!mutex) {
    // The failure text is a printf format that must take two ints, the slot and the error code, in
    // that order. It is logged even when verbose is off, and the slot's handle stays null.
    char line[160];
    snprintf(line, sizeof line, failure, slot, static_cast<int>(GetLastError()));
    ChannelLogText(log, CHANNEL_LOG_ERROR, line);
  } else if (ChannelVerbose(log)) {
    ChannelLogf(log, CHANNEL_LOG_INFO, "OK:%s\r\n", name);
  }
  return mutex;
}

// An integer key of VedraCfg.txt, or def when absent.
static int ConfigInt(const char* file, const char* section, const char* key, int def) {
  return GetPrivateProfileInt(section, key, def, file);
}

// A missing key gives an empty string, so the field is cleared and does not keep the text of an
// earlier filter start.
static void ConfigText(const char* file, const char* key, char (&field)[512]) {
  char value[255];  // at most 254 characters
  GetPrivateProfileString("Notifications", key, "", value, sizeof value, file);
  CopyText(field, value);
}

bool OpenFilterChannel(FilterChannel* out, const FilterChannelSettings& settings,
                       const ChannelLog* log) {
  memset(out, 0, sizeof *out);
  const bool verbose = ChannelVerbose(log);
  const char* file = settings.configFile ? settings.configFile : "";

  HANDLE section = OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, CHANNEL_SECTION_NAME);
  bool created = false;
  if (!section) {
    SECURITY_ATTRIBUTES sa;
    // Without a descriptor no section is created at all, unlike the events below, which fall back
    // to default security.
    if (!BuildDescriptor(FILTER_CHANNEL_SDDL, &sa, FALSE)) {
      ChannelLogText(log, CHANNEL_LOG_ERROR, "Failed to create DACL for MMF IPC COM\r\n");
    } else {
      DWORD error = 0;
      section = CreateChannelSection(&sa, &created, &error);
      LocalFree(sa.lpSecurityDescriptor);
      if (verbose)
        ChannelLogf(log, CHANNEL_LOG_INFO, "New created MMF pointer:%d size:%d laste:0x%x\r\n",
                    HandleNumber(section), static_cast<int>(CHANNEL_SIZE),
                    static_cast<unsigned>(error));
    }
  }
  ControlChannel* ch = MapChannel(&section);
  // Having no view is logged but does not end the function: the events and mutexes are still
  // opened, and only the steps that write to the channel are skipped.
  if (!ch) {
    ChannelLogf(log, CHANNEL_LOG_ERROR,
                "Failed to open  MMF Communication channel with worker service: %s\r\n", "denied");
  } else {
    out->section = section;
    out->view = ch;
    out->created = created;
    if (created) {
      memset(ch, 0, CHANNEL_SIZE);
      // Size gets the filter's own constant here, where the service stores CHANNEL_SIZE. The
      // section itself is created with CHANNEL_SIZE by both.
      ChannelStore(ch->Size, CHANNEL_SIZE_BY_FILTER);
      if (verbose)
        ChannelLogf(log, CHANNEL_LOG_INFO,
                    "Created MMF communication channel for worker service pMMF:%d Size:%d %d\r\n",
                    HandleNumber(ch), static_cast<int>(ch->Size), static_cast<int>(CHANNEL_SIZE));
    } else {
      if (verbose)
        ChannelLogf(log, CHANNEL_LOG_INFO,
                    "Mapped existing MMF communication channel for worker service pMMF:%d "
                    "Size:%d Command:%d CommandStatus:%d\r\n",
                    HandleNumber(ch), static_cast<int>(ch->Size),
                    static_cast<int>(ch->Command.CommandCode),
                    static_cast<int>(ChannelLoad(ch->Command.CommandState)));
      // Drops a finished result left from before this start. A command that is still posted or
      // taken is not touched, since the service may be working on it.
      if (ChannelLoad(ch->Command.CommandState) == EXCHANGE_DONE)
        ChannelStore(ch->Command.CommandState, EXCHANGE_IDLE);
    }
    int bdHours = ConfigInt(file, "AvSCANNER", "UpdateEvery", 24);
    int kavHours = ConfigInt(file, "AvKSCANNER", "UpdateEvery", 24);
    // An absent UpdateEvery gives 24 hours, and a negative one is stored as 0: without this check,
    // -5 would turn into a huge unsigned number.
    ChannelStore(ch->BdUpdateHours, static_cast<uint32_t>(bdHours < 0 ? 0 : bdHours));
    ChannelStore(ch->KavUpdateHours, static_cast<uint32_t>(kavHours < 0 ? 0 : kavHours));
  }

  for (int slot = 0; slot < RATING_SLOTS; ++slot) {
    char name[OBJECT_NAME_WIDTH];
    RatingEventName(name, slot);
    SECURITY_ATTRIBUTES sa;
    bool haveSa = BuildDescriptor(FILTER_CHANNEL_SDDL, &sa, TRUE);
    HANDLE event = CreateEvent(haveSa ? &sa : nullptr, TRUE, FALSE, name);
    // Read before LocalFree, which could change the last error that is logged below.
    DWORD error = GetLastError();
    if (haveSa) LocalFree(sa.lpSecurityDescriptor);
    if (!event) {
      ChannelLogf(log, CHANNEL_LOG_ERROR,
                  "Failed to open OutProcess event for MMF Communication channel with worker "
                  "service. Error: %d\r\n",
                  static_cast<int>(error));
      // One failed event costs only its own slot, which stays null; the remaining slots are still
      // opened.
      continue;
    }
    // The initial state given to CreateEvent applies only to a new event. An existing one may
    // still be signalled from an earlier run.
    ResetEvent(event);
    out->ratingEvents[slot] = event;
    if (verbose) ChannelLogf(log, CHANNEL_LOG_INFO, "OK:%s\r\n", name);
  }

  for (int slot = 0; slot < RATING_SLOTS; ++slot)
    out->ratingMutexes[slot] =
        OpenSlotMutex(RatingMutexName, slot, "Failed to open Mutext Slot %d. Error: %d\r\n", log);

  // This descriptor is kept for the scan events created later, so it is freed in
  // CloseFilterChannel and not here.
  if (!BuildDescriptor(FILTER_CHANNEL_SDDL, &out->scanEventSa, TRUE))
    ChannelLogText(log, CHANNEL_LOG_ERROR,
                   "Failed!!! to create security descriptor for CommanEvent.\r\n");
  memset(out->commandEvents, 0, sizeof out->commandEvents);
  memset(out->resultEvents, 0, sizeof out->resultEvents);

  for (int slot = 0; slot < SCAN_SLOTS; ++slot)
    out->scanMutexes[slot] = OpenSlotMutex(ScanMutexName, slot,
                                           "Failed to open CMD Mutext Slot %d. Error: %d\r\n", log);

  if (ch) {
    // The two mail flags and the two reserved bytes after them, then the next two fields.
    ch->MailOnUpdateFailure = 0;
    // Both mail flags are 0 while the address and server texts are rewritten, and get their values
    // only afterwards.
    ch->MailOnDatabaseUpdated = 0;
    memset(ch->Reserved2, 0, sizeof ch->Reserved2);
    ch->Reserved3 = 0;
    ch->Reserved4 = 0;
    ConfigText(file, "AdminEmailAddress", ch->MailTo);
    ConfigText(file, "MailFromAddress", ch->MailFrom);
    ConfigText(file, "SMTPServer", ch->MailServer);
    // Failure mails are on by default. With the key absent, ConfigInt returns -1 and neither test
    // below applies, so the 1 stays; 0 turns the mails off and a positive value keeps them on.
    ch->MailOnUpdateFailure = 1;
    int onFailure = ConfigInt(file, "Notifications", "SendNotificationWhenUpdateFails", -1);
    if (onFailure == 0) ch->MailOnUpdateFailure = 0;
    if (onFailure > 0) ch->MailOnUpdateFailure = 1;
    // Here the default is off: an absent key leaves the 0 stored above.
    int onUpdated = ConfigInt(file, "Notifications", "SendNotificationWhenUpdated", -1);
    if (onUpdated == 0) ch->MailOnDatabaseUpdated = 0;
    if (onUpdated > 0) ch->MailOnDatabaseUpdated = 1;
    int port = ConfigInt(file, "Notifications", "SMTPPort", -1);
    // An absent or negative port leaves MailPort as it is: 0 in a section just created, otherwise
    // the value already there.
    if (port >= 0) ChannelStore(ch->MailPort, static_cast<uint32_t>(port));
    // These two switches are only turned on here. A setting that is off leaves the stored value
    // unchanged.
    if (settings.bdScanOn) ChannelStore(ch->BdAutoUpdate, 1);
    if (settings.kavScanOn) ChannelStore(ch->KavAutoUpdate, 1);
  }
  return ch != nullptr;
}

int OpenWorkerChannel(WorkerChannel* out, const ChannelLog* log) {
  // Makes CloseWorkerChannel callable whatever this function returns, as both failure paths leave
  // out empty.
  memset(out, 0, sizeof *out);
  HANDLE section = OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, CHANNEL_SECTION_NAME);
  if (!section) return WORKER_EXIT_NO_CHANNEL;
  void* view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, CHANNEL_SIZE);
  if (!view) {
    CloseHandle(section);
    return WORKER_EXIT_NO_VIEW;
  }
  out->section = section;
  out->view = static_cast<ControlChannel*>(view);
  // A failure here is logged but does not stop the worker, which goes on with a null descriptor
  // and still returns 0.
  if (!CreateMyDACL(&out->eventSa, log)) {
    ChannelLogf(log, CHANNEL_LOG_ERROR, " Failed CreateMyDACL. Last err:0x%.8x\r\n",
                static_cast<unsigned>(GetLastError()));
    out->eventSa.lpSecurityDescriptor = nullptr;
  }
  // Set after CreateMyDACL, which leaves this flag to the caller. The worker's scan events are
  // thus created with inheritable handles.
  out->eventSa.bInheritHandle = TRUE;
  return 0;
}

// Skips null entries and clears each one it closes, so that closing a channel twice does not close
// a handle twice.
static void CloseAll(HANDLE* handles, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (handles[i]) CloseHandle(handles[i]);
    handles[i] = nullptr;
  }
}

static void CloseView(ControlChannel** view, HANDLE* section) {
  if (*view) UnmapViewOfFile(*view);
  if (*section) CloseHandle(*section);
  *view = nullptr;
  *section = nullptr;
}

// Does not stop the rating threads, so they must have finished with their event handles first. The
// section's descriptor stays with the caller, who passed it in.
void CloseServiceChannel(ServiceChannel* channel) {
  CloseAll(channel->ratingEvents, RATING_SLOTS);
  CloseView(&channel->view, &channel->section);
}

void CloseFilterChannel(FilterChannel* channel) {
  CloseAll(channel->ratingEvents, RATING_SLOTS);
  CloseAll(channel->ratingMutexes, RATING_SLOTS);
  CloseAll(channel->scanMutexes, SCAN_SLOTS);
  // Walks the three-dimensional array as one flat run; the count is 2 * CHANNEL_ROWS * SCAN_SLOTS.
  // Slots that were never used are null and are skipped.
  CloseAll(&channel->commandEvents[0][0][0], sizeof channel->commandEvents / sizeof(HANDLE));
  CloseAll(&channel->resultEvents[0][0][0], sizeof channel->resultEvents / sizeof(HANDLE));
  if (channel->scanEventSa.lpSecurityDescriptor) LocalFree(channel->scanEventSa.lpSecurityDescriptor);
  channel->scanEventSa.lpSecurityDescriptor = nullptr;
  CloseView(&channel->view, &channel->section);
}

void CloseWorkerChannel(WorkerChannel* channel) {
  if (channel->eventSa.lpSecurityDescriptor) LocalFree(channel->eventSa.lpSecurityDescriptor);
  channel->eventSa.lpSecurityDescriptor = nullptr;
  CloseView(&channel->view, &channel->section);
}
