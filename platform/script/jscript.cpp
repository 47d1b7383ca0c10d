// "JScript" on Duktape: one heap per engine instance, an execution time-out checked by the
// interpreter through the heap's udata, and a cap on the heap's memory.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "duktape.h"
#include "platform/script/script_engines.h"

namespace {

constexpr size_t kHeapCap = 64u << 20;  // bytes one script heap may hold

}  // namespace

struct JsEngine {
  duk_context* ctx = nullptr;
  ScriptHost host = {};
  uint64_t deadline = 0;  // ScriptClockMs() at which a run is stopped; 0 no limit
  bool timedOut = false;  // stays set until the call is back here
  size_t allocated = 0;
};

// Called by the interpreter every so many instructions: true stops the running code with a
// RangeError, and keeps stopping it until control is back in the engine's caller.
extern "C" duk_bool_t VendrelScriptTimedOut(void* udata) {
  JsEngine* e = static_cast<JsEngine*>(udata);
  if (e == nullptr) return 0;
  if (e->timedOut) return 1;
  if (e->deadline != 0 && ScriptClockMs() >= e->deadline) e->timedOut = true;
  return e->timedOut ? 1 : 0;
}

namespace {

// Allocations carry their size in front so that the heap's total can be capped.
constexpr size_t kHeader = 16;

void* Alloc(void* udata, duk_size_t size) {
  JsEngine* e = static_cast<JsEngine*>(udata);
  if (size > kHeapCap || e->allocated + size > kHeapCap) return nullptr;
  auto* block = static_cast<unsigned char*>(malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  memcpy(block, &size, sizeof size);
  e->allocated += size;
  return block + kHeader;
}

void Free(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  JsEngine* e = static_cast<JsEngine*>(udata);
  unsigned char* block = static_cast<unsigned char*>(ptr) - kHeader;
  size_t size;
  memcpy(&size, block, sizeof size);
  e->allocated -= size;
  free(block);
}

void* Realloc(void* udata, void* ptr, duk_size_t size) {
  if (ptr == nullptr) return Alloc(udata, size);
  if (size == 0) {
    Free(udata, ptr);
    return nullptr;
  }
  JsEngine* e = static_cast<JsEngine*>(udata);
  unsigned char* block = static_cast<unsigned char*>(ptr) - kHeader;
  size_t old;
  memcpy(&old, block, sizeof old);
  if (size > old && (size > kHeapCap || e->allocated - old + size > kHeapCap)) return nullptr;
  auto* grown = static_cast<unsigned char*>(realloc(block, size + kHeader));
  if (grown == nullptr) return nullptr;
  memcpy(grown, &size, sizeof size);
  e->allocated = e->allocated - old + size;
  return grown + kHeader;
}

// Errors outside a protected call cannot happen here (every entry is protected); should the
// interpreter still give up, the process must not go on with a broken heap.
void Fatal(void* /*udata*/, const char* msg) {
  fprintf(stderr, "script engine fatal error: %s\n", msg ? msg : "");
  abort();
}

void StartClock(JsEngine* e, DWORD timeout) {
  e->timedOut = false;
  e->deadline = (timeout == SCRIPT_NO_TIMEOUT || timeout == 0) ? 0 : ScriptClockMs() + timeout;
}

void StopClock(JsEngine* e) {
  e->deadline = 0;
  e->timedOut = false;
}

uint32_t NumberOfErrorName(const char* name) {
  if (strcmp(name, "SyntaxError") == 0) return SCRIPT_ERR_SYNTAX;
  if (strcmp(name, "ReferenceError") == 0) return SCRIPT_ERR_UNDEFINED;
  if (strcmp(name, "TypeError") == 0) return SCRIPT_ERR_TYPE;
  if (strcmp(name, "RangeError") == 0) return SCRIPT_ERR_RANGE;
  return SCRIPT_ERR_THROWN;
}

// The error value on top of the stack becomes the Error object; pops it. A thrown value that
// is not an Error has no line and is described by its text.
ScriptResult TakeError(JsEngine* e, DWORD timeout, ScriptError* error) {
  duk_context* ctx = e->ctx;
  const bool timedOut = e->timedOut;
  StopClock(e);
  if (timedOut) {
    char text[96];
    snprintf(text, sizeof text, "Script execution timed out after %u ms",
             static_cast<unsigned>(timeout));
    SetScriptError(error, SCRIPT_ERR_TIMEOUT, 0, text);
    duk_pop(ctx);
    return ScriptResult::Error;
  }
  int line = 0;
  uint32_t number = SCRIPT_ERR_THROWN;
  if (duk_is_error(ctx, -1)) {
    duk_get_prop_string(ctx, -1, "lineNumber");
    line = duk_is_number(ctx, -1) ? duk_get_int(ctx, -1) : 0;
    duk_pop(ctx);
    duk_get_prop_string(ctx, -1, "name");
    number = NumberOfErrorName(duk_is_string(ctx, -1) ? duk_get_string(ctx, -1) : "");
    duk_pop(ctx);
  }
  // Describing the value may run script code (a toString of its own); it runs with a short
  // limit of its own.
  e->deadline = ScriptClockMs() + 1000;
  const char* text = duk_safe_to_string(ctx, -1);
  if (e->timedOut) text = "Error";
  if (strstr(text, "alloc failed") != nullptr) number = SCRIPT_ERR_MEMORY;
  SetScriptError(error, number, line, text);
  StopClock(e);
  duk_pop(ctx);
  return ScriptResult::Error;
}

// Host objects. A JScript object made by CreateObject carries the host's object and class in
// hidden properties and one function per member; its finalizer destroys the host's object.

JsEngine* EngineOf(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  return static_cast<JsEngine*>(funcs.udata);
}

void* HiddenPointer(duk_context* ctx, duk_idx_t at, const char* key) {
  duk_get_prop_string(ctx, at, key);
  void* p = duk_get_pointer(ctx, -1);
  duk_pop(ctx);
  return p;
}

duk_ret_t FinalizeObject(duk_context* ctx) {
  auto* cls = static_cast<const ScriptClass*>(HiddenPointer(ctx, 0, DUK_HIDDEN_SYMBOL("class")));
  void* object = HiddenPointer(ctx, 0, DUK_HIDDEN_SYMBOL("object"));
  if (cls != nullptr && object != nullptr && cls->destroy != nullptr) cls->destroy(object);
  duk_push_pointer(ctx, nullptr);
  duk_put_prop_string(ctx, 0, DUK_HIDDEN_SYMBOL("object"));
  return 0;
}

constexpr int kMaxHostArgs = 16;

// Throws an error of type whose line is the calling script's line (an error made in C would
// name the C source's line).
duk_ret_t ThrowAtCaller(duk_context* ctx, duk_errcode_t type, const char* text) {
  duk_push_error_object(ctx, type, "%s", text);
  duk_inspect_callstack_entry(ctx, -2);
  int line = 0;
  if (duk_is_object(ctx, -1)) {
    duk_get_prop_string(ctx, -1, "lineNumber");
    line = duk_get_int(ctx, -1);
    duk_pop(ctx);
  }
  duk_pop(ctx);
  duk_push_string(ctx, "lineNumber");
  duk_push_int(ctx, line);
  duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_FORCE | DUK_DEFPROP_SET_WRITABLE |
                            DUK_DEFPROP_SET_CONFIGURABLE);
  return duk_throw(ctx);
}

duk_ret_t CallMember(duk_context* ctx) {
  const int count = duk_get_top(ctx);
  if (count > kMaxHostArgs) return ThrowAtCaller(ctx, DUK_ERR_RANGE_ERROR, "too many arguments");
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("member"));
  const char* member = duk_get_string(ctx, -1);
  duk_push_this(ctx);
  const duk_idx_t self = duk_get_top_index(ctx);
  auto* cls = duk_is_object(ctx, self) ? static_cast<const ScriptClass*>(
                                             HiddenPointer(ctx, self, DUK_HIDDEN_SYMBOL("class")))
                                       : nullptr;
  void* object = cls ? HiddenPointer(ctx, self, DUK_HIDDEN_SYMBOL("object")) : nullptr;
  if (cls == nullptr || object == nullptr || member == nullptr)
    return ThrowAtCaller(ctx, DUK_ERR_TYPE_ERROR, "not a host object");
  ScriptValue args[kMaxHostArgs];
  for (int i = 0; i < count; ++i) {
    if (duk_is_string(ctx, i)) {
      args[i].kind = ScriptValue::Kind::Text;
      args[i].text = duk_get_string(ctx, i);
    } else if (duk_is_number(ctx, i)) {
      args[i].kind = ScriptValue::Kind::Number;
      args[i].number = duk_get_number(ctx, i);
    } else if (duk_is_boolean(ctx, i)) {
      args[i].kind = ScriptValue::Kind::Boolean;
      args[i].boolean = duk_get_boolean(ctx, i) != 0;
    } else if (!duk_is_null_or_undefined(ctx, i)) {
      args[i].kind = ScriptValue::Kind::Text;
      args[i].text = duk_safe_to_string(ctx, i);
    }
  }
  auto* result = new (std::nothrow) ScriptCallResult;
  if (result == nullptr) return ThrowAtCaller(ctx, DUK_ERR_ERROR, "alloc failed");
  cls->call(object, member, args, count, result);
  if (result->failed) {
    char description[sizeof result->description];
    memcpy(description, result->description, sizeof description);
    description[sizeof description - 1] = '\0';
    delete result;
    return ThrowAtCaller(ctx, DUK_ERR_ERROR, description);
  }
  switch (result->value.kind) {
    case ScriptValue::Kind::Boolean: duk_push_boolean(ctx, result->value.boolean); break;
    case ScriptValue::Kind::Number: duk_push_number(ctx, result->value.number); break;
    case ScriptValue::Kind::Text:
      duk_push_lstring(ctx, result->text.data(), result->text.size());
      break;
    default: duk_push_undefined(ctx); break;
  }
  delete result;
  return 1;
}

