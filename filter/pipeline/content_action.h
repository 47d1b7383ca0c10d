// The content action: what happens to a typed response (pass, scan holding it back, status
// window, block), from the action table of the settings and the scan whitelist.
#pragma once

#include "filter/pipeline/request_object.h"
#include "filter/state/action_table.h"

// Chooses the action for obj from g_plugin.settings and sets obj->skip, obj->statusWindow and
// obj->postponeSize to match. SCANNER_BLOCK makes the caller end the request.
ScannerAction ChooseAction(RequestObject* obj, DWORD tag);

// Postpone size of a download held back whole until it is scanned, at any size.
constexpr ULONGLONG kPostponeEverything = ~0ull;
