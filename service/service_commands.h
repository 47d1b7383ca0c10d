// What the supervision loop answers through the channel: the ServiceCommand exchange and
// the unsafe-sites update request.
#pragma once

#include "service/service_state.h"

// One pass of ServiceCommand handling: a posted command is taken, acted on and answered.
void HandleServiceCommand(ServiceState* s);
// One pass of the unsafe-sites request: answered as switched off.
void HandleUnsafeDbUpdate(ServiceState* s);

