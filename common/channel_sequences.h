// How each program gets hold of the ControlChannel and its objects at start-up: the
// service and the filter create the section when it is absent (and repair what a restart
// of the other left behind); the workers only open it.
#pragma once

#include <cstddef>

#include "common/channel_log.h"
#include "common/control_channel.h"
#include "platform/kobj/kobj.h"
#include "platform/security/security.h"

// Exit codes of a worker that cannot reach the channel.
constexpr int WORKER_EXIT_NO_CHANNEL = 3;
constexpr int WORKER_EXIT_NO_VIEW = 4;

constexpr size_t CHANNEL_REASON_WIDTH = 256;

// The service's state of the channel.
struct ServiceChannel {
  ControlChannel* view;
  HANDLE section;
  bool created;  // this start created the section
  HANDLE ratingEvents[RATING_SLOTS];
};

// Starts the rating thread of a slot once its event exists; false when it cannot be started.
using RatingThreadStart = bool (*)(void* context, int slot, HANDLE event);

// The section's descriptor (not inheritable). False with the stop text in reason (the
// service reports it as an error event and stops).
bool BuildServiceDescriptor(SECURITY_ATTRIBUTES* sa, char (&reason)[CHANNEL_REASON_WIDTH]);

// Opens or creates the section with sa, adds the Network Service entry, sets Size on a new
// section or applies the restart rules to an existing one, writes ProductFolder and names
// this process as the service (SetChannelService), then
// creates or opens the twelve rating events and starts a rating thread for each. False
// with the stop text in reason; what was done before the failure is not undone.
bool OpenServiceChannel(ServiceChannel* out, SECURITY_ATTRIBUTES* sa, const char* productFolder,
                        const ChannelLog* log, RatingThreadStart startRating, void* startContext,
                        char (&reason)[CHANNEL_REASON_WIDTH]);

// The programs hold what the sequences give them for their whole life; an unloading filter
// (and a test) releases it with these: handles closed, view unmapped, descriptor freed.
void CloseServiceChannel(ServiceChannel* channel);

// The filter's state of the channel; view is null when it runs without one.
struct FilterChannel {
  ControlChannel* view;
  HANDLE section;
  bool created;
  HANDLE ratingEvents[RATING_SLOTS];
  HANDLE ratingMutexes[RATING_SLOTS];
  HANDLE scanMutexes[SCAN_SLOTS];
  // Descriptor for the scan events the filter opens on first use of a slot.
  SECURITY_ATTRIBUTES scanEventSa;
  HANDLE commandEvents[2][CHANNEL_ROWS][SCAN_SLOTS];  // [ChannelEngine][instance][slot]
  HANDLE resultEvents[2][CHANNEL_ROWS][SCAN_SLOTS];
};

// The settings the filter copies into the channel: UpdateEvery and the Notifications keys
// are read from configFile (VedraCfg.txt); the scanning switches come from the filter's
// loaded settings.
struct FilterChannelSettings {
  const char* configFile;
  bool bdScanOn;
  bool kavScanOn;
};

// Opens or creates the section and the filter's rating events, rating mutexes and scan
// mutexes, and copies the settings in. Never fails the filter: without a section the
// filter goes on with view null. Returns whether there is a view.
bool OpenFilterChannel(FilterChannel* out, const FilterChannelSettings& settings,
                       const ChannelLog* log);

void CloseFilterChannel(FilterChannel* channel);

// A worker's view of the channel and the descriptor for the scan events it creates.
struct WorkerChannel {
  ControlChannel* view;
  HANDLE section;
  SECURITY_ATTRIBUTES eventSa;  // no descriptor when CreateMyDACL failed: default security
};

// Opens the existing section; never creates, zeroes or resizes it. Returns 0, or the exit
// code the worker ends with: WORKER_EXIT_NO_CHANNEL, WORKER_EXIT_NO_VIEW.
int OpenWorkerChannel(WorkerChannel* out, const ChannelLog* log);
void CloseWorkerChannel(WorkerChannel* channel);
