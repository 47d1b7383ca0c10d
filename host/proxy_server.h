// Listeners, the accept loops, one thread per connection, and the orderly stop.
#pragma once

#include <string>

#include "host/proxy_state.h"

// Opens every listener of state->config (printing "listening on ADDR:PORT" for each).
bool OpenListeners(ProxyState* state, std::string* error);

// Starts one accept thread per listener.
bool StartAccepting(ProxyState* state, std::string* error);

struct StopReport {
  unsigned connections_left;  // connection threads still running at the end
  bool filters_idle;          // no thread is inside a filter: TerminateFilter may run
};

// Stops accepting, wakes idle connections, waits up to the grace time for requests in flight,
// then cuts the remaining sockets and waits briefly for their threads; then closes the filter
// gate and waits (bounded) until no thread is inside a filter.
StopReport StopServing(ProxyState* state);

// Raises the open-file limit to its hard maximum.
void RaiseFileLimit();
