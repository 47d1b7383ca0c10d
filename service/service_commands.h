// What the supervision loop answers through the channel: the ServiceCommand exchange and
// the unsafe-sites update request, and the two actions a command leads to.
#pragma once

#include "service/service_state.h"

// One pass of ServiceCommand handling: a posted command is taken, acted on and answered.
void HandleServiceCommand(ServiceState* s);
// One pass of the unsafe-sites request: answered as switched off.
void HandleUnsafeDbUpdate(ServiceState* s);

// Runs the destination-set script on "<site> <set name>" and leaves its answer in text.
// Until the script host exists, the answer is the engine failure text.
void RunDestinationSetScript(ServiceState* s, char (&text)[1024]);
