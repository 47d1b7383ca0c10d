#include "filter/state/monitoring_stores.h"

#include <cstdio>
#include <cstring>

#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/kobj/kobj.h"

namespace {

constexpr BYTE kRatingPending = 2;  // a rating asked for but not answered: asked again

// ASCII, as the C library's classes are in the "C" locale the plug-in runs in, without a call
// per character.
bool IsHostChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

char LowerAscii(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

// Adds 1 unless the counter reached its limit.
void Count(DWORD* counter) {
  if (*counter < COUNTER_LIMIT) ++*counter;
}
void Count(WORD* counter) {
  if (*counter < PER_USER_LIMIT) ++*counter;
}

// Adds amount to a byte counter of a store, which stops at its limit instead of wrapping;
// FALSE when there was nothing to add.
BOOL AddBytes(DWORD* counter, ULONGLONG amount) {
  if (amount == 0) return FALSE;
  *counter = amount >= COUNTER_LIMIT - *counter ? COUNTER_LIMIT : *counter + static_cast<DWORD>(amount);
  return TRUE;
}

void CountSlot(BYTE* timeline, DWORD slot) {
  if (slot < TIMELINE_SLOTS && timeline[slot] < TIMELINE_LIMIT) ++timeline[slot];
}

// Per-period counters of a site: everything the period reset clears.
void ClearPeriodCounters(SiteRecord* r) {
  memset(r->perUser, 0, sizeof r->perUser);
  memset(r->byType, 0, sizeof r->byType);
  r->partial = r->redirects = r->notModified = r->refused = r->proxyAuth = r->serverErrors = 0;
  r->tunnels = r->uploads = r->notFound = 0;
  memset(r->timeline, 0, sizeof r->timeline);
  r->timelineEnd = 0;
}

// A saved record in use again: its counts restart, its rating stays unless it was pending.
void Reactivate(SiteRecord* r) {
  r->hits = r->directRequests = r->bytesSent = r->bytesReceived = 0;
  ClearPeriodCounters(r);
  if (r->RatingCode == kRatingPending) r->RatingCode = 0;
  r->active = 1;
}

// A record taken for another site: everything restarts except the rating text, which stays
// until the new site is rated.
void TakeOver(SiteRecord* r, const char* host, DWORD length) {
  char ratingText[sizeof r->RatingText];
  memcpy(ratingText, r->RatingText, sizeof ratingText);
  memset(r, 0, sizeof *r);
  memcpy(r->RatingText, ratingText, sizeof ratingText);
  memcpy(r->host, host, length);
  r->hostLength = length;
  r->active = 1;
}

// FNV-1a of the host's bytes.
DWORD HostHash(const char* host, DWORD length) {
  DWORD hash = 2166136261u;
  for (DWORD i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(host[i])) * 16777619u;
  return hash;
}

// The indexed position of host, 0 when it has none; *slot is then the free slot it would take.
DWORD IndexFind(const SiteHistory* h, const SiteIndex& index, const char* host, DWORD length,
                DWORD* slot) {
  constexpr DWORD mask = SITE_INDEX_SLOTS - 1;
  for (DWORD i = HostHash(host, length) & mask;; i = (i + 1) & mask) {
    const WORD p = index.position[i];
    if (p == 0) {
      *slot = i;
      return 0;
    }
    const SiteRecord& r = h->records[p];
    if (r.hostLength == length && memcmp(r.host, host, length) == 0) return p;
  }
}

// Indexes positions 1 to count, the lowest of a host that is stored twice (a damaged cache).
// A record whose length no host can have is never found, by a scan either.
void BuildIndex(const SiteHistory* h, SiteIndex* index, DWORD count) {
  memset(index->position, 0, sizeof index->position);
  for (DWORD p = 1; p <= count; ++p) {
    const SiteRecord& r = h->records[p];
    if (r.hostLength == 0 || r.hostLength > HOST_CHARS) continue;
    DWORD slot;
    if (IndexFind(h, *index, r.host, r.hostLength, &slot) == 0)
      index->position[slot] = static_cast<WORD>(p);
  }
  index->covered = count;
  index->current = true;
}

// The request's body bytes in each direction (0 when the difference is not positive).
ULONGLONG Difference(ULONGLONG total, ULONGLONG header) { return total > header ? total - header : 0; }

}  // namespace

void* MapStore(const char* name, DWORD size, void** section) {
  *section = nullptr;
  HANDLE h = OpenFileMapping(FILE_MAP_ALL_ACCESS, TRUE, name);
  if (h == nullptr) h = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 2 * size, name);
  if (h == nullptr) return nullptr;
  void* view = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view == nullptr) {
    CloseHandle(h);
    return nullptr;
  }
  *section = h;
  return view;
}

