// The filter's one call for having a saved download scanned: ScanFile hands the request's temp
// file to a free scan slot of the active instance of each engine switched on, waits for the
// answers (keeping a status window alive meanwhile) and returns the verdict.
#pragma once

#include "filter/pipeline/request_object.h"
#include "platform/isapi/httpfilt.h"
#include "platform/time/systime.h"

// What became of one engine in a call; the numbers are what the status window shows.
enum class ScanOutcome : int {
  kNotInvolved = 0,
  kClean = 2,
  kFinding = 3,     // a finding, or the engine's own scan failure (its result began with "7")
  kNotScanned = 5,  // no slot, engine not running, time-out or another failure
};
const char* ScanOutcomeText(ScanOutcome outcome);

// The call's answer.
enum class ScanVerdict {
  kClean,     // every engine in use answered without a finding
  kNotClean,  // a finding, a failure, no answer, or no engine switched on
};
const char* ScanVerdictText(ScanVerdict verdict);

constexpr size_t kVerdictSize = 512;

// Waits of the call, in milliseconds (the tick clock, so the time seam drives them).
constexpr DWORD kScanSlotWait = 27000;
constexpr DWORD kScanAnswerWait = 3000;
constexpr int kScanMaxWaits = 500;

// Scans obj's temp file with the engines switched on in the plug-in's settings, through the
// plug-in's channel state (g_plugin.channel, whose event tables the call fills on first use of
// a slot); without a channel view it fails as if no engine were running. verdict is a
// zeroed kVerdictSize buffer that the call appends to (never past its end). pfc and keepAlive:
// a status window gets a keep-alive script every wait; with pfc and without keepAlive, a held
// download's header kept aside goes out during the waits once it is due (HeadDue). The outcomes and signature dates are
// written only when given.
ScanVerdict ScanFile(RequestObject* obj, HTTP_FILTER_CONTEXT* pfc, char* verdict, BOOL keepAlive,
                     ScanOutcome* bdOutcome = nullptr, ScanOutcome* kavOutcome = nullptr,
                     FILETIME* bdDate = nullptr, FILETIME* kavDate = nullptr);
