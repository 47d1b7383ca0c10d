// The destination-set script host: "zivadiextension.vbs" of the product folder, whose function
// AddSiteToDestinationSet(site, set, "not in use") adds a site to one of the proxy's destination
// sets (through the host class of platform/script/destination_sets.h).
#pragma once

#include "service/service_state.h"

constexpr DWORD DESTINATION_SET_SCRIPT_TIMEOUT = 60000;  // ms

// text holds "<site> <set name>" (the set name is everything after the first blank) and gets
// the answer: the script's value (at most 100 characters) or an error text. 1 after the script
// ran, 0 when the input has no blank or the script cannot be opened, read or loaded.
int RunDestinationSetScript(ServiceState* s, char (&text)[1024]);
