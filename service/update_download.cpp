#include "service/update_download.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>

#include "common/package_signature.h"
#include "common/version_file.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/http/http.h"
#include "platform/registry/registry.h"
#include "service/notification.h"

namespace {

// A send that fails with this counts as a proxy's demand for credentials (status 407).
constexpr DWORD SEND_PROXY_AUTH_ERROR = 12185;
constexpr DWORD READ_CHUNK = 65535;
// More than a signature file ever holds; the rest of a longer answer is read and dropped.
constexpr size_t SIGNATURE_READ_LIMIT = 256;

// The texts that differ between the engines; Kaspersky's marked lines are errors, all of
// BitDefender's are information.
struct DownloadTexts {
  const char* serverVersion;
  const char* serverPackage;
  const char* downloadedVersion;
  const char* downloadedPackage;
  const char* started;
  const char* upToDate;
  const char* downloaded;
  const char* failureMail;
  const char* versionNotOpened;
  const char* packageNotOpened;
  const char* cannotConnect;
  const char* httpStatus;
  const char* compareFailed;
  const char* fileWrite;
  int markedType;  // the log type of the lines the engine marks
};

const DownloadTexts kKavTexts = {
    "/avx/kasperskyss.txt",
    "/avx/kasperskyss.zip",
    "Skasperskyss.txt",
    "Skasperskyss.zip",
    " Kaspersky Update check started.",
    " Kaspersky Current version is up-to-date. %s",
    " New Kaspersky update downloaded. %s",
    "Orlenz Vendrel: Kaspersky virus scanning updates failed to be updated properly: %s",
    " Error: Kaspersky Update Failed to open file Skasperskyss.txt. %d.",
    " Error: Failed to open zip file Skasperskyss.zip. %d.",
    " Cannot connect (12029).",
    " Kaspersky update: Server returned HTTP Status code:%d.",
    " Error: Failed to compare kaspersky versions.",
    " Error: Kaspersky updates failed to access filesystem (%d).",
    CSVLOG_ERROR,
};

const DownloadTexts kBdTexts = {
    "/avx/bitdefender.txt",
    "/avx/bitdefender.zip",
    "Sbitdefender.txt",
    "SBitDefender.zip",
    " Bitdefender update check started.",
    " Current version is up-to-date. %s",
    " New update downloaded. %s",
    "Orlenz Vendrel: The virus scanning updates failed to be updated properly: %s",
    " Error: Failed to open file. %d.",
    " Error: Failed to open zip file. %d.",
    " Cannot connect (12029)",
    " Update HTTP Status code returned:%d.",
    " Error: Failed to compare versions.",
    " Error: Failed to access filesystem (%d).",
    0,
};

const DownloadTexts& TextsOf(ChannelEngine engine) {
  return engine == ENGINE_KAV ? kKavTexts : kBdTexts;
}

__attribute__((format(printf, 2, 3))) void Format(char (&out)[256], const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(out, sizeof out, fmt, args);
  va_end(args);
}

__attribute__((format(printf, 2, 3))) void Reason(char (&out)[UPDATE_REASON_WIDTH],
                                                  const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(out, sizeof out, fmt, args);
  va_end(args);
}

// One exchange with its files and handles, closed in one place.
struct Exchange {
  ServiceState* s;
  const DownloadTexts& t;
  char (&reason)[UPDATE_REASON_WIDTH];
  char (&status)[256];
  int versionFile = -1;
  int packageFile = -1;
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  bool failedCall = false;  // a failure after which step 7 logs the error number

