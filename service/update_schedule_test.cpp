#include "service/update_schedule.h"

#include <zip.h>

#include <cstring>

#include "platform/fs/fs.h"
#include "service/service_test_env.h"
#include "service/update_download.h"
#include "service/worker_service.h"

namespace {

constexpr ULONGLONG kNow = 135860000000000000ULL;  // a July 2031 morning (UTC), frozen
constexpr ULONGLONG kMinute = 600000000ULL;

class UpdateScheduleTest : public ServiceEnvTest {
 protected:
  void SetUp() override {
    ServiceEnvTest::SetUp();
    if (HasFatalFailure()) return;
    setenv("TZ", "UTC", 1);
    tzset();
    TimeSeamFreeze(kNow);
    // A check that starts fails at once: the proxy it is sent to is not there.
    ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "UpdateProxy", "127.0.0.1:9"), 0);
    ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "UpdateServer", "127.0.0.1"), 0);
    // Unsigned sets allowed, so that the check goes as far as the proxy (signatures: update_test).
    ASSERT_EQ(RegWriteDword("SOFTWARE\\Orlenz\\Vendrel", "UpdateAllowUnsigned", 1), 0);
    s_->view->KavUpdateHours = 6;
    s_->view->KavAutoUpdate = 1;
  }
  void TearDown() override {
    // A check thread still running would outlive the state. The waits here are generous: under a
    // loaded machine a check thread takes seconds to get to its outcome.
    for (int i = 0; i < 6000 && ChannelLoad(s_->view->KavUpdateBusy) &&
                    s_->updates[ENGINE_KAV].Outcome == UPDATE_NONE;
         ++i)
      usleep(10000);
    ServiceEnvTest::TearDown();
  }
  static std::string When(ULONGLONG t) {
    FILETIME ft = U64ToFileTime(t);
    SYSTEMTIME st;
    FileTimeToSystemTime(&ft, &st);
    char text[32];
    snprintf(text, sizeof text, "%.4d-%.2d-%.2d %.2d:%.2d", st.wYear, st.wMonth, st.wDay, st.wHour,
             st.wMinute);
    return text;
  }
  std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string path = product_ + "/Skasperskyss.zip";
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& [name, content] : entries) {
      // Bytes, not a C string: the content may hold NULs.
      void* bytes = memcpy(malloc(content.size() + 1), content.data(), content.size());
      zip_source_t* src = zip_source_buffer(z, bytes, content.size(), 1);
      zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_RAW);
    }
    zip_close(z);
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace

