/*
 * Keeps services as systemd unit files, each with a registry key, behind calls shaped like the
 * Windows service manager. OpenSCManager gives a manager handle, with which CreateService and
 * OpenService give service handles; DeleteService needs a service handle that was opened with
 * SERVICE_DELETE. The unit file decides whether a service exists, while the registry key records
 * its settings. CreateService writes the unit, then the key, then the link for automatic start.
 * The code works on files and keys and does not ask a running systemd to reload or start anything.
 */
#include "platform/service/service_manager.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/root.h"
#include "platform/fs/fs.h"
#include "platform/registry/registry.h"

const char SERVICES_ACTIVE_DATABASE[] = "ServicesActive";
const char SERVICES_KEY[] = "SYSTEM\\CurrentControlSet\\Services";

// One type serves both kinds of handle; manager tells them apart and is checked before a handle is
// used. access keeps the rights asked for at opening, which CreateService and DeleteService test
// later.
struct ScHandleRecord {
  bool manager;
  DWORD access;
  std::string name;  // services only
};

std::string ServiceUnitFolder() { return RootPath("/etc/systemd/system"); }

std::string ServiceUnitPath(const char* name) {
  return FsJoin(ServiceUnitFolder(), std::string(name ? name : "") + ".service");
}

// systemd pulls in the units linked in this folder when it reaches multi-user.target, so this link
// is what makes a start automatic.
static std::string WantsLink(const std::string& name) {
  return FsJoin(ServiceUnitFolder(), "multi-user.target.wants/" + name + ".service");
}

static std::string ServiceKey(const std::string& name) {
  return std::string(SERVICES_KEY) + "\\" + name;
}

