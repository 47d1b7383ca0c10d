// The two engines behind the Script Control. Each call answers Ok or Error (with *error filled)
// or OutOfMemory; timeout is in milliseconds, SCRIPT_NO_TIMEOUT for none.
#pragma once

#include <string>

#include "platform/script/script.h"

// Monotonic milliseconds: script limits run on real time, never on the tests' time seam.
uint64_t ScriptClockMs();
// Fills *error; the description is cut to its field.
void SetScriptError(ScriptError* error, uint32_t number, int line, const char* description);

struct JsEngine;
JsEngine* JsCreate();
void JsDestroy(JsEngine* engine);
ScriptResult JsAddCode(JsEngine* engine, const char* code, DWORD timeout, ScriptError* error);
ScriptResult JsRun(JsEngine* engine, const char* procedure, const char* const* args, int count,
                   DWORD timeout, std::string* result, ScriptError* error);

struct VbEngine;
struct VbHost {
  const ScriptClass* const* classes;
  int classCount;
  bool allowUI;
};
VbEngine* VbCreate(const VbHost* host);
void VbDestroy(VbEngine* engine);
ScriptResult VbAddCode(VbEngine* engine, const char* code, DWORD timeout, ScriptError* error);
ScriptResult VbRun(VbEngine* engine, const char* procedure, const char* const* args, int count,
                   DWORD timeout, std::string* result, ScriptError* error);
