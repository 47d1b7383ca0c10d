// The Script Control: one script engine instance with its language, options, code and the
// Error object of the last failed call. "JScript" runs on Duktape, "VBScript" on our own
// interpreter. An instance is used by one thread at a time; instances share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/wintypes.h"

// What a call of the control answers. Error: the script or the engine raised an error that the
// Error object describes (ScriptGetError); every other failure leaves no Error object.
enum class ScriptResult : uint32_t {
  Ok = 0,
  Error = 0x80020009,        // the Error object holds the number, line and description
  Unexpected = 0x8000FFFF,   // no language set yet, or the engine is gone
  InvalidArg = 0x80070057,   // a missing text or name
  OutOfMemory = 0x8007000E,  // the engine or a copy could not be had
  NotSupported = 0x80004001  // a language other than "JScript" and "VBScript"
};
const char* ScriptResultText(ScriptResult result);

// Error numbers the Error object carries (README.md lists which error gives which).
constexpr uint32_t SCRIPT_ERR_SYNTAX = 0x800A03EA;
constexpr uint32_t SCRIPT_ERR_UNDEFINED = 0x800A1391;
constexpr uint32_t SCRIPT_ERR_TYPE = 0x800A01B6;
constexpr uint32_t SCRIPT_ERR_RANGE = 0x800A01C5;
constexpr uint32_t SCRIPT_ERR_THROWN = 0x800A139E;
constexpr uint32_t SCRIPT_ERR_TIMEOUT = 0x800A2329;
constexpr uint32_t SCRIPT_ERR_MEMORY = 0x800A0007;
constexpr uint32_t SCRIPT_ERR_UI = 0x800A0046;  // a user interface call while AllowUI is off

constexpr size_t SCRIPT_DESCRIPTION_WIDTH = 512;

struct ScriptError {
  uint32_t number;
  int line;  // 1-based line of the code added; 0 when the error has none
  char description[SCRIPT_DESCRIPTION_WIDTH];
};

constexpr DWORD SCRIPT_NO_TIMEOUT = 0xFFFFFFFF;  // Timeout -1: no limit
constexpr DWORD SCRIPT_DEFAULT_TIMEOUT = 10000;

struct ScriptControl;

// A new control without a language; null when out of memory.
ScriptControl* ScriptControlCreate();
void ScriptControlRelease(ScriptControl* control);

// "JScript" or "VBScript" (any case). Setting a language discards the code added before.
ScriptResult ScriptSetLanguage(ScriptControl* control, const char* language);
ScriptResult ScriptSetAllowUI(ScriptControl* control, bool allow);
// Milliseconds one AddCode or Run may take; SCRIPT_NO_TIMEOUT (or 0) for no limit.
ScriptResult ScriptSetTimeout(ScriptControl* control, DWORD milliseconds);
// Compiles code and runs its top level (definitions, global statements).
ScriptResult ScriptAddCode(ScriptControl* control, const char* code);
// Discards every piece of code and state; language and options stay.
ScriptResult ScriptReset(ScriptControl* control);
// Runs the top-level function procedure with string arguments; its return value as text, cut
// to width (numbers as the language writes them, nothing for an empty value).
ScriptResult ScriptRun(ScriptControl* control, const char* procedure, const char* const* args,
                       int count, char* result, size_t width);
// The Error object of the last call that answered ScriptResult::Error; null otherwise.
const ScriptError* ScriptGetError(const ScriptControl* control);

// Host objects: scripts make them with CreateObject(name). A class's methods and properties
// are reached through one call; arguments and results are values of this kind.
struct ScriptValue {
  enum class Kind { Empty, Boolean, Number, Text, Object } kind = Kind::Empty;
  bool boolean = false;
  double number = 0;
  const char* text = nullptr;  // Text: valid during the call (the host copies what it keeps)
  void* object = nullptr;      // Object: an instance made by a host class
  const struct ScriptClass* objectClass = nullptr;
};

// What a member call answers into: set a value (a Text value's characters go into text), or
// fail with a description.
struct ScriptCallResult {
  ScriptValue value;
  std::string text;
  char description[256] = {};
  bool failed = false;
};

struct ScriptClass {
  const char* name;  // "Vendrel.DestinationSets"
  // The members by name, null-terminated: JScript objects get one method for each; VBScript
  // asks call for any name.
  const char* const* members;
  void* (*create)(void* context);  // null: the object cannot be made
  void (*destroy)(void* object);
  // A method call or a property read (count 0) of member name, any case.
  void (*call)(void* object, const char* member, const ScriptValue* args, int count,
               ScriptCallResult* result);
  void* context;
};

// Makes class available to CreateObject(name) in this control, in both languages (a control
// keeps at most 8 classes). Classes added after the language was set remake the engine.
ScriptResult ScriptAddClass(ScriptControl* control, const ScriptClass* cls);