duk_ret_t CreateObject(duk_context* ctx) {
  const char* name = duk_require_string(ctx, 0);
  const JsEngine* e = EngineOf(ctx);
  const ScriptClass* cls = nullptr;
  for (int i = 0; i < e->host.classCount && cls == nullptr; ++i)
    if (strcasecmp(e->host.classes[i]->name, name) == 0) cls = e->host.classes[i];
  void* object = cls && cls->create ? cls->create(cls->context) : nullptr;
  if (object == nullptr) {
    char text[160];
    snprintf(text, sizeof text, "cannot create object '%.100s'", name);
    return ThrowAtCaller(ctx, DUK_ERR_TYPE_ERROR, text);
  }
  duk_push_object(ctx);
  duk_push_pointer(ctx, object);
  duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("object"));
  duk_push_pointer(ctx, const_cast<ScriptClass*>(cls));
  duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("class"));
  for (const char* const* m = cls->members; m != nullptr && *m != nullptr; ++m) {
    duk_push_c_function(ctx, CallMember, DUK_VARARGS);
    duk_push_string(ctx, *m);
    duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("member"));
    duk_put_prop_string(ctx, -2, *m);
  }
  duk_push_c_function(ctx, FinalizeObject, 1);
  duk_set_finalizer(ctx, -2);
  return 1;
}

}  // namespace

