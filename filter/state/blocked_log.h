// The blocked-request log: one XML day file per calendar day, "VEDRALOG<yyyymmdd>.xml" in the
// folder Dadadu/logs/ of the debug log folder, read by the web interface's BLOCKED page. Every
// append leaves the file a well-formed document: the record is written over the closing
// "</ISAUP>" and brings its own.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "filter/state/refusal_tally.h"
#include "platform/base/wintypes.h"
#include "platform/time/systime.h"

constexpr size_t BLOCKED_LOG_PATH_WIDTH = 512;
// The document a new day file starts with (62 bytes).
constexpr char BLOCKED_LOG_SKELETON[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<ISAUP>\r\n</ISAUP>";
constexpr char BLOCKED_LOG_END[] = "</ISAUP>";

struct BlockedRequestLog {
  std::mutex lock;   // the day check, the file switch and the write are one step
  BOOL on = FALSE;   // switched on at start-up
  char folder[BLOCKED_LOG_PATH_WIDTH] = {};  // the debug log folder, ending in "/"
  int file = -1;     // the open day file
  WORD day = 0;      // day of the month of the open file (start-up: today)
  RefusalTally tally{};  // the gateway's own refusals of the current minutes (refusal_tally.h)
};

// One refused request.
struct BlockedRequest {
  const char* url;            // decoded URL
  const char* userName;       // as the request's active connection record keeps it
  const char* clientAddress;
  const char* categories;     // text of the refused categories (an antivirus refusal's finding)
};

// Start-up: the debug log folder ("<Path>/debuglogs/"), today's day, logging on.
void BlockedLogStart(BlockedRequestLog* log, const char* debugLogFolder, WORD today);
// "<folder>Dadadu/logs/VEDRALOG%.4d%.2d%.2d.xml" for the local date; FALSE when it does not fit.
BOOL BlockedLogFileName(const char* debugLogFolder, const SYSTEMTIME& date, char* out,
                        size_t size);
// Appends one record stamped with the local time, switching to the new day's file after
// midnight; the counted refusals of minutes that are over go in first. FALSE when the record
// was lost (no folder, file not openable, not a day file).
BOOL AppendBlockedRequest(BlockedRequestLog* log, const BlockedRequest& request);
// The same record stamped with the local time at, into the day file of that date; the caller
// holds the log's lock.
BOOL WriteBlockedRecord(BlockedRequestLog* log, const BlockedRequest& request,
                        const SYSTEMTIME& at);
// A scan's verdict as a record's category text: outer blanks and line ends trimmed.
std::string FindingText(const char* finding);
// An antivirus refusal as a record: the finding (the scan's verdict, outer blanks trimmed) as the
// category text, followed by " (reference <reference>)" when the request has a reference, so that
// the BLOCKED page shows what the user's refusal page shows. FALSE as AppendBlockedRequest.
BOOL AppendAntivirusRefusal(BlockedRequestLog* log, const BlockedRequest& request,
                            const char* reference);
// A refusal caused by the gateway's own state (cause not kNone): counted with the others of its
// cause, engines and local minute (refusal_tally.h). request.categories is the verdict;
// reference the proxy's reference ("" or null without one).
struct GatewayRefusal {
  GatewayCause cause;
  BYTE engines;
  BlockedRequest request;
  const char* reference;
  BOOL toDayFile;  // also into the day file when its minute is written (the event log always)
};
// Counts the refusal; the counted refusals of minutes that are over are written first. FALSE
// while the log is not started.
BOOL TallyGatewayRefusal(BlockedRequestLog* log, const GatewayRefusal& refusal);
// Writes the counted refusals of minutes that are over (the maintenance thread's look).
void WriteEndedMinutes(BlockedRequestLog* log);

// One record as read back from a day file: the texts as they were given (character data and
// references undone).
struct BlockedRecordText {
  std::string url, userName, clientAddress, time, categories;
};
// Calls fn for every record of the day file at path, in file order, until it returns false;
// FALSE when the file cannot be opened. A page never copies the file's own text.
BOOL ReadBlockedLog(const char* path, const std::function<bool(const BlockedRecordText&)>& fn);
// Log rotation: closes the open day file, so that the next record opens the day's file again
// by its name.
void BlockedLogReopen(BlockedRequestLog* log);
// Shutdown: writes every counted refusal, the current minute's too, and closes the open day
// file.
void BlockedLogClose(BlockedRequestLog* log);
