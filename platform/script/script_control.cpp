// The Script Control: options, the engine of the chosen language and the Error object.
#include <strings.h>
#include <time.h>

#include <cstdio>
#include <new>

#include "platform/base/text.h"
#include "platform/script/script.h"
#include "platform/script/script_engines.h"

namespace {

constexpr int kMaxClasses = 8;

enum class Language { None, JScript, VBScript };

}  // namespace

struct ScriptControl {
  Language language = Language::None;
  bool allowUI = true;
  DWORD timeout = SCRIPT_DEFAULT_TIMEOUT;
  // At most one of js and vb is set, because MakeEngine drops both before it makes one;
  // ScriptAddCode and ScriptRun pick the engine by which pointer is not null.
  JsEngine* js = nullptr;
  VbEngine* vb = nullptr;
  // The control neither copies nor frees these classes, so each must outlive its use here. They
  // stay through ScriptReset and a change of language.
  const ScriptClass* classes[kMaxClasses] = {};
  int classCount = 0;
  bool hasError = false;
  // Meaningful only while hasError is true; an older error's text can remain here after a good
  // call.
  ScriptError error = {};
};

uint64_t ScriptClockMs() {
  timespec now{};
  // 12 s and 345678901 ns give 12345: the division drops what is left below a millisecond.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void SetScriptError(ScriptError* error, uint32_t number, int line, const char* description) {
  error->number = number;
  error->line = line;
  CopyText(error->description, description);
}

const char* ScriptResultText(ScriptResult result) {
  switch (result) {
    case ScriptResult::Ok: return "ok";
    case ScriptResult::Error: return "script error";
    case ScriptResult::Unexpected: return "no script engine";
    case ScriptResult::InvalidArg: return "invalid argument";
    case ScriptResult::OutOfMemory: return "out of memory";
    case ScriptResult::NotSupported: return "language not supported";
  }
  return "unknown";
}

namespace {

// The pointers are cleared because callers test js before vb: a js left set after a change to
// VBScript would still be the one called.
void DropEngine(ScriptControl* c) {
  JsDestroy(c->js);
  c->js = nullptr;
  VbDestroy(c->vb);
  c->vb = nullptr;
}

// A fresh engine of the control's language.
ScriptResult MakeEngine(ScriptControl* c) {
  // The old engine goes first, with the code and state it held. If the new one cannot be made, the
  // control is left without an engine and ScriptAddCode answers Unexpected.
  DropEngine(c);
  const ScriptHost host{c->classes, c->classCount, c->allowUI};
  if (c->language == Language::JScript) {
    c->js = JsCreate(&host);
    return c->js ? ScriptResult::Ok : ScriptResult::OutOfMemory;
  }
  if (c->language == Language::VBScript) {
    c->vb = VbCreate(&host);
    return c->vb ? ScriptResult::Ok : ScriptResult::OutOfMemory;
  }
  // With no language chosen there is nothing to make, which counts as success: ScriptReset on a
  // new control answers Ok.
  return ScriptResult::Ok;
}

// Every call starts without an Error object; a script error sets it.
ScriptResult Answer(ScriptControl* c, ScriptResult result) {
  // Other failures, such as OutOfMemory, clear the flag too. Calls refused with InvalidArg do not
  // come through here, so an earlier Error object stays.
  c->hasError = result == ScriptResult::Error;
  return result;
}

}  // namespace

ScriptControl* ScriptControlCreate() { return new (std::nothrow) ScriptControl; }

void ScriptControlRelease(ScriptControl* c) {
  if (c == nullptr) return;
  DropEngine(c);
  delete c;
}

ScriptResult ScriptSetLanguage(ScriptControl* c, const char* language) {
  if (c == nullptr || language == nullptr) return ScriptResult::InvalidArg;
  // Letter case is ignored. An unknown name returns before MakeEngine, so the previous language,
  // engine and code stay in place.
  if (strcasecmp(language, "JScript") == 0)
    c->language = Language::JScript;
  else if (strcasecmp(language, "VBScript") == 0)
    c->language = Language::VBScript;
  else
    return Answer(c, ScriptResult::NotSupported);
  return Answer(c, MakeEngine(c));
}

ScriptResult ScriptSetAllowUI(ScriptControl* c, bool allow) {
  if (c == nullptr) return ScriptResult::InvalidArg;
  // The VBScript engine takes the option when it is made; a change remakes it, as a change
  // of language would, only while no code was added yet.
  c->allowUI = allow;
  if (c->vb != nullptr) return Answer(c, MakeEngine(c));
  return Answer(c, ScriptResult::Ok);
}

ScriptResult ScriptSetTimeout(ScriptControl* c, DWORD milliseconds) {
  if (c == nullptr) return ScriptResult::InvalidArg;
  c->timeout = milliseconds == 0 ? SCRIPT_NO_TIMEOUT : milliseconds;
  return Answer(c, ScriptResult::Ok);
}

ScriptResult ScriptAddClass(ScriptControl* c, const ScriptClass* cls) {
  if (c == nullptr || cls == nullptr || cls->name == nullptr) return ScriptResult::InvalidArg;
  if (c->classCount >= kMaxClasses) return Answer(c, ScriptResult::OutOfMemory);
  c->classes[c->classCount++] = cls;
  // A running engine was made from the shorter list, so it is remade to learn the class. Code
  // added before is lost, so classes belong before code.
  if (c->js != nullptr || c->vb != nullptr) return Answer(c, MakeEngine(c));
  return Answer(c, ScriptResult::Ok);
}

ScriptResult ScriptAddCode(ScriptControl* c, const char* code) {
  if (c == nullptr || code == nullptr) return ScriptResult::InvalidArg;
  if (c->js != nullptr) return Answer(c, JsAddCode(c->js, code, c->timeout, &c->error));
  if (c->vb != nullptr) return Answer(c, VbAddCode(c->vb, code, c->timeout, &c->error));
  return Answer(c, ScriptResult::Unexpected);
}

ScriptResult ScriptReset(ScriptControl* c) {
  if (c == nullptr) return ScriptResult::InvalidArg;
  return Answer(c, MakeEngine(c));
}

ScriptResult ScriptRun(ScriptControl* c, const char* procedure, const char* const* args,
                       int count, char* result, size_t width) {
  if (c == nullptr || procedure == nullptr || (count > 0 && args == nullptr) || count < 0)
    return ScriptResult::InvalidArg;
  // Emptied first, so a failed run leaves an empty text and not the caller's old bytes.
  if (result != nullptr && width > 0) result[0] = '\0';
  std::string text;
  ScriptResult r;
  if (c->js != nullptr)
    r = JsRun(c->js, procedure, args, count, c->timeout, &text, &c->error);
  else if (c->vb != nullptr)
    r = VbRun(c->vb, procedure, args, count, c->timeout, &text, &c->error);
  else
    r = ScriptResult::Unexpected;
  if (r == ScriptResult::Ok && result != nullptr) CopyText(result, width, text.c_str());
  return Answer(c, r);
}

const ScriptError* ScriptGetError(const ScriptControl* c) {
  // The pointer leads into the control: it ends with ScriptControlRelease, and a later script
  // error can overwrite what it shows.
  return c != nullptr && c->hasError ? &c->error : nullptr;
}
