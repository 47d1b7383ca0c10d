// The scan whitelist: sites, client addresses and users whose traffic is never scanned.
#pragma once

#include "filter/pipeline/request_object.h"

// 1 when obj's host (filled by ExtractHost), client address or user name is excluded from
// scanning by g_plugin.settings (ScanExcludedURLs, ScanExcludedIPs), else 0.
BOOL IsScanExcluded(const RequestObject* obj, DWORD tag);
