// HKEY_LOCAL_MACHINE: typed values under keys, kept in files below
// $VENDREL_ROOT/etc/vendrel/registry; safe for concurrent readers and writers in
// several processes. Key names use "\" as separator and compare without case.
#pragma once

#include <string>
#include <vector>

#include "platform/base/wintypes.h"

using HKEY = struct RegKeyHandle*;
extern const HKEY HKEY_LOCAL_MACHINE;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

constexpr DWORD KEY_QUERY_VALUE = 0x1;
constexpr DWORD KEY_SET_VALUE = 0x2;
constexpr DWORD KEY_CREATE_SUB_KEY = 0x4;
constexpr DWORD KEY_ENUMERATE_SUB_KEYS = 0x8;
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WRITE = 0x20006;
constexpr DWORD KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// The calls return ERROR_SUCCESS or an error number (also set as the last error).
LONG RegOpenKeyEx(HKEY root, const char* subKey, DWORD options, DWORD sam, HKEY* out);
LONG RegCreateKeyEx(HKEY root, const char* subKey, DWORD sam, HKEY* out, DWORD* disposition);
LONG RegCloseKey(HKEY key);
// size in/out; ERROR_MORE_DATA with the needed size when too small; data may be null.
LONG RegQueryValueEx(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueEx(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValue(HKEY key, const char* name);
// Fails (ERROR_ACCESS_DENIED) while the key has subkeys.
LONG RegDeleteKey(HKEY root, const char* subKey);
// ERROR_NO_MORE_ITEMS past the last value / subkey.
LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* type, BYTE* data,
                  DWORD* dataSize);
LONG RegEnumKey(HKEY key, DWORD index, char* name, DWORD nameSize);

// The folder that holds an existing key below HKEY_LOCAL_MACHINE, for the layers that set the
// key's access rights on it; FALSE with the last error (2) when the key does not exist.
BOOL RegKeyFolder(const char* subKey, std::string* folder);

// One-value helpers below HKEY_LOCAL_MACHINE; a value of the wrong type counts as absent.
BOOL RegReadDword(const char* key, const char* name, DWORD* out);
BOOL RegReadString(const char* key, const char* name, char* out, DWORD size);
BOOL RegReadMultiString(const char* key, const char* name, std::vector<std::string>* out);
// Create the key when missing.
LONG RegWriteDword(const char* key, const char* name, DWORD value);
LONG RegWriteString(const char* key, const char* name, const char* value);

// A process may have value writes checked before they happen (an array's shared configuration
// takes its settings' writes to etcd first): keyFolder is the key's folder as RegKeyFolder
// gives it. The hook answers ERROR_SUCCESS to go on with the write, or an error number, which
// the write returns without changing the value. Null: none (the default).
using RegistryWriteHook = LONG (*)(const std::string& keyFolder, const char* name, DWORD type,
                                   const BYTE* data, DWORD size);
void SetRegistryWriteHook(RegistryWriteHook hook);