void StartMonitoringPeriod(MonitoringStores* stores) {
  GetLocalTime(&stores->periodStart);
  stores->currentDay = stores->periodStart.wDay;
}

void OpenMonitoringStores(MonitoringStores* stores, const char* cacheFile) {
  char line[256];
  if (stores->site == nullptr) {
    stores->site = static_cast<SiteHistory*>(
        MapStore(SITE_HISTORY_NAME, SITE_HISTORY_SIZE, &stores->siteSection));
    if (stores->site != nullptr && !LoadCache(stores, cacheFile))
      LogF(line, sizeof line, "Allocated Memorymapped files RTHistoryDATA:%d\r\n",
           static_cast<int>(SITE_CACHE_BYTES));
  }
  if (stores->user == nullptr) {
    stores->user = static_cast<UserHistory*>(
        MapStore(USER_HISTORY_NAME, USER_HISTORY_SIZE, &stores->userSection));
    if (stores->user != nullptr) {
      memset(stores->user, 0, sizeof *stores->user);
      LogF(line, sizeof line, "Allocated Memorymapped files RTUSERHistoryDATA:%d\r\n",
           static_cast<int>(USER_HISTORY_SIZE));
    }
  }
}

void CloseMonitoringStores(MonitoringStores* stores) {
  if (stores->site != nullptr) UnmapViewOfFile(stores->site);
  if (stores->user != nullptr) UnmapViewOfFile(stores->user);
  if (stores->siteSection != nullptr) CloseHandle(stores->siteSection);
  if (stores->userSection != nullptr) CloseHandle(stores->userSection);
  stores->site = nullptr;
  stores->user = nullptr;
  stores->siteSection = stores->userSection = nullptr;
  stores->siteIndex.current = false;
}

BOOL SiteHostOf(const char* url, char (&host)[HOST_CHARS + 1]) {
  host[0] = '\0';
  if (url == nullptr || *url == '\0') return FALSE;
  const size_t urlLength = strlen(url);
  const char* slash = strchr(url, '/');
  const size_t start = slash ? static_cast<size_t>(slash - url) + 2 : 0;
  if (start >= urlLength) return FALSE;
  const char* from = url + start;
  size_t length = 0;
  if (!IsHostChar(static_cast<unsigned char>(*from))) {
    length = urlLength - start;
  } else {
    while (from[length] != '\0' && IsHostChar(static_cast<unsigned char>(from[length]))) ++length;
  }
  if (length > HOST_CHARS) length = HOST_CHARS;
  for (size_t i = 0; i < length; ++i)
    host[i] = LowerAscii(static_cast<unsigned char>(from[i]));
  host[length] = '\0';
  return TRUE;
}

