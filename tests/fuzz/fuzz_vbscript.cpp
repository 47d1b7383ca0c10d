// The VBScript interpreter on arbitrary code: the input, cut at its first NUL, is added as code
// (compiled and its top level run) and then its function "Main" is run with two text arguments;
// each call within a time limit, so a loop the input writes ends as a time-out. The limit is
// 10 ms: with 200 ms the inputs that loop (the fuzzer makes many) took four fifths of a run's
// time; 10 ms is still some thousands of statements in a sanitizer build.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/script/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string code(reinterpret_cast<const char*>(data), size);
  ScriptControl* control = ScriptControlCreate();
  if (!control) return 0;
  ScriptSetLanguage(control, "VBScript");
  ScriptSetAllowUI(control, false);
  ScriptSetTimeout(control, 10);
  if (ScriptAddCode(control, code.c_str()) == ScriptResult::Ok) {
    const char* args[] = {"www.example.test", "not in use"};
    char result[256];
    ScriptRun(control, "Main", args, 2, result, sizeof result);
    if (const ScriptError* e = ScriptGetError(control))
      if (e->description[SCRIPT_DESCRIPTION_WIDTH - 1] != '\0') abort();
  }
  ScriptControlRelease(control);
  return 0;
}