// When a check starts, what waits for what, and the status line of each way a check ends.
TEST_F(UpdateScheduleTest, SchedulingAndCompletion) {
  ControlChannel* ch = s_->view;
  struct Case {
    uint32_t hours;
    ULONGLONG next;        // 0: none yet
    int32_t alive1, alive2;
    int active;
    int holdCount;
    int outcome;           // a finished check waiting (busy 1)
    std::string status;    // expected, "" untouched
    ULONGLONG nextAfter;   // expected next-update time
    int busyAfter;
    const char* why;
  };
  const Case cases[] = {
      {0, 0, 5, 0, 1, 0, UPDATE_NONE, "", 0, 0, "no interval: never scheduled"},
      {6, 0, 5, 0, 1, 0, UPDATE_NONE, "Next update: " + When(kNow + 7 * kMinute), kNow + 7 * kMinute, 0,
       "the first check 7 minutes from now"},
      {6, kNow - 1, 5, 7, 1, 0, UPDATE_NONE, "Updater is waiting for antivirus to synchronize...",
       kNow - 1, 0, "both instances alive: no free one"},
      {6, kNow + 1, 5, 0, 1, 0, UPDATE_NONE, "", kNow + 1, 0, "not time yet"},
      {6, kNow - 1, 5, 0, 1, 0, UPDATE_NONE, "Current status: Checking for new updates...",
       kNow + 6 * 60 * kMinute, 1, "instance 2 is free: the check starts"},
      {6, kNow, 5, 0, 1, 0, UPDATE_UP_TO_DATE, "Up-to-date. Next update check: " + When(kNow + 360 * kMinute),
       kNow + 6 * 60 * kMinute, 0, "up to date: the regular interval"},
      {6, kNow, 5, 0, 1, 0, UPDATE_FAILED,
       "Last update check failed. HTTP 401 code. Next try: " + When(kNow + 12 * kMinute), kNow + 12 * kMinute, 0,
       "failed: again in 12 minutes"},
      {6, kNow, 5, 0, 1, 3, UPDATE_DOWNLOADED, "Deploying new signatures...", kNow, 1,
       "a switch still holds: the deployment waits"},
      {6, kNow, 0, 0, 0, 0, UPDATE_DOWNLOADED, "Updated. Next update check: " + When(kNow + 360 * kMinute),
       kNow + 6 * 60 * kMinute, 0, "no active instance: nothing is deployed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ch->KavUpdateHours = c.hours;
    ch->KavNextUpdate = U64ToFileTime(c.next);
    CopyText(ch->KavUpdateStatus, "");
    Block(ENGINE_KAV, 1)->Alive = c.alive1;
    Block(ENGINE_KAV, 2)->Alive = c.alive2;
    ch->ActiveKavInstance = c.active;
    s_->engines[ENGINE_KAV] = EngineManagerState{};
    s_->engines[ENGINE_KAV].HoldCount = c.holdCount;
    ch->KavUpdateBusy = c.outcome != UPDATE_NONE;
    s_->updates[ENGINE_KAV].Outcome = c.outcome;
    CopyText(s_->updates[ENGINE_KAV].Reason, "HTTP 401 code.");

    ScheduleUpdate(s_.get(), ENGINE_KAV);

    EXPECT_EQ(std::string(ch->KavUpdateStatus), c.status);
    EXPECT_EQ(FileTimeToU64(ch->KavNextUpdate), c.nextAfter);
    EXPECT_EQ(ChannelLoad(ch->KavUpdateBusy), c.busyAfter);
    if (c.busyAfter && c.outcome == UPDATE_NONE) {
      // The check thread runs and fails: its outcome waits for the next pass.
      for (int i = 0; i < 6000 && s_->updates[ENGINE_KAV].Outcome == UPDATE_NONE; ++i)
        usleep(10000);
      EXPECT_EQ(s_->updates[ENGINE_KAV].Outcome.load(), UPDATE_FAILED);
      EXPECT_STREQ(s_->updates[ENGINE_KAV].Reason, "Cannot connect (12029)");
    }
  }
  // An instance the engine manager is about to start again is not free either.
  ch->KavUpdateHours = 6;
  ch->KavNextUpdate = U64ToFileTime(kNow - 1);
  ch->KavUpdateBusy = 0;
  s_->updates[ENGINE_KAV].Outcome = UPDATE_NONE;
  ch->ActiveKavInstance = 1;
  Block(ENGINE_KAV, 1)->Alive = 5;
  Block(ENGINE_KAV, 2)->Alive = 0;
  s_->engines[ENGINE_KAV].Watch[2].RestartWait = 10;
  ScheduleUpdate(s_.get(), ENGINE_KAV);
  EXPECT_STREQ(ch->KavUpdateStatus, "Updater is waiting for antivirus to synchronize...");
  EXPECT_EQ(Lines("AutoUpdateK waits for 1 engine to fade..."), 2);
  EXPECT_EQ(Lines("AutoUpdate of AVK Engine Started...."), 1);
  EXPECT_EQ(Lines("Waiting for free engine to update: AvK1Up:1 AvK2UP:0 0 0 3."), 1);
  EXPECT_EQ(Lines("Directory for updated Kaspersky engine:"), 1);
}

// Without an update server (the default name, or none) a check due is answered at once,
// whatever the instances are doing, and tried again after the retry delay; nothing starts.
TEST_F(UpdateScheduleTest, NoUpdateServerIsSaidAtOnce) {
  ControlChannel* ch = s_->view;
  for (const char* server : {"", "updates.vendrel.invalid"}) {
    SCOPED_TRACE(server);
    ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "UpdateServer", server), 0);
    ch->KavNextUpdate = U64ToFileTime(kNow - 1);
    ch->KavUpdateBusy = 0;
    Block(ENGINE_KAV, 1)->Alive = 5;
    Block(ENGINE_KAV, 2)->Alive = 7;  // both serving: a check would wait for one to be free
    ScheduleUpdate(s_.get(), ENGINE_KAV);
    EXPECT_EQ(std::string(ch->KavUpdateStatus),
              "Last update check failed. No update server is set. Next try: " + When(kNow + RETRY_DELAY));
    EXPECT_EQ(FileTimeToU64(ch->KavNextUpdate), kNow + RETRY_DELAY);
    EXPECT_EQ(ChannelLoad(ch->KavUpdateBusy), 0);
  }
}

