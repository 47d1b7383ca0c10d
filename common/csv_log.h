// CsvLog: the comma-separated diagnostic log of the service and the scanner workers,
// in the folder "debuglogs" of the program's folder. It exists only while the registry
// switch "debug" is on; without an open file every write is a no-op.
#pragma once

#include <cstdint>
#include <mutex>

#include "common/channel_log.h"
#include "platform/base/wintypes.h"

enum CsvLogProgram {
  CSVLOG_SERVICE,      // "VedraSrvLog.txt", source "Service", header at opening
  CSVLOG_KASPERSKY,    // "<instance>KScan.txt", source "AVKScanner", header at opening
  CSVLOG_BITDEFENDER,  // "<instance>Scan.txt", source "AVScanner", header only at a wrap
};

constexpr int CSVLOG_ERROR = 1;            // any other event type logs as "info "
constexpr DWORD CSVLOG_NO_FILE = 0xFFFFFF;  // what a write answers without an open file
constexpr uint32_t CSVLOG_WRAP_BYTES = 10000000;
constexpr size_t CSVLOG_PATH_WIDTH = 520;

extern const char CSVLOG_HEADER[];  // the 66-byte header: column names, CR LF CR LF

// One per process, in the program's state record.
struct CsvLog {
  CsvLogProgram program = CSVLOG_SERVICE;
  int fd = -1;
  uint32_t written = 0;  // bytes written since the file was opened or wrapped
  char path[CSVLOG_PATH_WIDTH] = {};
  std::mutex lock;
};

// The "debug" value under HKEY_LOCAL_MACHINE "Software\Orlenz\Vendrel": on only when it
// exists, is a REG_DWORD and is not zero.
bool CsvLogDebugSwitch();

// "<folder>/debuglogs/" for the folder that holds the running executable.
void CsvLogFolder(char (&out)[CSVLOG_PATH_WIDTH], const char* programFolder);

// When the switch is on: opens (creating it if absent) the program's file in logFolder
// (instanceName "Av1"/"Av2" for the workers, ignored for the service), moves to its end,
// writes the header when the program's rule asks for it and the file is empty, then
// writes firstLine as an information line. True when the file is open. The folder is
// never created: a missing folder leaves logging off.
bool CsvLogOpen(CsvLog* log, CsvLogProgram program, const char* logFolder,
                const char* instanceName, const char* firstLine);

// Writes one event line. Returns 0 after writing (or trying to), CSVLOG_NO_FILE without
// an open file. After more than CSVLOG_WRAP_BYTES the file restarts from its top.
DWORD CsvLogWrite(CsvLog* log, int eventType, const char* text);

// After the file was moved away (log rotation): opens it again by its name, creating it (with
// the header when the program's rule asks for it), and writes the information line "Log file
// reopened." there. The old file stays open when the name cannot be opened. True when
// reopened; false also without an open file. Safe beside writers on other threads.
bool CsvLogReopen(CsvLog* log);

void CsvLogClose(CsvLog* log);

// A ChannelLog that writes into log, for the channel routines of the program that owns it.
ChannelLog CsvChannelLog(CsvLog* log, bool verbose);
