// The monitoring stores on real named sections: the booking rules of RecordRequest and the
// site history cache file.
#include "filter/state/monitoring_stores.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "filter/state/state_test_env.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"

namespace {

class StoresTest : public StateEnvTest {
 protected:
  void SetUp() override {
    StateEnvTest::SetUp();
    cache_ = product_ + "/VedraCache.bin";
    OpenMonitoringStores(&stores_, "");
    ASSERT_NE(stores_.site, nullptr);
    ASSERT_NE(stores_.user, nullptr);
  }
  void TearDown() override {
    CloseMonitoringStores(&stores_);
    StateEnvTest::TearDown();
  }
  // A finished 200 request for url with a 100-byte header and a body of 50 bytes.
  static FinishedRequest Finished(const char* url) {
    FinishedRequest r{};
    r.url = url;
    r.httpStatus = 200;
    r.contentType = "text/plain";
    r.userName = "alice";
    r.clientAddress = "10.0.0.1";
    r.received = 150;
    r.responseHeaderLength = 100;
    r.clientBytes = 80;
    r.requestHeaderLength = 80;
    r.endTime.wHour = 10;
    r.endTime.wMinute = 7;
    return r;
  }
  SiteRecord& Site(DWORD p) { return stores_.site->records[p]; }

  MonitoringStores stores_;
  std::string cache_;
};

TEST_F(StoresTest, AnswersAndTypesAreCountedByStatusAndRealType) {
  const struct {
    const char* why;
    DWORD status;
    LONG type;
    const char* contentType;
    BYTE sourceType;
    DWORD SiteRecord::*counter;  // null: the by-type element below
    int typeElement;             // -1: no by-type element
  } cases[] = {
      {"partial, untyped", 206, 0, "text/plain", 0, &SiteRecord::partial, -1},
      {"partial of a typed body counts by type", 206, 9, "x", 0, nullptr, 9},
      {"not modified", 304, 1, "", 0, &SiteRecord::notModified, -1},
      {"redirect", 307, 0, "", 0, &SiteRecord::redirects, -1},
      {"payment required", 402, 0, "", 0, &SiteRecord::refused, -1},
      {"server error", 599, 1, "", 0, &SiteRecord::serverErrors, -1},
      {"server error of a typed body", 500, 5, "", 0, nullptr, 5},
      {"not found also counts by type", 404, 0, "text/plain", 0, &SiteRecord::notFound, 0},
      {"html after the first character", 200, 0, "text/html", 0, nullptr, 1},
      {"html at the first character is not", 200, 0, "html", 0, nullptr, 0},
      {"tunnel", 200, 0, "", 2, &SiteRecord::tunnels, 0},
      {"typed", 200, 21, "", 0, nullptr, 21},
      {"a type after 21 shares the last element", 200, 29, "", 0, nullptr, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CloseMonitoringStores(&stores_);
    OpenMonitoringStores(&stores_, "");
    FinishedRequest r = Finished("http://count.test/");
    r.httpStatus = c.status;
    r.realType = c.type;
    r.contentType = c.contentType;
    r.sourceType = c.sourceType;
    RecordRequest(&stores_, r, 0);
    const SiteRecord& s = Site(1);
    DWORD answers = s.partial + s.redirects + s.notModified + s.refused + s.serverErrors +
                    s.notFound + s.tunnels;
    DWORD byType = 0;
    for (DWORD t : s.byType) byType += t;
    if (c.counter) {
      EXPECT_EQ(s.*c.counter, 1u);
    }
    EXPECT_EQ(answers, c.counter ? 1u : 0u);
    EXPECT_EQ(byType, c.typeElement >= 0 ? 1u : 0u);
    if (c.typeElement >= 0) {
      EXPECT_EQ(s.byType[c.typeElement], 1u);
    }
  }
}

TEST_F(StoresTest, BytesAreBookedOnlyWhenPositiveAndSaturated) {
  FinishedRequest r = Finished("http://bytes.test/");
  r.clientBytes = 110;  // a 30-byte upload
  RecordRequest(&stores_, r, 0);
  EXPECT_EQ(Site(1).bytesReceived, 50u);
  EXPECT_EQ(Site(1).bytesSent, 30u);
  EXPECT_EQ(Site(1).uploads, 1u);
  EXPECT_EQ(stores_.user->records[1].bytesReceived, 50u);
  EXPECT_EQ(stores_.user->records[1].bytesSent, 30u);
  EXPECT_EQ(Site(1).timeline[10 * 12 + 1], 1);

  r.clientBytes = 10;  // fewer bytes than the header: nothing sent
  r.received = 5ull << 30;  // a download past 32 bits
  Site(1).bytesReceived = 0x7FFFFFFFu;
  RecordRequest(&stores_, r, 0);
  EXPECT_EQ(Site(1).bytesSent, 30u);
  EXPECT_EQ(Site(1).uploads, 1u);
  EXPECT_EQ(Site(1).bytesReceived, 0xFFFFFFFFu) << "the sum would wrap: it stops at the width";
  EXPECT_EQ(Site(1).hits, 2u);

  r.httpStatus = 407;
  RecordRequest(&stores_, r, 0);
  EXPECT_EQ(Site(1).directRequests, 2u) << "407 answers are not booked";
}

// Every narrow counter of both stores, driven to its limit and past it: it stops at the largest
// value of its width (which the pages show as "more than" one less) and never wraps to a small
// number; the others go on counting when one has stopped.
TEST_F(StoresTest, EveryCounterStopsAtItsWidthInsteadOfWrapping) {
  FinishedRequest r = Finished("http://limits.test/");
  r.clientBytes = 110;  // 30 bytes sent with every request
  RecordRequest(&stores_, r, 0);  // site 1, user 1
  SiteRecord& s = Site(1);
  UserRecord& u = stores_.user->records[1];
  const struct {
    const char* why;
    void* field;
    int width;        // bytes
    uint64_t start;   // value before each booking
    uint64_t added;   // what one booking adds
  } cases[] = {
      {"site hits", &s.hits, 4, COUNTER_LIMIT - 1, 1},
      {"site direct requests", &s.directRequests, 4, COUNTER_LIMIT - 1, 1},
      {"site requests by type", &s.byType[0], 4, COUNTER_LIMIT - 1, 1},
      {"site uploads", &s.uploads, 4, COUNTER_LIMIT - 1, 1},
      {"site bytes received", &s.bytesReceived, 4, COUNTER_LIMIT - 20, 50},
      {"site bytes sent", &s.bytesSent, 4, COUNTER_LIMIT - 30, 30},
      {"site per-user requests (16 bits)", &s.perUser[1], 2, PER_USER_LIMIT - 1, 1},
      {"user requests", &u.requests, 4, COUNTER_LIMIT - 1, 1},
      {"user bytes received", &u.bytesReceived, 4, COUNTER_LIMIT - 49, 50},
      {"user bytes sent", &u.bytesSent, 4, COUNTER_LIMIT - 40, 30},
      {"site timeline slot (8 bits)", &s.timeline[10 * 12 + 1], 1, TIMELINE_LIMIT - 1, 1},
      {"user timeline slot (8 bits)", &u.timeline[10 * 12 + 1], 1, TIMELINE_LIMIT - 1, 1},
  };
  auto get = [](const void* field, int width) -> uint64_t {
    if (width == 4) return *static_cast<const DWORD*>(field);
    if (width == 2) return *static_cast<const WORD*>(field);
    return *static_cast<const BYTE*>(field);
  };
  auto set = [](void* field, int width, uint64_t v) {
    if (width == 4) *static_cast<DWORD*>(field) = static_cast<DWORD>(v);
    else if (width == 2) *static_cast<WORD*>(field) = static_cast<WORD>(v);
    else *static_cast<BYTE*>(field) = static_cast<BYTE>(v);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const uint64_t limit = (1ull << (8 * c.width)) - 1;
    set(c.field, c.width, c.start);
    const DWORD hitsBefore = s.hits;
    RecordRequest(&stores_, r, 0);
    const uint64_t reached = c.start + c.added;
    EXPECT_EQ(get(c.field, c.width), reached < limit ? reached : limit) << "up to the limit";
    RecordRequest(&stores_, r, 0);
    RecordRequest(&stores_, r, 0);
    EXPECT_EQ(get(c.field, c.width), limit) << "past it: stays at the limit, never wraps";
    if (c.field != &s.hits) {
      EXPECT_EQ(s.hits, hitsBefore + 3) << "the hits count on";
    }
    set(c.field, c.width, 0);
  }
  s.hits = COUNTER_LIMIT;
  s.bytesReceived = 0;
  RecordRequest(&stores_, r, 0);
  EXPECT_EQ(s.hits, COUNTER_LIMIT);
  EXPECT_EQ(s.bytesReceived, 50u) << "bytes go on after the hits stopped";
}

TEST_F(StoresTest, UserNamesAreCutTo128AndTheStoreStopsAt511) {
  const std::string longName(200, 'U');
  EXPECT_EQ(AddUser(&stores_, longName.c_str()), 1u);
  EXPECT_EQ(stores_.user->records[1].nameLength, 128u);
  EXPECT_EQ(std::string(stores_.user->records[1].name, 128), std::string(128, 'u'));
  EXPECT_EQ(AddUser(&stores_, std::string(129, 'u').c_str()), 1u) << "the same cut name";
  for (int i = 2; i <= 511; ++i) EXPECT_EQ(AddUser(&stores_, ("u" + std::to_string(i)).c_str()), DWORD(i));
  EXPECT_EQ(AddUser(&stores_, "one-too-many"), 0u);
  EXPECT_EQ(stores_.user->userCount, 511u);
  EXPECT_STREQ(stores_.user->records[0].name, "one-too-many");
}

// A cache image with three sites, one of them with a pending rating (2).
std::string CacheImage() {
  auto store = std::make_unique<SiteHistory>();
  SiteHistory* h = store.get();
  h->recordCount = 3;
  const char* hosts[] = {"a.test", "b.test", "c.test"};
  for (DWORD p = 1; p <= 3; ++p) {
    SiteRecord& r = h->records[p];
    CopyText(r.host, hosts[p - 1]);
    r.hostLength = 6;
    r.active = 1;
    r.hits = 10 * p;
  }
  h->records[1].RatingCode = 2;
  h->records[2].RatingCode = 5;
  CopyText(h->records[2].RatingText, "5 News");
  return std::string(reinterpret_cast<const char*>(h), SITE_CACHE_BYTES);
}

TEST_F(StoresTest, CacheFileOfAnotherSizeIsIgnored) {
  for (long delta : {-1L, 1L}) {
    std::string image = CacheImage();
    image.resize(image.size() + delta, '\0');
    ASSERT_TRUE(FsReplaceFile(cache_.c_str(), image.data(), image.size()));
    stores_.site->recordCount = 7;
    EXPECT_FALSE(LoadCache(&stores_, cache_.c_str())) << image.size();
    EXPECT_EQ(stores_.site->recordCount, 0u);
    EXPECT_EQ(stores_.site->records[1].hostLength, 0u);
  }
  EXPECT_FALSE(LoadCache(&stores_, (product_ + "/missing.bin").c_str()));
}

TEST_F(StoresTest, CacheFileReloadsEveryRecordSavedAndForgetsPendingRatings) {
  const std::string image = CacheImage();
  ASSERT_TRUE(FsReplaceFile(cache_.c_str(), image.data(), image.size()));
  CloseMonitoringStores(&stores_);
  OpenMonitoringStores(&stores_, cache_.c_str());
  ASSERT_EQ(stores_.site->recordCount, 3u);
  for (DWORD p = 1; p <= 3; ++p) {
    EXPECT_EQ(Site(p).active, 0u) << p;
    EXPECT_EQ(Site(p).hits, 10 * p) << p;
  }
  EXPECT_EQ(Site(1).RatingCode, 0) << "a pending rating is asked again";
  EXPECT_EQ(Site(2).RatingCode, 5);
  EXPECT_STREQ(Site(2).RatingText, "5 News");

  // A saved site requested again starts its counts from 0 and keeps its rating.
  EXPECT_EQ(AddSite(&stores_, "http://B.test:81/", 1), 2u);
  EXPECT_EQ(Site(2).active, 1u);
  EXPECT_EQ(Site(2).hits, 0u);
  EXPECT_EQ(Site(2).RatingCode, 5);

  ASSERT_TRUE(SaveCache(&stores_, cache_.c_str()));
  std::string saved;
  ASSERT_TRUE(FsReadFile(cache_.c_str(), &saved));
  ASSERT_EQ(saved.size(), SITE_CACHE_BYTES);
  EXPECT_EQ(memcmp(saved.data(), stores_.site, SITE_CACHE_BYTES), 0);
}

TEST_F(StoresTest, CacheFileWithNoRecordsOrTooManyLoadsSafely) {
  std::string image(SITE_CACHE_BYTES, '\0');
  ASSERT_TRUE(FsReplaceFile(cache_.c_str(), image.data(), image.size()));
  EXPECT_TRUE(LoadCache(&stores_, cache_.c_str()));
  EXPECT_EQ(stores_.site->recordCount, 0u);
  EXPECT_EQ(AddSite(&stores_, "http://first.test/", 1), 1u);

  image.replace(0, 4, "\xff\xff\xff\xff");  // the record count
  ASSERT_TRUE(FsReplaceFile(cache_.c_str(), image.data(), image.size()));
  EXPECT_TRUE(LoadCache(&stores_, cache_.c_str()));
  EXPECT_EQ(stores_.site->recordCount, SITE_POSITIONS) << "a damaged count stays inside the store";
}

// The site look-up as a scan of every position, as it was first written, on a plain copy of the
// store: the reference that AddSite's index must agree with. It keeps only what the choices
// depend on (host, length, active, hits, count).
DWORD ScanAddSite(SiteHistory* h, const char* url) {
  char host[HOST_CHARS + 1];
  if (!SiteHostOf(url, host)) return 0;
  const DWORD length = static_cast<DWORD>(strlen(host));
  const DWORD count = h->recordCount < SITE_POSITIONS ? h->recordCount : SITE_POSITIONS;
  auto take = [&](DWORD p) {
    SiteRecord& r = h->records[p];
    memset(r.host, 0, sizeof r.host);
    memcpy(r.host, host, length);
    r.hostLength = length;
    r.active = 1;
    r.hits = 0;
  };
  DWORD leastUsed = 0;
  for (DWORD p = 1; p <= count; ++p) {
    SiteRecord& r = h->records[p];
    if (r.hostLength == length && memcmp(r.host, host, length) == 0) {
      if (!r.active) r.hits = 0;
      r.active = 1;
      return p;
    }
    if (!r.active && (leastUsed == 0 || r.hits < h->records[leastUsed].hits)) leastUsed = p;
  }
  if (count < SITE_POSITIONS) {
    take(count + 1);
    h->recordCount = count + 1;
    return count + 1;
  }
  take(leastUsed);  // 0, the scratch record, when none is saved
  return leastUsed;
}

// A store loaded from a damaged cache (hosts stored twice, lengths no host has) and then filled
// up, its sites requested again, saved by a reset and replaced when full: the index finds, adds
// and replaces at the positions a scan of every record chooses.
TEST_F(StoresTest, SiteLookUpAgreesWithAScanOfEveryRecord) {
  auto image = std::make_unique<SiteHistory>();
  constexpr DWORD kLoaded = SITE_POSITIONS - 40;
  image->recordCount = kLoaded;
  for (DWORD p = 1; p <= kLoaded; ++p) {
    SiteRecord& r = image->records[p];
    const std::string host = "s" + std::to_string(p % 1000) + ".test";  // stored up to 4 times
    CopyText(r.host, host.c_str());
    r.hostLength = p % 97 == 0 ? 0 : p % 89 == 0 ? 200 : static_cast<DWORD>(host.size());
    r.hits = (p * 7919) % 50;
  }
  ASSERT_TRUE(FsReplaceFile(cache_.c_str(), image.get(), SITE_CACHE_BYTES));
  ASSERT_TRUE(LoadCache(&stores_, cache_.c_str()));
  SiteHistory* store = stores_.site;
  auto reference = std::make_unique<SiteHistory>();
  memcpy(static_cast<void*>(reference.get()), store, SITE_CACHE_BYTES);

  unsigned seed = 12345;
  auto next = [&seed](unsigned range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % range;
  };
  for (int step = 0; step < 4000; ++step) {
    const unsigned what = next(100);
    if (what < 3) {  // a period reset saves every record
      for (DWORD p = 0; p <= SITE_POSITIONS; ++p) store->records[p].active = reference->records[p].active = 0;
      continue;
    }
    if (what < 10) {  // hits move the replacement's choice
      const DWORD p = 1 + next(SITE_POSITIONS);
      store->records[p].hits = reference->records[p].hits = next(60);
      continue;
    }
    const std::string url = "http://S" + std::to_string(next(what < 60 ? 1000 : 100000)) + ".test/x";
    const DWORD want = ScanAddSite(reference.get(), url.c_str());
    ASSERT_EQ(AddSite(&stores_, url.c_str(), 0), want) << step << " " << url;
    ASSERT_EQ(store->recordCount, reference->recordCount) << step;
    for (DWORD p : {want, 0u}) {
      ASSERT_STREQ(store->records[p].host, reference->records[p].host) << step;
      ASSERT_EQ(store->records[p].hits, reference->records[p].hits) << step;
    }
  }
  for (DWORD p = 0; p <= SITE_POSITIONS; ++p) {
    const SiteRecord& a = store->records[p];
    const SiteRecord& b = reference->records[p];
    ASSERT_EQ(a.hostLength, b.hostLength) << p;
    ASSERT_EQ(memcmp(a.host, b.host, sizeof a.host), 0) << p;
    ASSERT_EQ(a.active, b.active) << p;
    ASSERT_EQ(a.hits, b.hits) << p;
  }
}

}  // namespace
