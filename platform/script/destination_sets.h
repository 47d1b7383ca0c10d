// The host class "Vendrel.DestinationSets" through which scripts reach the proxy's destination
// sets (the "destsets" file of vendrel-proxy's configuration folder, which the proxy's deny and
// allow rules name). An object reads the sets when it is made and keeps its changes until Save.
//
// Members (names in any case):
//   Names()               the set names, one a line, in file order
//   Exists(set)           True when the set is there (names compared without case)
//   Create(set)           True when made, False when it was there
//   Contains(set, entry)  True when the set holds the entry (without case)
//   Add(set, entry)       True when added, False when it was there; fails for a missing set
//   Save()                writes the changes (merged with what others wrote meanwhile); True
// Set names: 1 to 254 characters without TAB, line breaks or control characters. Entries: a host
// name, an address, or "*." and a domain (letters, digits, ".", "-", "_", ":"), at most 253.
#pragma once

#include "platform/script/script.h"

// The class, over $VENDREL_ROOT/etc/vendrel-proxy/destsets.
const ScriptClass* DestinationSetsClass();
