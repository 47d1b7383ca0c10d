// The site rating threads, one per rating slot: each loads "SiteJudge.js" into a script engine
// of its own and answers the sites the filter posts into its slot with the script's rating.
#pragma once

#include "platform/kobj/kobj.h"
#include "platform/script/script.h"
#include "service/service_state.h"

constexpr size_t RATING_SCRIPT_BUFFER = 37888;
constexpr DWORD RATING_SCRIPT_READ_MAX = 36864;
constexpr size_t RATING_SET_NAME_WIDTH = 63;  // 62 characters

// What one rating thread keeps.
struct RatingThreadState {
  int slot;
  char scriptPath[512];
  char script[RATING_SCRIPT_BUFFER];
  bool loaded;
  ScriptControl* engine;     // null: every request gets the engine failure answer
  ScriptClass categories;    // "Vendrel.Categories" for the script
  bool codeFailed;           // AddCode raised an error: every run answers it
  ScriptError codeError;
};

// The RatingThreadStart callback of the channel sequence; context is the ServiceState.
bool StartRatingThread(void* context, int slot, HANDLE event);

// The body of the thread of one slot; returns when a wait or a reset of the event fails.
void RatingThread(ServiceState* s, int slot, HANDLE event);

// Thread start: the script path, the script text, the engine with the script added. False
// when there is no engine (the thread then answers with the engine failure loop).
bool PrepareRatingThread(ServiceState* s, RatingThreadState* t);
// The site in the thread's slot rated into the slot's answer (request loop steps 2 to 7); the
// number of the question answered, which the answer carries.
uint32_t ServeRatingRequest(ServiceState* s, RatingThreadState* t);
// The engine and whatever the thread holds, for a thread that ends (tests).
void ReleaseRatingThread(RatingThreadState* t);

// The destination set of a "7 " answer: the text between the first "[" after the first
// character and the next "]" when it has 2 to 62 characters, else "Adult".
void RatingSetName(const char* answer, char (&name)[RATING_SET_NAME_WIDTH]);
