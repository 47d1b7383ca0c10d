// The filter's one call for having a saved download scanned: ScanFile hands the request's temp
// file to a free scan slot of the active instance of each engine switched on, waits for the
// answers (keeping a status window alive meanwhile) and returns the verdict.
#pragma once

#include "filter/pipeline/request_object.h"
#include "platform/isapi/httpfilt.h"
#include "platform/time/systime.h"

// Outcome codes per engine.
constexpr int kScanNotInvolved = 0;
constexpr int kScanClean = 2;
constexpr int kScanFinding = 3;  // a finding, or the engine's own scan failure
constexpr int kScanNotScanned = 5;

constexpr size_t kVerdictSize = 512;

// Waits of the call, in milliseconds (the tick clock, so the time seam drives them).
constexpr DWORD kScanSlotWait = 27000;
constexpr DWORD kScanAnswerWait = 3000;
constexpr int kScanMaxWaits = 500;

// Scans obj's temp file with the engines switched on in the plug-in's settings, through the
// plug-in's channel state (g_plugin.channel, whose event tables the call fills on first use of
// a slot); without a channel view it fails as if no engine were running. verdict is a
// zeroed kVerdictSize buffer that the call appends to (never past its end). pfc and keepAlive:
// a status window gets a keep-alive script every wait. The outcome codes and signature dates
// are written only when given. 0 = every engine in use answered without a finding; 1 otherwise
// (a finding, a failure, no answer, or no engine switched on).
int ScanFile(RequestObject* obj, HTTP_FILTER_CONTEXT* pfc, char* verdict, BOOL keepAlive,
             int* bdOutcome = nullptr, int* kavOutcome = nullptr, FILETIME* bdDate = nullptr,
             FILETIME* kavDate = nullptr);