DWORD AddSite(MonitoringStores* stores, const char* url, int requestNumber) {
  SiteHistory* h = stores->site;
  char host[HOST_CHARS + 1];
  if (h == nullptr || !SiteHostOf(url, host)) return 0;
  const DWORD length = static_cast<DWORD>(strlen(host));
  char line[1024];
  LogF(line, sizeof line, "%d URL domain adding to History:%s\r\n", requestNumber, host);

  std::lock_guard<std::mutex> guard(stores->siteLock);
  const DWORD count = h->recordCount < SITE_POSITIONS ? h->recordCount : SITE_POSITIONS;
  SiteIndex& index = stores->siteIndex;
  if (!index.current || index.covered != count) BuildIndex(h, &index, count);
  DWORD slot = 0;
  if (const DWORD p = IndexFind(h, index, host, length, &slot); p != 0) {
    SiteRecord* r = &h->records[p];
    if (r->active) {
      LogF(line, sizeof line, "%d Found already indexed domain url. Slot Position:%d\r\n",
           requestNumber, static_cast<int>(p));
    } else {
      Reactivate(r);
      LogF(line, sizeof line,
           "%d Found already indexed domain url from Saved SiteCache. Slot Position:%d\r\n",
           requestNumber, static_cast<int>(p));
    }
    return p;
  }

  if (count < SITE_POSITIONS) {
    const DWORD p = count + 1;
    SiteRecord* r = &h->records[p];
    memset(r, 0, sizeof *r);
    memcpy(r->host, host, length);
    r->hostLength = length;
    r->active = 1;
    h->recordCount = p;
    index.position[slot] = static_cast<WORD>(p);
    index.covered = p;
    LogF(line, sizeof line, "%d New URL DNS DOMAIN position:%d\r\n", requestNumber,
         static_cast<int>(p));
    return p;
  }

  // Full: the saved record with the fewest hits (the first of them) goes to the new site.
  DWORD leastUsed = 0;
  for (DWORD p = 1; p <= count; ++p) {
    const SiteRecord* r = &h->records[p];
    if (!r->active && (leastUsed == 0 || r->hits < h->records[leastUsed].hits)) leastUsed = p;
  }
  if (leastUsed != 0) {
    SiteRecord* r = &h->records[leastUsed];
    LogF(line, sizeof line,
         "%d No same site found in active or saved cache. Found most useless site in saved "
         "cache with number of hits:%d Site:%s Sending this slot:%d for replacement with new "
         "site\r\n",
         requestNumber, static_cast<int>(r->hits), r->host, static_cast<int>(leastUsed));
    TakeOver(r, host, length);
    BuildIndex(h, &index, count);  // the old host may stand further on too (a damaged cache)
    LogF(line, sizeof line, "%d New URL DNS DOMAIN position:%d URL:%s Len:%d\r\n", requestNumber,
         static_cast<int>(leastUsed), host, static_cast<int>(length));
    return leastUsed;
  }

  if (stores->overflowNote[0] == '\0') {
    SYSTEMTIME now;
    GetLocalTime(&now);
    snprintf(stores->overflowNote, sizeof stores->overflowNote,
             "New sites are not monitored since:  %.4d-%.2d-%.2d %.2d:%.2d <br>", now.wYear,
             now.wMonth, now.wDay, now.wHour, now.wMinute);
    LogF(line, sizeof line,
         "%d Sites Memory overflowed marking SiteCacheOverflowedSince time.\r\n", requestNumber);
  }
  SiteRecord* scratch = &h->records[0];
  memset(scratch, 0, sizeof *scratch);
  memcpy(scratch->host, host, length);
  scratch->hostLength = length;
  scratch->active = 1;
  LogF(line, sizeof line, "%d New URL DNS DOMAIN position:%d\r\n", requestNumber, 0);
  return 0;
}

