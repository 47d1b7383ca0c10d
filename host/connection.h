// One client connection: requests, authentication, rules, the server side, tunnels, and the
// filter notifications in order. Runs on the event loops' threads (host/event_loops.h): one at a
// time, from one wait for bytes to the next.
#pragma once

#include <sys/socket.h>

#include "host/proxy_state.h"

// Serves the accepted client socket (its slot taken) until the connection ends, then closes it
// and gives the slot back. False when it could not be started (shutdown has begun, or the wait
// could not be armed): the socket stays the caller's.
bool StartConnection(ProxyState* state, int client_fd, const sockaddr_storage& peer);
