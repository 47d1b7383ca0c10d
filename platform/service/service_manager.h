// The service control manager's database: a service is a systemd unit file in
// $VENDREL_ROOT/etc/systemd/system/ together with its registry key
// HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Services\<name>".
#pragma once

#include <string>

#include "platform/base/wintypes.h"

using SC_HANDLE = struct ScHandleRecord*;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_DELETE = 0x00010000;  // DELETE
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

constexpr DWORD ERROR_INVALID_SERVICE_ACCOUNT = 1057;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;

extern const char SERVICES_ACTIVE_DATABASE[];  // "ServicesActive"
extern const char SERVICES_KEY[];              // "SYSTEM\\CurrentControlSet\\Services"

// The local machine only (machine null or empty); database null or "ServicesActive".
// Asking to create services needs a writable unit folder (created when missing), else 5.
SC_HANDLE OpenSCManager(const char* machine, const char* database, DWORD access);

// Writes the unit "<name>.service" (never over an existing one: 1073) and the service's
// registry key (Type, Start, ErrorControl, ImagePath, DisplayName, ObjectName). Automatic
// start also enables the unit for multi-user.target. The unit runs binaryPath (quoted in
// the unit) as account, or as root when account is null, empty or "LocalSystem"; an
// account may be written "DOMAIN\user" or ".\user" and must name a local user (else 1057).
// The password is not needed (systemd starts a unit's process as its user without one)
// and is ignored: it is never written or kept. The unit carries this process's
// VENDREL_ROOT and VENDREL_NAMESPACE so that the service runs in the same installation.
// Load order group, tag and dependencies are not supported and must be null.
SC_HANDLE CreateService(SC_HANDLE manager, const char* name, const char* displayName,
                        DWORD access, DWORD serviceType, DWORD startType, DWORD errorControl,
                        const char* binaryPath, const char* loadOrderGroup, DWORD* tagId,
                        const char* dependencies, const char* account, const char* password);

// 1060 when the service has no unit.
SC_HANDLE OpenService(SC_HANDLE manager, const char* name, DWORD access);

// Removes the unit, its enablement and the service's registry key (the service is not
// stopped). Needs SERVICE_DELETE on the handle.
BOOL DeleteService(SC_HANDLE service);

BOOL CloseServiceHandle(SC_HANDLE handle);

// "$VENDREL_ROOT/etc/systemd/system" and the unit file of a service in it.
std::string ServiceUnitFolder();
std::string ServiceUnitPath(const char* name);
