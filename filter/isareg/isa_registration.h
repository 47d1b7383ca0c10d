// Registration of the plug-in in the proxy's configuration (DllRegisterServer and
// DllUnregisterServer): the access rights of the product folder, the plug-in file and the
// product's registry keys, and the web filter with its references on the array's members.
#pragma once

#include <cstdint>

// What the exports return (an HRESULT-style number).
enum class RegistrationResult : int32_t {
  Ok = 0,              // done; also when already registered, or not registered on removal
  ComFailed = -1,      // the administration layer could not be started
  IsaStepFailed = -2,  // a step of the proxy's configuration failed; the registration log tells
};
const char* RegistrationResultText(RegistrationResult result);

enum class RegistrationAction { Register, Unregister };

// Runs the registration for the plug-in file at pluginFile (its full path). The registration
// log "VedraPlgReg.txt" beside it is deleted first and holds the last problem reported.
RegistrationResult UpdateIsaRegistration(RegistrationAction action, const char* pluginFile);

// Replaces the registration log's content with text (no line end added).
void WriteRegLog(const char* text);
