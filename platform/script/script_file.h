// One run of a function of a script file, as the destination-set callers make it: the file read
// afresh (at most SCRIPT_FILE_MAX bytes) into a new control of the language with the
// destination-set class, the user interface off, the time limit, the code added, the function
// run with the arguments.
#pragma once

#include <string>

#include "platform/script/script.h"

constexpr DWORD SCRIPT_FILE_MAX = 36864;

enum class ScriptFileOutcome {
  Ran,         // text holds the function's value
  OpenFailed,  // the file cannot be opened
  ReadFailed,  // the file cannot be read
  NoEngine,    // the control or its language cannot be had
  Failed,      // AddCode or Run failed: result, and error when the engine gave an Error object
};

struct ScriptFileRun {
  ScriptFileOutcome outcome = ScriptFileOutcome::NoEngine;
  ScriptResult result = ScriptResult::Ok;
  bool hasError = false;
  ScriptError error = {};
  std::string text;
};

void RunScriptFile(const char* path, const char* language, const char* procedure,
                   const char* const* args, int count, DWORD timeout, ScriptFileRun* run);
