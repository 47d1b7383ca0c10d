// The engine update check: fetch the update server's version file through the proxy, compare it
// with the local one, and fetch the package when the server's set is newer.
#pragma once

#include "platform/base/wintypes.h"
#include "service/service_state.h"

// Where updates come from; registry values under the product key, read at each check. The
// password is never logged.
struct UpdateSettings {
  char server[256];    // "UpdateServer", default "updates.vendrel.invalid"
  DWORD port;          // "UpdatePort", default 80, 443 with UpdateHttps
  char user[128];      // "UpdateUser", default "vendrel-upd"
  char password[128];  // "UpdatePassword", default "" (set the update server's)
  char proxy[128];     // "UpdateProxy", default "127.0.0.1:8080"
  DWORD https;         // "UpdateHttps" REG_DWORD 1: HTTPS through the proxy, default 0
  // "UpdatePublicKey": the key every version file and package must be signed with (base64 of
  // its 32 bytes, common/package_signature.h); "" none.
  char publicKey[128];
  // "UpdateAllowUnsigned" REG_DWORD 1: without a public key, take unsigned sets (a warning at
  // every check). With a key set it changes nothing: signatures are always checked.
  DWORD allowUnsigned;
};
void ReadUpdateSettings(UpdateSettings* out);
// The default "UpdateServer": a name under ".invalid", which never resolves.
constexpr char kNoUpdateServer[] = "updates.vendrel.invalid";
// False while no update server is set (empty, or a name under ".invalid"): the scheduler then
// says so at once instead of asking the proxy for a name that never resolves, whose error page
// came only after every retry.
bool UpdateServerSet(const UpdateSettings& settings);

// The thread body: one check, reported through the engine's outcome, failure reason, update
// status field and the log.
void CheckForUpdate(ServiceState* s, ChannelEngine engine);
// 1 when the exchange completed (up to date, or the package downloaded), 0 when it failed;
// *upToDate 1 when the server's set is not newer; reason (1,024 bytes) gets the failure,
// status (the engine's update status field) the progress.
int DownloadUpdate(ServiceState* s, ChannelEngine engine, const UpdateSettings& settings,
                   int* upToDate, char (&reason)[UPDATE_REASON_WIDTH], char (&status)[256]);

// Files in the product folder: the downloaded version file and package, the local version file.
// The text of the notification mail after a failed update of engine ("%s": the reason), for
// downloads and signature folders alike.
const char* UpdateFailureMailFormat(ChannelEngine engine);
void DownloadedVersionPath(char (&out)[SERVICE_PATH_WIDTH + 32], const char* folder,
                           ChannelEngine engine);
void DownloadedPackagePath(char (&out)[SERVICE_PATH_WIDTH + 32], const char* folder,
                           ChannelEngine engine);
void LocalVersionPath(char (&out)[SERVICE_PATH_WIDTH + 32], const char* folder,
                      ChannelEngine engine);