  void Status(const char* text) { CopyText(status, text); }
  void Fail(const char* statusText, const char* reasonText) {
    if (statusText) Status(statusText);
    if (reasonText && !reason[0]) CopyText(reason, reasonText);
  }
};

void CloseRequest(Exchange* x) {
  if (x->request) WinHttpCloseHandle(x->request);
  x->request = nullptr;
}

void CloseFile(int* fd) {
  if (*fd < 0) return;
  FsSetEnd(*fd);
  FsClose(*fd);
  *fd = -1;
}

// Opens a downloaded file for reading and writing, shared, created when absent.
int OpenDownloaded(const char* folder, const char* name) {
  char path[SERVICE_PATH_WIDTH + 32];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  return FsOpen(path, FS_READ | FS_WRITE, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_ALWAYS,
                FS_ATTR_NORMAL);
}

// Steps 5.1 to 5.7 for one phase: the request opened, sent, answered with 200. False with the
// texts set when it failed.
// signed: the name of the file whose signature this is (its absence gets a reason of its own).
bool RequestFile(Exchange* x, const UpdateSettings& settings, const char* path,
                 const char* signedFile = nullptr) {
  char text[256];
  x->request = x->connection
                   ? WinHttpOpenRequest(x->connection, "GET", path, nullptr, nullptr, nullptr,
                                        settings.https ? WINHTTP_FLAG_SECURE : 0)
                   : nullptr;
  if (!x->request) {
    DWORD e = GetLastError();
    ServiceLogf(x->s, 0, " Error: Failed to Open Request %d", static_cast<int>(e));
    Format(text, " Failed to Open Request %d", static_cast<int>(e));
    char r[64];
    snprintf(r, sizeof r, "Failed to Open Request %d", static_cast<int>(e));
    x->Fail(text, r);
    x->failedCall = true;
    return false;
  }
  WINHTTP_PROXY_INFO proxy{WINHTTP_ACCESS_TYPE_NAMED_PROXY, settings.proxy, ""};
  WinHttpSetOption(x->session, WINHTTP_OPTION_PROXY, &proxy, sizeof proxy);
  auto setCredentials = [&] {
    if (WinHttpSetCredentials(x->request, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC,
                              settings.user, settings.password, nullptr))
      return true;
    DWORD e = GetLastError();
    ServiceLogf(x->s, 0, " Error: Failed to set connection security credentials %d",
                static_cast<int>(e));
    Format(text, " Failed to set connection security credentials %d", static_cast<int>(e));
    char r[96];
    snprintf(r, sizeof r, "Failed to set connection security credentials %d", static_cast<int>(e));
    x->Fail(text, r);
    x->failedCall = true;
    return false;
  };
  if (!setCredentials()) return false;

  bool resent = false;
  for (;;) {
    DWORD code = 0;
    if (!WinHttpSendRequest(x->request, nullptr, 0, nullptr, 0, 0, 0)) {
      if (GetLastError() != SEND_PROXY_AUTH_ERROR) {
        x->failedCall = true;
        return false;
      }
      code = 407;
    } else {
      if (!WinHttpReceiveResponse(x->request, nullptr)) {
        DWORD e = GetLastError();
        if (e == ERROR_WINHTTP_CANNOT_CONNECT) {
          x->Fail(x->t.cannotConnect, "Cannot connect (12029)");
        } else if (e == ERROR_WINHTTP_TIMEOUT) {
          x->Fail(" Connection timed out", "Connection timed out");
        } else {
          Format(text, " Connection receiving interupted %d", static_cast<int>(e));
          char r[64];
          snprintf(r, sizeof r, "Connection receiving interupted %d", static_cast<int>(e));
          x->Fail(text, r);
        }
        SetLastError(e);
        x->failedCall = true;
        return false;
      }
      DWORD size = sizeof code;
      if (!WinHttpQueryHeaders(x->request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               nullptr, &code, &size, nullptr)) {
        DWORD e = GetLastError();
        ServiceLogf(x->s, 0, " Error: Failed quering http header %d", static_cast<int>(e));
        Format(text, " Failed quering http header %d", static_cast<int>(e));
        char r[64];
        snprintf(r, sizeof r, "Failed quering http header %d", static_cast<int>(e));
        x->Fail(text, r);
        SetLastError(e);
        x->failedCall = true;
        return false;
      }
    }
    if (code == 200) return true;
    if (code == 401 && !resent) {
      resent = true;
      char host[256];
      Format(host, " Authenticating to %s...", settings.server);
      x->Status(host);
      if (!setCredentials()) return false;
      continue;
    }
    ServiceLogf(x->s, x->t.markedType, x->t.httpStatus, static_cast<int>(code));
    if (signedFile)
      Reason(x->reason, "No signature for %s (HTTP %d code).", signedFile,
             static_cast<int>(code));
    else
      Reason(x->reason, "HTTP %d code.", static_cast<int>(code));
    return false;
  }
}

// Steps 6.1 and 6.3 to 6.5: the body of the open request, into the target file, or (target -1)
// into *text up to SIGNATURE_READ_LIMIT bytes. False with the texts set when it failed.
bool ReceiveBody(Exchange* x, int target, std::string* text, ULONGLONG* total) {
  char line[256];
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(x->request, &available)) {
      const unsigned e = static_cast<unsigned>(GetLastError());
      ServiceLogf(x->s, 0, " Error: Update download interrupted %u", e);
      Format(line, " Update download interrupted %u", e);
      char r[64];
      snprintf(r, sizeof r, "Update download interrupted %u", e);
      x->Fail(line, r);
      SetLastError(e);
      x->failedCall = true;
      return false;
    }
    if (available == 0) return true;
    char buffer[READ_CHUNK];
    DWORD got = 0;
    if (!WinHttpReadData(x->request, buffer, available < READ_CHUNK ? available : READ_CHUNK,
                         &got)) {
      const unsigned e = static_cast<unsigned>(GetLastError());
      ServiceLogf(x->s, 0, " Error: %u in WinHttpReadData.", e);
      if (e == ERROR_WINHTTP_CANNOT_CONNECT)
        x->Fail(nullptr, "Cannot connect (12029)");
      else if (e == ERROR_WINHTTP_TIMEOUT)
        x->Fail(nullptr, "Connection timed out");
      else if (!x->reason[0])
        Reason(x->reason, "Error %u in HttpReadData.", e);
      return false;
    }
    *total += got;
    Format(line, "Update downloading is in progress... (Bytes in: %u)",
           static_cast<unsigned>(*total));
    x->Status(line);
    if (target < 0) {
      if (text->size() < SIGNATURE_READ_LIMIT)
        text->append(buffer, std::min<size_t>(got, SIGNATURE_READ_LIMIT - text->size()));
      continue;
    }
    DWORD written = 0;
    if (!FsWrite(target, buffer, got, &written) || written != got) {
      const int e = static_cast<int>(GetLastError());
      ServiceLogf(x->s, x->t.markedType, x->t.fileWrite, e);
      Format(line, " Failed to access filesystem (%d).", e);
      char r[64];
      snprintf(r, sizeof r, "Error accessing file system (%d).", e);
      x->Fail(line, r);
      SetLastError(static_cast<DWORD>(e));
      x->failedCall = true;
      return false;
    }
  }
}

