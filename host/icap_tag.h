// The ISTag the ICAP service answers with: it changes whenever an engine instance's signature
// set changes, so that an ICAP client's cache of scanned answers is dropped with the old set.
#pragma once

#include <string>

// "VENDREL-" and a hexadecimal digest of the engines' signature dates in the control channel
// (read at most once a second). Before the channel exists the dates count as none.
std::string CurrentIcapTag();
