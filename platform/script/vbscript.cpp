// "VBScript": the interpreter comes with the destination-set script host.
#include "platform/script/script_engines.h"

VbEngine* VbCreate(const ScriptHost*) { return nullptr; }
void VbDestroy(VbEngine*) {}
ScriptResult VbAddCode(VbEngine*, const char*, DWORD, ScriptError*) {
  return ScriptResult::Unexpected;
}
ScriptResult VbRun(VbEngine*, const char*, const char* const*, int, DWORD, std::string*,
                   ScriptError*) {
  return ScriptResult::Unexpected;
}