// The name becomes part of a file path and of a registry key, so "/" and "\" are refused, as is a
// leading dot or dash: "a.b-1" passes, "../x" does not.
static bool ValidName(const char* name) {
  if (!name || !name[0] || strlen(name) > 256) return false;
  for (const char* p = name; *p; ++p)
    if (!(isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-' || *p == '.'))
      return false;
  return name[0] != '.' && name[0] != '-';
}

// A line break in a value would begin a new line of the unit file, so callers refuse or leave out
// text for which this is true.
static bool HasControl(const char* text) {
  for (const char* p = text; *p; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return true;
  return false;
}

// A path or value inside a double-quoted unit setting: backslash and quote escaped, "%"
// doubled so that systemd does not expand it.
static std::string UnitQuoted(const std::string& text) {
  // For example, 50% "x" becomes "50%% \"x\"", with the outer quotes included.
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out + "\"";
}

// The local user an account names: "DOMAIN\user" and ".\user" name "user". Empty for
// LocalSystem (root). False when it is not a valid local user name.
static bool AccountUser(const char* account, std::string* user) {
  user->clear();
  if (!account || !account[0] || strcmp(account, "LocalSystem") == 0) return true;
  const char* slash = strrchr(account, '\\');
  std::string name = slash ? slash + 1 : account;
  if (name.empty() || name[0] == '-') return false;
  for (char c : name)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  // The account must already exist, as none is created here. The output stays empty unless this
  // check passes.
  if (!getpwnam(name.c_str())) return false;
  *user = name;
  return true;
}

SC_HANDLE OpenSCManager(const char* machine, const char* database, DWORD desired) {
  if (machine && machine[0]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (database && strcmp(database, SERVICES_ACTIVE_DATABASE) != 0) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  // Asking for the right to create is tested at once: the folder is made if needed and must be
  // writable, so missing permission shows here and not first in CreateService.
  if (desired & SC_MANAGER_CREATE_SERVICE) {
    std::string folder = ServiceUnitFolder();
    if (!FsCreateFolders(folder.c_str())) return nullptr;
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  return new ScHandleRecord{true, desired, ""};
}

SC_HANDLE CreateService(SC_HANDLE manager, const char* name, const char* displayName,
                        DWORD desired, DWORD serviceType, DWORD startType, DWORD errorControl,
                        const char* binaryPath, const char* loadOrderGroup, DWORD* tagId,
                        const char* dependencies, const char* account, const char* /*password*/) {
  if (!manager || !manager->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!(manager->access & SC_MANAGER_CREATE_SERVICE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (!ValidName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // The path must be absolute. A load order group, a tag, dependencies or another service type
  // have no counterpart in the unit written below, so they are refused and not silently dropped.
  if (!binaryPath || binaryPath[0] != '/' || HasControl(binaryPath) ||
      (displayName && HasControl(displayName)) || (loadOrderGroup && loadOrderGroup[0]) ||
      tagId || (dependencies && dependencies[0]) || serviceType != SERVICE_WIN32_OWN_PROCESS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string user;
  // An empty user after success means root: the unit then gets no User= line and the registry
  // records "LocalSystem".
  if (!AccountUser(account, &user)) {
    SetLastError(ERROR_INVALID_SERVICE_ACCOUNT);
    return nullptr;
  }

  std::string unit = "# " + std::string(displayName ? displayName : name) + "\n";
  unit += "[Unit]\nDescription=" + std::string(displayName ? displayName : name) + "\n";
  unit += "After=network.target\n\n[Service]\nType=simple\n";
  unit += "ExecStart=" + UnitQuoted(binaryPath) + "\n";
  if (!user.empty()) unit += "User=" + user + "\n";
  // The creator's root and namespace are handed on through the environment, so that the service
  // starts with the same values. One that is empty or holds control characters is left out.
  std::string root = VendrelRoot();
  if (!root.empty() && !HasControl(root.c_str()))
    unit += "Environment=" + UnitQuoted("VENDREL_ROOT=" + root) + "\n";
  std::string ns = VendrelNamespace();
  if (!ns.empty() && !HasControl(ns.c_str()))
    unit += "Environment=" + UnitQuoted("VENDREL_NAMESPACE=" + ns) + "\n";
  // The service asks its workers to stop itself; what is left when it has ended goes.
  unit += "KillMode=mixed\nTimeoutStopSec=120\n";
  // Error control says what a failed start at boot means to the machine, not whether a service
  // that ends by a fault comes back: a gateway's service does (systemd's start limit stops a loop).
  unit += "Restart=on-failure\n";
  unit += "\n[Install]\nWantedBy=multi-user.target\n";

  std::string path = ServiceUnitPath(name);
  // FS_CREATE_NEW fails when the file exists, so a second creation under the same name cannot
  // overwrite the first unit and is reported as ERROR_SERVICE_EXISTS.
  int fd = FsOpen(path.c_str(), FS_WRITE, 0, FS_CREATE_NEW, FS_ATTR_NORMAL, 0644);
  if (fd < 0) {
    if (GetLastError() == ERROR_FILE_EXISTS) SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  DWORD written = 0;
  BOOL ok = FsWrite(fd, unit.data(), static_cast<DWORD>(unit.size()), &written) && FsFlush(fd);
  FsClose(fd);
  if (!ok) {
    // Saved first, because FsDelete may change the last error.
    DWORD e = GetLastError();
    FsDelete(path.c_str());
    SetLastError(e);
    return nullptr;
  }

  std::string key = ServiceKey(name);
  // Each write runs only if those before it succeeded, so rc holds the first error. The registry
  // calls return their error directly, which is why it is passed to SetLastError below.
  LONG rc = RegWriteDword(key.c_str(), "Type", serviceType);
  if (rc == 0) rc = RegWriteDword(key.c_str(), "Start", startType);
  if (rc == 0) rc = RegWriteDword(key.c_str(), "ErrorControl", errorControl);
  if (rc == 0) rc = RegWriteString(key.c_str(), "ImagePath", binaryPath);
  if (rc == 0) rc = RegWriteString(key.c_str(), "DisplayName", displayName ? displayName : name);
  if (rc == 0)
    rc = RegWriteString(key.c_str(), "ObjectName", user.empty() ? "LocalSystem" : user.c_str());
  if (rc != 0) {
    FsDelete(path.c_str());
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  if (startType == SERVICE_AUTO_START) {
    std::string link = WantsLink(name);
    std::string folder = link.substr(0, link.rfind('/'));
    FsCreateFolders(folder.c_str());
    // Relative to the folder of the link: for a service "gate", "../gate.service" leads from
    // multi-user.target.wants back to the unit. It still resolves when the tree is seen under
    // another root.
    std::string target = "../" + std::string(name) + ".service";
    // A link that already exists under this name is accepted as it is.
    if (symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST) {
      // The unit stands; only its automatic start is missing. Report it as the failure.
      DWORD e = ErrorFromErrno(errno);
      FsDelete(path.c_str());
      SetLastError(e);
      return nullptr;
    }
  }
  SetLastError(0);
  return new ScHandleRecord{false, desired, name};
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* name, DWORD desired) {
  if (!manager || !manager->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!ValidName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (!FsExists(ServiceUnitPath(name).c_str())) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return new ScHandleRecord{false, desired, name};
}

// Deletes a key with everything below it.
static LONG DeleteKeyTree(const std::string& key) {
  HKEY handle = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle);
  if (rc != 0) return rc;
  std::vector<std::string> subkeys;
  char name[512];
  // The names are collected before anything is deleted, since removing keys during an enumeration
  // by index could shift the rest and skip some.
  for (DWORD i = 0; RegEnumKey(handle, i, name, sizeof name) == 0; ++i) subkeys.push_back(name);
  RegCloseKey(handle);
  for (const std::string& sub : subkeys) DeleteKeyTree(key + "\\" + sub);
  return RegDeleteKey(HKEY_LOCAL_MACHINE, key.c_str());
}

BOOL DeleteService(SC_HANDLE service) {
  if (!service || service->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(service->access & SERVICE_DELETE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::string path = ServiceUnitPath(service->name.c_str());
  // This is the deciding step: without the unit file the service no longer exists for OpenService,
  // and the results of the clean-up below do not change the answer.
  if (!FsDelete(path.c_str())) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return FALSE;
  }
  // A service that does not start automatically has no link, so a failure here is normal.
  unlink(WantsLink(service->name).c_str());
  DeleteKeyTree(ServiceKey(service->name));
  SetLastError(0);
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Frees the record alone; the service's unit and key stay. The handle must not be used or closed
  // again.
  delete handle;
  return TRUE;
}
