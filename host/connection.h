// One client connection: requests, authentication, rules, the server side, tunnels, and the
// filter notifications in order. Runs on the connection's own thread.
#pragma once

#include <sys/socket.h>

#include "host/proxy_state.h"

// Serves the accepted client socket until the connection ends, then closes it.
void ServeConnection(ProxyState* state, int client_fd, const sockaddr_storage& peer);