// One file of the server, requested and received whole (see ReceiveBody).
bool Fetch(Exchange* x, const UpdateSettings& settings, const char* path, int target,
           std::string* text, ULONGLONG* total, const char* signedFile = nullptr) {
  const bool ok = RequestFile(x, settings, path, signedFile) &&
                  ReceiveBody(x, target, text, total);
  if (ok) CloseRequest(x);
  return ok;
}

// The server's name of a file: its path after the last "/".
const char* ServerName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The set text of the downloaded version file, its position left where it was.
void SetTextOf(int versionFile, char (&set)[UPDATE_SET_TEXT_WIDTH]) {
  char head[UPDATE_SET_TEXT_WIDTH] = {};
  const LONGLONG at = FsSeek(versionFile, 0, FS_CURRENT);
  DWORD got = 0;
  FsSeek(versionFile, 0, FS_BEGIN);
  if (!FsRead(versionFile, head, UPDATE_SET_TEXT_WIDTH - 1, &got)) got = 0;
  FsSeek(versionFile, at, FS_BEGIN);
  UpdateSetText(set, head, got);
}

// The signature of a file just received (path on the server, downloaded copy at local),
// fetched from beside it and checked. False with the reason set when it is missing or does not
// verify.
bool Verified(Exchange* x, const UpdateSettings& settings, const UpdateKey& key,
              const char* serverPath, const char* local, const char* set, ULONGLONG* total) {
  const char* name = ServerName(serverPath);
  char path[300];
  snprintf(path, sizeof path, "%s%s", serverPath, UPDATE_SIGNATURE_SUFFIX);
  std::string signature;
  if (!Fetch(x, settings, path, -1, &signature, total, name)) return false;
  char reason[128] = "";
  switch (VerifyUpdateFile(key, name, set, local, signature.data(), signature.size())) {
    case SIGNATURE_GOOD: return true;
    case SIGNATURE_MALFORMED:
      snprintf(reason, sizeof reason, "Signature of %s is malformed.", name);
      break;
    case SIGNATURE_WRONG:
      snprintf(reason, sizeof reason, "Signature of %s does not verify.", name);
      break;
    case SIGNATURE_UNREADABLE:
      snprintf(reason, sizeof reason, "Signature of %s not checked: the file cannot be read.",
               name);
      break;
  }
  ServiceLogf(x->s, CSVLOG_ERROR, " Error: %s", reason);
  char status[256];
  Format(status, " %s", reason);
  x->Fail(status, reason);
  return false;
}