DWORD AddUser(MonitoringStores* stores, const char* name) {
  UserHistory* h = stores->user;
  if (h == nullptr || name == nullptr || *name == '\0') return 0;
  char lower[USER_NAME_CHARS];
  const DWORD length = static_cast<DWORD>(strnlen(name, USER_NAME_CHARS));
  for (DWORD i = 0; i < length; ++i)
    lower[i] = LowerAscii(static_cast<unsigned char>(name[i]));
  char line[512];
  LogF(line, sizeof line, "USER adding to History:%.*s Number of users:%d\r\n",
       static_cast<int>(length), lower, static_cast<int>(h->userCount));

  DWORD position = 0;
  {
    std::lock_guard<std::mutex> guard(stores->userLock);
    const DWORD count = h->userCount < USER_POSITIONS ? h->userCount : USER_POSITIONS;
    for (DWORD u = 1; u <= count && position == 0; ++u) {
      const UserRecord& r = h->records[u];
      if (r.nameLength == length && memcmp(r.name, lower, length) == 0) position = u;
    }
    if (position == 0) {
      // New, or into the scratch record 0 when the store is full (the count stays).
      const DWORD p = count < USER_POSITIONS ? count + 1 : 0;
      UserRecord* r = &h->records[p];
      memset(r->name, 0, sizeof r->name);
      memcpy(r->name, lower, length);
      r->nameLength = length;
      if (p != 0) h->userCount = p;
      LogF(line, sizeof line, "NEW USER adding to History:%.*s Position:%d\r\n",
           static_cast<int>(length), lower, static_cast<int>(p));
      return p;
    }
  }
  LogF(line, sizeof line, "Found already indexed USER. Slot Position:%d\r\n",
       static_cast<int>(position));
  return position;
}

void ResetPeriod(MonitoringStores* stores, const char* logText) {
  {
    std::lock_guard<std::mutex> site(stores->siteLock);
    std::lock_guard<std::mutex> user(stores->userLock);
    Sleep(500);  // requests in progress finish their counting
    if (SiteHistory* h = stores->site) {
      const DWORD count = h->recordCount < SITE_POSITIONS ? h->recordCount : SITE_POSITIONS;
      for (DWORD p = 0; p <= count; ++p) {
        h->records[p].active = 0;
        ClearPeriodCounters(&h->records[p]);
      }
    }
    if (stores->user != nullptr) memset(stores->user, 0, sizeof *stores->user);
    stores->overflowNote[0] = '\0';
  }
  Log(logText);
  StartMonitoringPeriod(stores);
}

void RecordRequest(MonitoringStores* stores, const FinishedRequest& request,
                   DWORD resetDailyData) {
  if (request.httpStatus == 407 || request.url == nullptr || request.url[0] == '\0') return;
  if (resetDailyData) {
    // The day is compared without the lock; only a new day takes it (and looks again under it).
    SYSTEMTIME today;
    GetLocalTime(&today);
    if (today.wDay != stores->currentDay) {
      std::lock_guard<std::mutex> period(stores->periodLock);
      GetLocalTime(&today);
      if (today.wDay != stores->currentDay)
        ResetPeriod(stores, "\r\nDAILY CLEANING! RTHistoryDATA and userdata memory Zeroed\r\n");
    }
  }

  // The booked URL must be able to stand inside an XML character data section.
  char url[1025];
  CopyText(url, request.url);
  for (char* end = strstr(url, "]]>"); end != nullptr; end = strstr(end + 1, "]]>")) end[0] = '[';

  const DWORD p = AddSite(stores, url, request.number);
  if (p == 0) return;
  SiteRecord* site = &stores->site->records[p];
  const ULONGLONG received = Difference(request.received, request.responseHeaderLength);
  const ULONGLONG sent = Difference(request.clientBytes, request.requestHeaderLength);
  // Each counter stops on its own: the byte counts go on after the hits stopped.
  Count(&site->hits);
  AddBytes(&site->bytesReceived, received);
  if (AddBytes(&site->bytesSent, sent)) Count(&site->uploads);
  if (!request.hasReferer) Count(&site->directRequests);

  const DWORD s = request.httpStatus;
  const LONG t = request.realType;
  const bool untyped = t == 0 || t == 1;
  bool counted = false;
  if (s == 206 && t == 0) {
    Count(&site->partial);
    counted = true;
  } else if (s == 304 && untyped) {
    Count(&site->notModified);
    counted = true;
  } else if ((s == 301 || s == 302 || s == 303 || s == 307) && untyped) {
    Count(&site->redirects);
    counted = true;
  } else if ((s == 401 || s == 402 || s == 403) && untyped) {
    Count(&site->refused);
    counted = true;
  } else if (s >= 500 && s <= 599 && untyped) {
    Count(&site->serverErrors);
    counted = true;
  } else if (s == 404 && untyped) {
    Count(&site->notFound);
  }
  if (!counted) {
    if (request.sourceType == 2) Count(&site->tunnels);
    if (t >= 1) {
      // The record keeps its 22 elements (it is also the cache file): the types from 21 on share
      // the last one.
      Count(&site->byType[t < static_cast<LONG>(REAL_TYPE_SLOTS) ? t : REAL_TYPE_SLOTS - 1]);
    } else if (t == 0) {
      const char* type = request.contentType ? request.contentType : "";
      const bool html = type[0] != '\0' && strstr(type + 1, "html") != nullptr;
      Count(&site->byType[html ? 1 : 0]);
    }
  }

  const DWORD slot = request.endTime.wHour * 12u + request.endTime.wMinute / 5u;
  CountSlot(site->timeline, slot);

  const char* who = request.userName ? request.userName : "";
  if (*who == '\0' || (strlen(who) == 9 && strcasecmp(who, "anonymous") == 0))
    who = request.clientAddress ? request.clientAddress : "";
  const DWORD u = AddUser(stores, who);
  if (u < 1 || u > USER_POSITIONS) return;
  Count(&site->perUser[u]);
  UserRecord* user = &stores->user->records[u];
  Count(&user->requests);
  AddBytes(&user->bytesReceived, received);
  AddBytes(&user->bytesSent, sent);
  CountSlot(user->timeline, slot);
}

