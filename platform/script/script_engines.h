// The two engines behind the Script Control. Each call answers Ok or Error (with *error filled)
// or OutOfMemory; timeout is in milliseconds, SCRIPT_NO_TIMEOUT for none.
#pragma once

#include <string>

#include "platform/script/script.h"

// Monotonic milliseconds: script limits run on real time, never on the tests' time seam.
uint64_t ScriptClockMs();
// Fills *error; the description is cut to its field.
void SetScriptError(ScriptError* error, uint32_t number, int line, const char* description);

// What the control gives an engine when it makes it.
struct ScriptHost {
  const ScriptClass* const* classes;
  int classCount;
  bool allowUI;
};

struct JsEngine;
JsEngine* JsCreate(const ScriptHost* host);
void JsDestroy(JsEngine* engine);
ScriptResult JsAddCode(JsEngine* engine, const char* code, DWORD timeout, ScriptError* error);
ScriptResult JsRun(JsEngine* engine, const char* procedure, const char* const* args, int count,
                   DWORD timeout, std::string* result, ScriptError* error);

struct VbEngine;
VbEngine* VbCreate(const ScriptHost* host);
void VbDestroy(VbEngine* engine);
ScriptResult VbAddCode(VbEngine* engine, const char* code, DWORD timeout, ScriptError* error);
ScriptResult VbRun(VbEngine* engine, const char* procedure, const char* const* args, int count,
                   DWORD timeout, std::string* result, ScriptError* error);