// Whether this check verifies signatures, and with which key: false with the reason set when
// the settings allow no update at all.
bool SigningOf(ServiceState* s, const UpdateSettings& settings, bool* verify, UpdateKey* key,
               char (&reason)[UPDATE_REASON_WIDTH]) {
  *verify = settings.publicKey[0] != '\0';
  if (*verify) {
    if (ParseUpdateKey(settings.publicKey, key)) return true;
    Reason(reason, "UpdatePublicKey is not an Ed25519 public key (base64 of 32 bytes); "
                   "updates are refused.");
  } else if (settings.allowUnsigned == 1) {
    ServiceLog(s, CSVLOG_ERROR,
               " Warning: no UpdatePublicKey is set and UpdateAllowUnsigned is 1: the update "
               "is taken unsigned, unverified.");
    return true;
  } else {
    Reason(reason, "No UpdatePublicKey is set; unsigned updates are refused.");
  }
  ServiceLogf(s, CSVLOG_ERROR, " Error: %s", reason);
  return false;
}

}  // namespace

bool UpdateServerSet(const UpdateSettings& settings) {
  const size_t n = strlen(settings.server), suffix = strlen(".invalid");
  return n != 0 && !(n >= suffix && strcasecmp(settings.server + n - suffix, ".invalid") == 0);
}

void ReadUpdateSettings(UpdateSettings* out) {
  *out = UpdateSettings{};
  if (!RegReadString(SERVICE_SETTINGS_KEY, "UpdateServer", out->server, sizeof out->server) ||
      !out->server[0])
    CopyText(out->server, kNoUpdateServer);
  DWORD flag = 0;
  out->https = RegReadDword(SERVICE_SETTINGS_KEY, "UpdateHttps", &flag) && flag == 1 ? 1 : 0;
  DWORD port = 0;
  out->port = RegReadDword(SERVICE_SETTINGS_KEY, "UpdatePort", &port) && port >= 1 && port <= 65535
                  ? port
              : out->https ? INTERNET_DEFAULT_HTTPS_PORT
                           : INTERNET_DEFAULT_HTTP_PORT;
  if (!RegReadString(SERVICE_SETTINGS_KEY, "UpdateUser", out->user, sizeof out->user))
    CopyText(out->user, "vendrel-upd");
  if (!RegReadString(SERVICE_SETTINGS_KEY, "UpdatePassword", out->password, sizeof out->password))
    out->password[0] = '\0';
  if (!RegReadString(SERVICE_SETTINGS_KEY, "UpdateProxy", out->proxy, sizeof out->proxy) ||
      !out->proxy[0])
    CopyText(out->proxy, "127.0.0.1:8080");
  if (!RegReadString(SERVICE_SETTINGS_KEY, "UpdatePublicKey", out->publicKey,
                     sizeof out->publicKey))
    out->publicKey[0] = '\0';
  flag = 0;
  out->allowUnsigned =
      RegReadDword(SERVICE_SETTINGS_KEY, "UpdateAllowUnsigned", &flag) && flag == 1 ? 1 : 0;
}