BOOL LoadCache(MonitoringStores* stores, const char* cacheFile) {
  SiteHistory* h = stores->site;
  if (h == nullptr) return FALSE;
  BOOL loaded = FALSE;
  if (cacheFile != nullptr && *cacheFile != '\0' && FsExists(cacheFile)) {
    const int fd = FsOpen(cacheFile, FS_READ | FS_WRITE, FS_SHARE_READ | FS_SHARE_WRITE,
                          FS_OPEN_ALWAYS, FS_ATTR_NORMAL);
    if (fd >= 0) {
      DWORD got = 0;
      if (FsSize(fd) == SITE_CACHE_BYTES && FsRead(fd, h, SITE_CACHE_BYTES, &got) &&
          got == SITE_CACHE_BYTES)
        loaded = TRUE;
      FsClose(fd);
    }
  }
  if (!loaded) {
    memset(h, 0, sizeof *h);
    stores->siteIndex.current = false;
    return FALSE;
  }
  // The tail is not saved; a count beyond the positions would send the searches past the store.
  memset(h->tail, 0, sizeof h->tail);
  {
    std::lock_guard<std::mutex> guard(stores->siteLock);
    stores->siteIndex.current = false;
    if (h->recordCount > SITE_POSITIONS) h->recordCount = SITE_POSITIONS;
    for (DWORD p = 1; p <= h->recordCount; ++p) {
      SiteRecord* r = &h->records[p];
      r->active = 0;
      if (r->RatingCode == kRatingPending) r->RatingCode = 0;
    }
  }
  char line[256];
  LogF(line, sizeof line,
       "Allocated Memorymapped files RTHistoryDATA:%d loaded from Cache file Number of last "
       "active records:%d.\r\n",
       static_cast<int>(SITE_CACHE_BYTES), static_cast<int>(h->recordCount));
  return TRUE;
}

BOOL SaveCache(const MonitoringStores* stores, const char* cacheFile) {
  if (stores->site == nullptr || cacheFile == nullptr || *cacheFile == '\0') return FALSE;
  const int fd = FsOpen(cacheFile, FS_READ | FS_WRITE, FS_SHARE_READ | FS_SHARE_WRITE,
                        FS_OPEN_ALWAYS, FS_ATTR_ARCHIVE);
  if (fd < 0) return FALSE;
  DWORD written = 0;
  BOOL ok = FsSeek(fd, 0, FS_BEGIN) == 0 &&
            FsWrite(fd, stores->site, SITE_CACHE_BYTES, &written) && FsSetEnd(fd);
  ok = FsClose(fd) && ok;
  return ok;
}
