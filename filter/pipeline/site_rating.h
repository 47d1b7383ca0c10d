// The site rating client: each visited site is rated once by the service's rating script,
// through the channel's rating slots, and the answer is kept in the site's SiteHistory record
// (RatingCode, RatingText) for the monitoring pages.
#pragma once

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/request_object.h"
#include "platform/isapi/httpfilt.h"

// Rating codes the client sets itself (others are the leading number of the service's answer).
constexpr BYTE kRatingNone = 0;
constexpr BYTE kRatingInProgress = 1;
constexpr BYTE kRatingTimeout = 2;
constexpr BYTE kRatingOff = 3;
constexpr BYTE kRatingFailed = 4;
constexpr BYTE kRatingAllowed = 5;
constexpr BYTE kRatingClientExcluded = 6;
constexpr BYTE kRatingBlocked = 7;
constexpr BYTE kRatingSiteExcluded = 255;

constexpr int kRatingAttempts = 70;          // looks and slot attempts, 100 ms apart
constexpr DWORD kRatingLookMs = 100;
constexpr DWORD kRatingExtraWaitMs = 2000;   // beyond the script's time limit
constexpr DWORD kRatingErrorMemoryMs = 30000;

// True when the rating slots were set up at start-up (the event of slot 0 was opened).
bool SiteRatingSetUp();

// Rates obj's host when its record holds no final rating yet. May block the calling thread up
// to 7 seconds for a slot plus the time limit and 2 seconds for the answer. Returns the site's
// rating code afterwards; 255 or 6 for an excluded site or client (also when the record holds
// another code); 0 when nothing was looked at (no slots, no store, URL out of range).
BYTE RateSite(RequestObject* obj, DWORD tag);

// A response of a site rated 7 while "BlockRatedSites" is on: a record in the day's
// blocked-request log, the web interface's block notice instead of the response, the request
// released.
// Returns the handler's answer (kFinished; kError when part of the response was sent already).
HandlerResult RefuseRatedSite(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw,
                              RequestObject* obj);

// The categories of a site's rating text as a refusal shows them: the text without its leading
// code and blank ("7 [Malware]" gives "[Malware]").
const char* RatingCategories(const char* ratingText);

// Forgets the remembered error (tests).
void ForgetRatingError();