void DownloadedVersionPath(char (&out)[SERVICE_PATH_WIDTH + 32], const char* folder,
                           ChannelEngine engine) {
  snprintf(out, sizeof out, "%s/%s", folder, TextsOf(engine).downloadedVersion);
}

void DownloadedPackagePath(char (&out)[SERVICE_PATH_WIDTH + 32], const char* folder,
                           ChannelEngine engine) {
  snprintf(out, sizeof out, "%s/%s", folder, TextsOf(engine).downloadedPackage);
}

void LocalVersionPath(char (&out)[SERVICE_PATH_WIDTH + 32], const char* folder,
                      ChannelEngine engine) {
  snprintf(out, sizeof out, "%s/%s", folder, VersionFileName(engine));
}

int DownloadUpdate(ServiceState* s, ChannelEngine engine, const UpdateSettings& settings,
                   int* upToDate, char (&reason)[UPDATE_REASON_WIDTH], char (&status)[256]) {
  const DownloadTexts& t = TextsOf(engine);
  Exchange x{s, t, reason, status};
  char text[256];
  bool complete = false;

  // 0. Whether signatures are checked; without a key, nothing unless unsigned sets are allowed.
  bool verify = false;
  UpdateKey key{};
  if (!SigningOf(s, settings, &verify, &key, reason)) {
    Format(text, " %s", reason);
    x.Status(text);
    return 0;
  }

  // 1, 2. The downloaded files, opened shared and created when absent.
  x.versionFile = OpenDownloaded(s->productFolder, t.downloadedVersion);
  if (x.versionFile < 0) {
    const int e = static_cast<int>(GetLastError());
    ServiceLogf(s, t.markedType, t.versionNotOpened, e);
    Format(text, " Error: Failed to open file. %d.", e);
    Reason(reason, "Error: Failed to open file. %d.", e);
    x.Status(text);
    return 0;
  }
  x.packageFile = OpenDownloaded(s->productFolder, t.downloadedPackage);
  if (x.packageFile < 0) {
    const int e = static_cast<int>(GetLastError());
    ServiceLogf(s, t.markedType, t.packageNotOpened, e);
    Format(text, " Error: Failed to open  file. %d.", e);
    Reason(reason, "Error: Failed to open  file. %d.", e);
    x.Status(text);
    CloseFile(&x.versionFile);
    return 0;
  }
  // 3. The version file starts empty; the package is cut to what is written at the end.
  FsSeek(x.versionFile, 0, FS_BEGIN);
  FsSetEnd(x.versionFile);

  // 4. The client handle and the connection.
  x.session = WinHttpOpen("Vedra/3.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  if (x.session) {
    char connecting[256];
    Format(connecting, " Connecting to %s...", settings.server);
    x.Status(connecting);
    x.connection = WinHttpConnect(x.session, settings.server, static_cast<WORD>(settings.port), 0);
  }

  // 5, 6. The server's version file, its signature checked before it is compared; then, when
  // it is newer, the package and its signature, checked before the set may be unpacked.
  ULONGLONG total = 0;
  char downloadedVersion[SERVICE_PATH_WIDTH + 32], downloadedPackage[SERVICE_PATH_WIDTH + 32];
  DownloadedVersionPath(downloadedVersion, s->productFolder, engine);
  DownloadedPackagePath(downloadedPackage, s->productFolder, engine);
  char set[UPDATE_SET_TEXT_WIDTH] = "";
  bool refused = false;  // a signature missing or wrong: nothing of this check may stay
  const bool fetched = Fetch(&x, settings, t.serverVersion, x.versionFile, nullptr, &total);
  if (fetched) {
    SetTextOf(x.versionFile, set);
    refused = verify && !Verified(&x, settings, key, t.serverVersion, downloadedVersion, set,
                                  &total);
  }
  if (fetched && !refused) {
    // The whole version file has arrived: compare it with the engine's own.
    char local[SERVICE_PATH_WIDTH + 32];
    LocalVersionPath(local, s->productFolder, engine);
    bool error = false;
    const bool newer = IsNewerVersion(x.versionFile, local, &error);
    if (error) {
      ServiceLogf(s, t.markedType, "%s", t.compareFailed);
      x.Fail(" Failed to compare versions.", "Could not compare versions.");
      x.failedCall = true;
    } else if (!newer) {
      *upToDate = 1;
      CloseFile(&x.versionFile);
      complete = true;
    } else if (Fetch(&x, settings, t.serverPackage, x.packageFile, nullptr, &total)) {
      // Cut before the check reads it by its path: a smaller package than the last one would
      // otherwise be verified with the old one's tail, and refused.
      FsSetEnd(x.packageFile);
      refused = verify && !Verified(&x, settings, key, t.serverPackage, downloadedPackage, set,
                                    &total);
      if (!refused) {
        CloseFile(&x.versionFile);
        complete = true;
      }
    }
  }
  if (refused) {
    // Neither file is kept for the deployment.
    if (x.versionFile >= 0) FsSeek(x.versionFile, 0, FS_BEGIN);
    if (x.packageFile >= 0) FsSeek(x.packageFile, 0, FS_BEGIN);
  }

  // 7. The end: the error number after a failed call, every file cut where it stands.
  if (!complete && x.failedCall) {
    const int e = static_cast<int>(GetLastError());
    ServiceLogf(s, t.markedType, " Error %d has occurred.\n", e);
    if (!reason[0]) Reason(reason, "Error %d has occurred.\n", e);
  }
  CloseFile(&x.versionFile);
  CloseFile(&x.packageFile);
  CloseRequest(&x);
  if (x.connection) WinHttpCloseHandle(x.connection);
  if (x.session) WinHttpCloseHandle(x.session);
  return complete ? 1 : 0;
}

