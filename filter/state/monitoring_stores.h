// The monitoring stores: the named shared-memory sections "ZIVADI2MMFHISTORYDATA" (per visited
// host) and "ZIVADI2MMFUSERHISTORYDATA" (per user) with the counters of the current monitoring
// period. Every finished request is booked with RecordRequest; the monitoring pages read the
// stores under their locks. The site history is saved to "VedraCache.bin" at shutdown and loaded
// again at start-up: the file is a byte image of the first SITE_CACHE_BYTES of the store.
//
// Locks, always taken in this order: periodLock, siteLock, userLock (the DebugLog lock, the
// innermost, may be taken inside any of them).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "platform/base/wintypes.h"
#include "platform/time/systime.h"

constexpr char SITE_HISTORY_NAME[] = "ZIVADI2MMFHISTORYDATA";
constexpr char USER_HISTORY_NAME[] = "ZIVADI2MMFUSERHISTORYDATA";
constexpr char SITE_CACHE_FILE_NAME[] = "VedraCache.bin";

constexpr DWORD SITE_POSITIONS = 3071;  // positions 1 to 3,071 hold sites
constexpr DWORD USER_POSITIONS = 511;   // positions 1 to 511 hold users
constexpr DWORD HOST_CHARS = 128;
constexpr DWORD USER_NAME_CHARS = 128;
constexpr DWORD TIMELINE_SLOTS = 288;   // 5-minute slots of a day
constexpr DWORD REAL_TYPE_SLOTS = 22;
// Every counter of the stores stops at the largest value of its width instead of wrapping, so a
// counter at its limit holds "more than limit - 1" (the pages show it that way).
constexpr DWORD COUNTER_LIMIT = 0xFFFFFFFFu;  // the 32-bit counts and byte counts
constexpr WORD PER_USER_LIMIT = 0xFFFF;       // a site's 16-bit per-user counts
constexpr BYTE TIMELINE_LIMIT = 255;
constexpr size_t OVERFLOW_NOTE_WIDTH = 512;

#pragma pack(push, 1)
struct SiteRecord {
  char host[129];          // lower case, at most 128 characters
  BYTE gap[3];
  DWORD hostLength;
  DWORD hits;              // since the record was last (re)activated; kept by the period reset
  DWORD directRequests;    // requests without a Referer header
  WORD perUser[512];       // requests by the user at that UserHistory position
  DWORD byType[REAL_TYPE_SLOTS];  // by RealType; 0 unknown, 1 also unknown types that are html,
                                  // 21 every type from 21 on
  DWORD partial;           // 206 without a real type
  DWORD redirects;         // 301, 302, 303, 307
  DWORD notModified;       // 304
  DWORD refused;           // 401, 402, 403
  DWORD proxyAuth;         // 407: never booked, stays 0
  DWORD serverErrors;      // 500 to 599
  DWORD tunnels;           // SSL tunnels not counted in an answer counter
  DWORD uploads;           // requests that sent a body
  DWORD notFound;          // 404
  BYTE timeline[TIMELINE_SLOTS];  // requests per 5-minute slot, each stopping at 255
  BYTE timelineEnd;        // 0
  BYTE RatingCode;         // 0 not rated; written by the site rating client
  char RatingText[130];
  DWORD active;            // 1 used since start-up or the last reset, 0 saved
  DWORD bytesSent;         // request body bytes sent to servers
  DWORD bytesReceived;     // response body bytes received from servers
};

struct SiteHistory {
  DWORD recordCount;                         // highest position in use, 0 to 3,071
  SiteRecord records[SITE_POSITIONS + 2];    // 0 scratch, 1..3,071 sites, 3,072 never used
  BYTE tail[1024];                           // not used, not saved
};

struct UserRecord {
  char name[USER_NAME_CHARS];  // lower case; all 128 bytes may be used (see nameLength)
  DWORD nameLength;
  DWORD requests;
  BYTE timeline[TIMELINE_SLOTS];
  BYTE gap[4];
  DWORD bytesSent;
  DWORD bytesReceived;
};

struct UserHistory {
  DWORD userCount;                         // highest position in use, 0 to 511
  UserRecord records[USER_POSITIONS + 1];  // 0 scratch, 1..511 users
  BYTE tail[1460];
};
#pragma pack(pop)

static_assert(offsetof(SiteRecord, host) == 0);
static_assert(offsetof(SiteRecord, gap) == 129);
static_assert(offsetof(SiteRecord, hostLength) == 132);
static_assert(offsetof(SiteRecord, hits) == 136);
static_assert(offsetof(SiteRecord, directRequests) == 140);
static_assert(offsetof(SiteRecord, perUser) == 144);
static_assert(offsetof(SiteRecord, byType) == 1168);
static_assert(offsetof(SiteRecord, partial) == 1256);
static_assert(offsetof(SiteRecord, redirects) == 1260);
static_assert(offsetof(SiteRecord, notModified) == 1264);
static_assert(offsetof(SiteRecord, refused) == 1268);
static_assert(offsetof(SiteRecord, proxyAuth) == 1272);
static_assert(offsetof(SiteRecord, serverErrors) == 1276);
static_assert(offsetof(SiteRecord, tunnels) == 1280);
static_assert(offsetof(SiteRecord, uploads) == 1284);
static_assert(offsetof(SiteRecord, notFound) == 1288);
static_assert(offsetof(SiteRecord, timeline) == 1292);
static_assert(offsetof(SiteRecord, timelineEnd) == 1580);
static_assert(offsetof(SiteRecord, RatingCode) == 1581);
static_assert(offsetof(SiteRecord, RatingText) == 1582);
static_assert(offsetof(SiteRecord, active) == 1712);
static_assert(offsetof(SiteRecord, bytesSent) == 1716);
static_assert(offsetof(SiteRecord, bytesReceived) == 1720);
static_assert(sizeof(SiteRecord) == 1724);
static_assert(offsetof(SiteHistory, recordCount) == 0);
static_assert(offsetof(SiteHistory, records) == 4);
static_assert(offsetof(SiteHistory, tail) == 5297856);
static_assert(sizeof(SiteHistory) == 5298880);