JsEngine* JsCreate(const ScriptHost* host) {
  JsEngine* e = new (std::nothrow) JsEngine;
  if (e == nullptr) return nullptr;
  e->host = *host;
  e->ctx = duk_create_heap(Alloc, Realloc, Free, e, Fatal);
  if (e->ctx == nullptr) {
    delete e;
    return nullptr;
  }
  if (e->host.classCount > 0) {
    duk_push_c_function(e->ctx, CreateObject, 1);
    duk_put_global_string(e->ctx, "CreateObject");
  }
  return e;
}

void JsDestroy(JsEngine* e) {
  if (e == nullptr) return;
  if (e->ctx != nullptr) duk_destroy_heap(e->ctx);
  delete e;
}

ScriptResult JsAddCode(JsEngine* e, const char* code, DWORD timeout, ScriptError* error) {
  duk_context* ctx = e->ctx;
  StartClock(e, timeout);
  duk_push_string(ctx, "script");
  if (duk_pcompile_lstring_filename(ctx, 0, code, strlen(code)) != 0 ||
      duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS)
    return TakeError(e, timeout, error);
  StopClock(e);
  duk_pop(ctx);
  return ScriptResult::Ok;
}

namespace {

// Calls the function on the stack below its arguments in a protected call, and converts the
// result to text (inside the same time limit: a result's toString is script code).
duk_ret_t CallAndConvert(duk_context* ctx, void* udata) {
  const int count = *static_cast<int*>(udata);
  duk_call(ctx, count);
  if (duk_is_undefined(ctx, -1) || duk_is_null(ctx, -1)) {
    duk_pop(ctx);
    duk_push_string(ctx, "");
  } else {
    duk_to_string(ctx, -1);
  }
  return 1;
}

}  // namespace

ScriptResult JsRun(JsEngine* e, const char* procedure, const char* const* args, int count,
                   DWORD timeout, std::string* result, ScriptError* error) {
  duk_context* ctx = e->ctx;
  if (!duk_check_stack(ctx, count + 8)) return ScriptResult::OutOfMemory;
  duk_push_global_object(ctx);
  const bool found = duk_get_prop_string(ctx, -1, procedure) != 0;
  duk_remove(ctx, -2);
  if (!found || !duk_is_callable(ctx, -1)) {
    duk_pop(ctx);
    char text[160];
    snprintf(text, sizeof text, "ReferenceError: identifier '%.100s' undefined", procedure);
    SetScriptError(error, SCRIPT_ERR_UNDEFINED, 0, text);
    return ScriptResult::Error;
  }
  for (int i = 0; i < count; ++i) duk_push_string(ctx, args[i] ? args[i] : "");
  StartClock(e, timeout);
  int n = count;
  if (duk_safe_call(ctx, CallAndConvert, &n, count + 1, 1) != DUK_EXEC_SUCCESS)
    return TakeError(e, timeout, error);
  StopClock(e);
  size_t length = 0;
  const char* text = duk_get_lstring(ctx, -1, &length);
  result->assign(text ? text : "", text ? length : 0);
  duk_pop(ctx);
  return ScriptResult::Ok;
}