// A downloaded set replaces the stopped instance's folder whole; the engine library comes from
// the serving instance; damaged packages and entries outside the folder leave the instance
// stopped with the failure in the status line and its folder with the set it had, so that it
// can still start.
TEST_F(UpdateScheduleTest, Deployment) {
  ControlChannel* ch = s_->view;
  const std::string avk1 = product_ + "/AvK1/", avk2 = product_ + "/AvK2/";
  ASSERT_EQ(std::system(("mkdir -p '" + avk1 + "' '" + avk2 + "/old/deep'").c_str()), 0);
  std::ofstream(avk1 + "kavssdi.so") << "the engine library";
  std::ofstream(avk2 + "old/deep/stale.ndb") << "stale";
  std::ofstream(avk2 + "main.hdb") << "old set";
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    bool damage;
    std::string status;
    bool started;
    const char* why;
  };
  const Case cases[] = {
      {{{"a.hdb", "x"}}, true,
       "Last update failed. Corrupted file. Next update check: " + When(kNow + 360 * kMinute), false,
       "a damaged package"},
      {{{"a.hdb", "x"}, {"../escaped.hdb", "y"}}, false,
       "Last update failed. Error:6. Next update check: " + When(kNow + 360 * kMinute), false,
       "an entry outside the folder: nothing written"},
      {{{"vendrel.hdb", "new set"}, {"kavssdi.so", "code from the package"}}, false,
       "Updated. Next update check: " + When(kNow + 360 * kMinute), true,
       "the set is deployed and the instance started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string package = Zip(c.entries);
    if (c.damage) {
      std::string bytes = Read(package);
      std::ofstream(package, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
    }
    std::ofstream(product_ + "/Skasperskyss.txt") << "2031-07-05-00:00:00";
    std::ofstream(product_ + "/kasperskyss.txt") << "2031-07-04-00:00:00";
    ch->ActiveKavInstance = 1;
    Block(ENGINE_KAV, 1)->Alive = 5;
    Block(ENGINE_KAV, 2)->Alive = 0;
    Block(ENGINE_KAV, 2)->FailureCount = 1;
    ch->KavUpdateBusy = 1;
    s_->updates[ENGINE_KAV].Outcome = UPDATE_DOWNLOADED;
    const int startsBefore = Lines("Updated Kaspersky Scan Engine started :0 run:\"" + product_ +
                                   "/QvxAvKScan\" Av2 localpath:" + product_);

    ScheduleUpdate(s_.get(), ENGINE_KAV);

    EXPECT_EQ(std::string(ch->KavUpdateStatus), c.status);
    EXPECT_EQ(ChannelLoad(ch->KavUpdateBusy), 0);
    EXPECT_EQ(std::ifstream(avk2 + "main.hdb").good(), !c.started) << "the old set, unless replaced";
    EXPECT_EQ(std::ifstream(avk2 + "old/deep/stale.ndb").good(), !c.started);
    EXPECT_FALSE(std::ifstream(product_ + "/escaped.hdb").good());
    EXPECT_FALSE(FsExists((product_ + "/SAvK").c_str())) << "no staging folder left behind";
    EXPECT_EQ(Lines("Updated Kaspersky Scan Engine started :0 run:\"" + product_ +
                    "/QvxAvKScan\" Av2 localpath:" + product_) - startsBefore,
              c.started ? 1 : 0);
    if (!c.started) continue;
    EXPECT_EQ(Read(avk2 + "vendrel.hdb"), "new set");
    EXPECT_EQ(Read(avk2 + "kavssdi.so"), "the engine library") << "never code from a package";
    EXPECT_EQ(Read(avk2 + "kasperskyss.txt"), "2031-07-05-00:00:00");
    EXPECT_EQ(Read(product_ + "/kasperskyss.txt"), "2031-07-05-00:00:00");
    EXPECT_FALSE(std::ifstream(product_ + "/Skasperskyss.txt").good()) << "moved, not copied";
    EXPECT_EQ(ChannelLoad(Block(ENGINE_KAV, 2)->FailureCount), 0u);
    EXPECT_EQ(ChannelLoad(ch->KavStartGrace), START_GRACE_SECONDS);
    const DWORD pid = s_->engines[ENGINE_KAV].Watch[2].Pid;
    ASSERT_NE(pid, 0u);
    started_.push_back(pid);
  }
  EXPECT_EQ(Lines("Downloaded Kaspersky update Unzipped FAILED. Corrupted file.", "error"), 1);
  EXPECT_EQ(Lines("Downloaded Kaspersky update Unzipped FAILED.Error: 6", "error"), 1);
  EXPECT_EQ(Lines("Directory for updated Kaspersky engine:" + avk2), 3);
  EXPECT_EQ(Lines("AvKdirectory for update deleted ok."), 3);
  EXPECT_EQ(Lines("Downloaded Kaspersky update Unzipped OK"), 1);
}

// A signature folder as the source: the check's outcome for each state the folder can be in, and
// the status line that names it.
TEST_F(UpdateScheduleTest, SignatureFolderChecks) {
  ControlChannel* ch = s_->view;
  const std::string folder = root_ + "/clamav";
  ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "KasperskySignatureFolder",
                           folder.c_str()),
            0);
  std::ofstream(product_ + "/kasperskyss.txt") << "2031-07-04-00:00:00";
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // null content: the folder is absent
    int outcome;
    std::string status;  // after the completion pass; "" the set was deployed
    const char* why;
  };
  const std::string next = When(kNow + 12 * kMinute);
  const Case cases[] = {
      {{}, UPDATE_FAILED,
       "Last update check failed. Signature folder " + folder + " cannot be read (3). Next try: " +
           next,
       "the folder is missing"},
      {{{"freshclam.dat", "state"}, {"daily.cld.tmp", "partial"}, {".x.ndb", "hidden"}},
       UPDATE_FAILED,
       "Last update check failed. Signature folder " + folder +
           " holds no signature file. Next try: " + next,
       "only freshclam's own files"},
      {{{"local.hdb", "x"}, {"freshclam.dat", "state"}}, UPDATE_DOWNLOADED, "",
       "a set: copied, the keeper's files left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::system(("rm -rf '" + folder + "'").c_str());
    if (!c.files.empty()) {
      ASSERT_TRUE(FsCreateFolders(folder.c_str()));
    }
    for (const auto& [name, content] : c.files) std::ofstream(folder + "/" + name) << content;
    ch->ActiveKavInstance = 1;
    Block(ENGINE_KAV, 1)->Alive = 5;
    ch->KavUpdateBusy = 0;
    ch->KavNextUpdate = U64ToFileTime(kNow - kMinute);
    ScheduleUpdate(s_.get(), ENGINE_KAV);
    for (int i = 0; i < 6000 && s_->updates[ENGINE_KAV].Outcome == UPDATE_NONE; ++i) usleep(10000);
    ASSERT_EQ(s_->updates[ENGINE_KAV].Outcome, c.outcome);
    if (c.outcome == UPDATE_DOWNLOADED) {
      std::string copied;
      EXPECT_TRUE(FsReadFile((product_ + "/SAvK/local.hdb").c_str(), &copied));
      EXPECT_EQ(copied, "x");
      EXPECT_FALSE(FsExists((product_ + "/SAvK/freshclam.dat").c_str()));
      EXPECT_EQ(Read(product_ + "/Skasperskyss.txt"), "2031-07-04-00:00:01")
          << "a set older than the installation's still comes later";
      continue;
    }
    ScheduleUpdate(s_.get(), ENGINE_KAV);
    EXPECT_EQ(std::string(ch->KavUpdateStatus), c.status);
  }
}
