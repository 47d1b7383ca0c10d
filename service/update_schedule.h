// Engine update scheduling and deployment: when to check, and how a downloaded set goes into
// the stopped instance's folder and that instance is started.
#pragma once

#include "service/service_state.h"

// File times in 100 ns units.
constexpr ULONGLONG FIRST_CHECK_DELAY = 4200000000ULL;  // 7 minutes after the service starts
constexpr ULONGLONG RETRY_DELAY = 7200000000ULL;        // 12 minutes after a failed check
constexpr ULONGLONG HOUR_UNITS = 36000000000ULL;

// One pass for one engine (the loop runs Kaspersky, then BitDefender).
void ScheduleUpdate(ServiceState* s, ChannelEngine engine);
// Empties folder (ending with "/"): files deleted, subfolders cleared and removed. False when it
// cannot be listed or a file directly in it could not be deleted (logged).
bool ClearFolder(ServiceState* s, const char* folder);
// Starts a check thread for the engine: CheckSignatureFolder when a signature folder is set,
// else CheckForUpdate.
void StartUpdateThread(ServiceState* s, ChannelEngine engine);
