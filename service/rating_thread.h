// The site rating threads, one per rating slot. Until the script host exists every thread
// runs the engine failure loop: each request is answered "4 Failed to initialize ScriptEngine".
#pragma once

#include "platform/kobj/kobj.h"
#include "service/service_state.h"

// The RatingThreadStart callback of the channel sequence; context is the ServiceState.
bool StartRatingThread(void* context, int slot, HANDLE event);

// The body of the thread of one slot; returns when a wait or a reset of the event fails.
void RatingThread(ServiceState* s, int slot, HANDLE event);
