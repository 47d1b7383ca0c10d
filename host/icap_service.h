// The ICAP service beside the proxy (RFC 3507): a listener of its own, one thread per ICAP
// connection, and each REQMOD or RESPMOD transaction offered to the filters like a request the
// proxy relays, so that an ICAP client gets the same typing, holding, scanning and refusals.
#pragma once

#include <string>

#include "host/proxy_state.h"

// Opens the ICAP listener of state->config.icap (printing "ICAP service on ADDR:PORT") and
// starts accepting on it. Nothing when the service is off. The listener is closed by
// StopServing like the proxy's own; its connections are counted and cut with the proxy's.
bool StartIcapService(ProxyState* state, std::string* error);