static_assert(offsetof(UserRecord, name) == 0);
static_assert(offsetof(UserRecord, nameLength) == 128);
static_assert(offsetof(UserRecord, requests) == 132);
static_assert(offsetof(UserRecord, timeline) == 136);
static_assert(offsetof(UserRecord, gap) == 424);
static_assert(offsetof(UserRecord, bytesSent) == 428);
static_assert(offsetof(UserRecord, bytesReceived) == 432);
static_assert(sizeof(UserRecord) == 436);
static_assert(offsetof(UserHistory, userCount) == 0);
static_assert(offsetof(UserHistory, records) == 4);
static_assert(offsetof(UserHistory, tail) == 223236);
static_assert(sizeof(UserHistory) == 224696);

constexpr DWORD SITE_HISTORY_SIZE = sizeof(SiteHistory);
constexpr DWORD USER_HISTORY_SIZE = sizeof(UserHistory);
// The cache file: record count and records 0 to 3,072, without the tail.
constexpr DWORD SITE_CACHE_BYTES = offsetof(SiteHistory, tail);

// Where each host of the site store stands, for AddSite's look-up: open addressing over a hash
// of the host, holding the lowest position of each host. Kept by AddSite under siteLock and
// built again when it is not current (a cache loaded, the stores reopened, the count moved
// without it), so that it always answers as a scan of positions 1 to recordCount would.
constexpr DWORD SITE_INDEX_SLOTS = 8192;  // a power of two, above twice the positions
struct SiteIndex {
  WORD position[SITE_INDEX_SLOTS] = {};  // 0: empty
  DWORD covered = 0;                     // the count it was kept for
  bool current = false;
};

// The stores and what goes with them for the life of the plug-in.
struct MonitoringStores {
  SiteHistory* site = nullptr;  // null when the store could not be mapped
  UserHistory* user = nullptr;
  void* siteSection = nullptr;
  void* userSection = nullptr;
  std::mutex periodLock;  // the monitoring period; outermost
  std::mutex siteLock;
  std::mutex userLock;
  SYSTEMTIME periodStart{};  // local time from which data is collected
  std::atomic<WORD> currentDay{0};  // day of the month of periodStart (read without periodLock)
  // Empty while no site was refused for lack of room since the last reset (under siteLock).
  char overflowNote[OVERFLOW_NOTE_WIDTH] = {};
  SiteIndex siteIndex;  // under siteLock
};

// What the booking of one finished request reads. url is the request's URL as its active
// connection record holds it; endTime the local time the end-of-request step wrote there.
struct FinishedRequest {
  int number;              // the request's number in log lines
  const char* url;
  DWORD httpStatus;
  LONG realType;           // 0 none, 1 to 32
  BYTE sourceType;         // 2 = SSL tunnel
  const char* contentType; // of the response
  const char* userName;    // REMOTE_USER, may be empty
  const char* clientAddress;
  BOOL hasReferer;
  ULONGLONG received;          // response stream bytes received from the server
  DWORD responseHeaderLength;
  ULONGLONG clientBytes;       // request bytes received from the client
  DWORD requestHeaderLength;
  SYSTEMTIME endTime;
};

// Opens the named section (full access, inheritable handle) or creates it twice as large as
// size, and maps size bytes of it. The handle goes to *section and stays open; null when the
// section can be neither opened nor created, or the view cannot be mapped.
void* MapStore(const char* name, DWORD size, void** section);

// Start-up: maps both stores when not mapped yet, loads the site history from cacheFile (or
// zeroes it), zeroes the user history and starts the monitoring period now.
void OpenMonitoringStores(MonitoringStores* stores, const char* cacheFile);
// Unmaps both stores and closes their sections (an unloading plug-in and the tests).
void CloseMonitoringStores(MonitoringStores* stores);

// Sets the monitoring period to the current local time and today.
void StartMonitoringPeriod(MonitoringStores* stores);

// Position 1 to 3,071 of the URL's host, added or reactivated when needed; 0 when the site is
// not recorded (no store, no host, store full without a saved record to replace).
DWORD AddSite(MonitoringStores* stores, const char* url, int requestNumber);
// Position 1 to 511 of the user, added when needed; 0 when not recorded.
DWORD AddUser(MonitoringStores* stores, const char* name);

// Books a finished request (not for 407 answers or an empty URL): the daily reset first when
// resetDailyData is on and the day changed, then the site's and the user's counters.
void RecordRequest(MonitoringStores* stores, const FinishedRequest& request,
                   DWORD resetDailyData);

// Clears the per-period data of both stores and starts a new period; logText is written to
// the log. The caller holds periodLock (the daily reset and the web interface's reset command).
void ResetPeriod(MonitoringStores* stores, const char* logText);

// Loads the cache file into the site history when it is exactly SITE_CACHE_BYTES long and marks
// every loaded record saved (a rating code of 2 becomes 0). Otherwise the store starts empty.
// TRUE when the file was loaded.
BOOL LoadCache(MonitoringStores* stores, const char* cacheFile);
// Writes the first SITE_CACHE_BYTES of the site history to the cache file and cuts it there.
BOOL SaveCache(const MonitoringStores* stores, const char* cacheFile);

// The host part of url as AddSite books it (lower case, at most 128 characters); FALSE when the
// URL has none.
BOOL SiteHostOf(const char* url, char (&host)[HOST_CHARS + 1]);
