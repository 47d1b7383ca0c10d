// Listeners, the accept loops, one thread per connection, and the orderly stop.
#pragma once

#include <string>

#include "host/proxy_state.h"

// Opens every listener of state->config (printing "listening on ADDR:PORT" for each).
bool OpenListeners(ProxyState* state, std::string* error);

// Starts one accept thread per listener.
bool StartAccepting(ProxyState* state, std::string* error);

// Stops accepting, wakes idle connections, waits up to the grace time for requests in flight,
// then cuts the remaining sockets and waits briefly for their threads. Returns how many
// connections were still running at the end.
unsigned StopServing(ProxyState* state);

// Raises the open-file limit to its hard maximum.
void RaiseFileLimit();