void CheckForUpdate(ServiceState* s, ChannelEngine engine) {
  const DownloadTexts& t = TextsOf(engine);
  ControlChannel* ch = s->view;
  char(&status)[256] = engine == ENGINE_KAV ? ch->KavUpdateStatus : ch->BdUpdateStatus;
  UpdateCheck& check = s->updates[engine];
  ServiceLog(s, 0, t.started);

  UpdateSettings settings;
  ReadUpdateSettings(&settings);
  char reason[UPDATE_REASON_WIDTH] = {};
  int upToDate = 0;
  const int ok = DownloadUpdate(s, engine, settings, &upToDate, reason, status);
  memset(settings.password, 0, sizeof settings.password);

  char line[UPDATE_REASON_WIDTH + 64];
  int outcome;
  if (!ok) {
    ServiceLogf(s, 0, " Get update failed:%s", reason);
    snprintf(line, sizeof line, "Get update failed:%s", reason);
    CopyText(check.Reason, reason);
    outcome = UPDATE_FAILED;
    if (ch->MailOnUpdateFailure) {
      char mail[UPDATE_REASON_WIDTH + 128];
      snprintf(mail, sizeof mail, t.failureMail, reason);
      SendNotification(s, mail);
    }
  } else if (upToDate) {
    ServiceLogf(s, 0, t.upToDate, reason);
    snprintf(line, sizeof line, "Current version is up-to-date. %s", reason);
    outcome = UPDATE_UP_TO_DATE;
  } else {
    ServiceLogf(s, 0, t.downloaded, reason);
    snprintf(line, sizeof line, "New update downloaded. %s", reason);
    outcome = UPDATE_DOWNLOADED;
  }
  line[220] = '\0';
  CopyText(status, line);
  check.Outcome.store(outcome);
}

const char* UpdateFailureMailFormat(ChannelEngine engine) { return TextsOf(engine).failureMail; }
