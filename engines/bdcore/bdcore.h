// The engine library's C surface: option numbers, result codes, the record handed to the scan
// callback and the entry points of bdcore.so. The scanner worker looks the entry points up by
// name (dlsym) and calls them through the pointer types below.
#pragma once

#include <cstddef>
#include <cstdint>

// Results: 0 is success.
constexpr int BDCORE_OK = 0;
constexpr int BDCORE_E_ARGUMENT = 1;     // a null core, path or pointer; an empty or too long text
constexpr int BDCORE_E_OPTION = 2;       // an option this engine does not know
constexpr int BDCORE_E_STATE = 3;        // not initialised, or no rules loaded yet
constexpr int BDCORE_E_FOLDER = 4;       // the plug-in folder is missing or not a folder
constexpr int BDCORE_E_NO_RULES = 5;     // the folder holds no rule file, or its rules are none
constexpr int BDCORE_E_COMPILE = 6;      // a rule file does not compile
constexpr int BDCORE_E_OPEN = 7;         // the file to scan cannot be opened
constexpr int BDCORE_E_NOT_FILE = 8;     // the path names no regular file
constexpr int BDCORE_E_MEMORY = 9;
constexpr int BDCORE_E_TIMEOUT = 10;     // the scan passed its time limit
constexpr int BDCORE_E_SCAN = 11;        // any other failure of the rule engine
constexpr int BDCORE_E_FAIL = 12;        // an unexpected failure inside the library

// Options of CoreSet and CoreGet.
constexpr int BDCORE_GET_SIGNATURES = 3;     // CoreGet: uint32_t*, number of rules
constexpr int BDCORE_GET_VERSION = 4;        // CoreGet: char**, text the caller frees with free()
constexpr int BDCORE_SET_ARCHIVES = 26;      // int: 1 scans the members of zip archives too
constexpr int BDCORE_SET_REFUSE_ENCRYPTED = 27;  // int: 1 reports an encrypted zip member as suspicious
constexpr int BDCORE_SET_WARNINGS = 29;      // int: accepted and kept; nothing here warns
constexpr int BDCORE_SET_CONTEXT = 38;       // int: handed back in every callback record
constexpr int BDCORE_SET_CALLBACK = 39;      // BdScanCallback
constexpr int BDCORE_LOAD_PLUGINS = 49;      // no value: compiles the plug-in folder's rules
constexpr int BDCORE_SET_PLUGIN_FOLDER = 50; // const char*: the folder of the rule files
constexpr int BDCORE_SCAN_FILE = 55;         // int 1, const char* path: scans the file now
constexpr int BDCORE_SET_MACROS = 61;        // int: accepted and kept; rules decide what they report

// Flags of a callback record.
constexpr uint32_t BDCORE_FLAG_INFECTED = 0x20;   // a rule without the tag "suspicious"
constexpr uint32_t BDCORE_FLAG_SUSPICIOUS = 0x40; // a rule tagged "suspicious", or an archive
                                                  // that could not be read through

// What the callback receives for each finding, and once with neither flag when the file and
// its members matched nothing. Packed at 4 so the fields stand where the worker reads them.
#pragma pack(push, 4)
struct BdScanRecord {
  uint32_t Size;            // sizeof(BdScanRecord)
  uint32_t Depth;           // 0 the file itself, 1 a member of it, 2 a member of a member ...
  uint64_t ObjectSize;      // bytes of the object the finding is in
  uint32_t Findings;        // findings reported in this scan so far, this one included
  uint32_t Flags;           // BDCORE_FLAG_*
  uint32_t Reserved;
  const char* FoundName;    // the rule's name ("" when nothing was found)
  int32_t Context;          // the value of option 38
  const char* ObjectName;   // the file's path, or the member's name inside its archive
};
#pragma pack(pop)
static_assert(offsetof(BdScanRecord, Flags) == 20);
static_assert(offsetof(BdScanRecord, FoundName) == 28);
static_assert(offsetof(BdScanRecord, Context) == 36);
static_assert(offsetof(BdScanRecord, ObjectName) == 40);
static_assert(sizeof(BdScanRecord) == 48);

// Called on the scanning thread during option 55; the first argument is the core. The
// answer is ignored.
using BdScanCallback = int (*)(void* core, BdScanRecord* record);

extern "C" {
int CoreInit(void);
int CoreUninit(void);
void* CoreNewInstance(void);
int CoreDeleteInstance(void* core);
int CoreSet(void* core, int option, ...);
int CoreGet(void* core, int option, void* result);
}

using BdCoreInitProc = int (*)(void);
using BdCoreUninitProc = int (*)(void);
using BdCoreNewInstanceProc = void* (*)(void);
using BdCoreDeleteInstanceProc = int (*)(void*);
using BdCoreSetProc = int (*)(void*, int, ...);
using BdCoreGetProc = int (*)(void*, int, void*);
