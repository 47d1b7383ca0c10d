// The shared configuration against a real etcd started by the test. "Another member" is the
// test writing to etcd as a member would; the multi-member cases run real gateways
// (tests/array).
#include "array/shared_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "array/etcd_client.h"
#include "array/etcd_test_server.h"
#include "platform/fs/fs.h"
#include "platform/isaadmin/isaadmin.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "tests/support/test_root.h"

namespace {

constexpr char kKey[] = "SOFTWARE\\Orlenz\\Vendrel";

bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class SharedConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeTestRoot("vendrel-array", &root_, &ns_));
    product_ = root_ + "/opt/vendrel";
    proxy_ = root_ + "/etc/vendrel-proxy";
    FsCreateFolders(product_.c_str());
    FsCreateFolders(proxy_.c_str());
    FsCreateFolders((root_ + "/etcd").c_str());
    config_ = product_ + "/VedraCfg.txt";
    const std::string cfg = "[Allowed]\r\nIPs=;10.0.0.1;\r\n[TrafficScan]\r\nScanOn=1\r\n"
                            "[Local]\r\nMine=1\r\n";
    FsReplaceFile(config_.c_str(), cfg.data(), cfg.size());
    RegWriteDword(kKey, "ResetDailyData", 0);
    etcd_ = std::make_unique<EtcdTestServer>(root_ + "/etcd");
    ASSERT_TRUE(etcd_->Start()) << "etcd did not start (etcd-server installed?)";
    ParseEtcdEndpoints(etcd_->Url().c_str(), &other_);
    settings_ = {etcd_->Url(), "/vendrel/test", ""};
  }
  void TearDown() override {
    StopSharedConfig();
    etcd_.reset();
    RemoveTestRoot(root_, ns_);
  }
  SharedConfigPlaces Places() {
    return {config_, kKey, proxy_, product_ + "/ArrayConfig.txt", product_ + "/ArrayState.txt",
            [this](const std::string&, const std::string&) { ++applied_; }};
  }
  std::string Local(const char* section, const char* key) {
    char buf[256];
    GetPrivateProfileString(section, key, "(absent)", buf, sizeof buf, config_.c_str());
    return buf;
  }
  std::string Shared(const std::string& key, int64_t* modRevision = nullptr) {
    EtcdKv kv;
    bool found = false;
    if (EtcdGet(&other_, settings_.prefix + "/config/" + key, &kv, &found) != EtcdResult::kOk)
      return "(unreachable)";
    if (modRevision != nullptr) *modRevision = kv.modRevision;
    return found ? kv.value : "(absent)";
  }
  // What another member does: a change on the revision it last saw.
  EtcdResult OtherMemberSets(const std::string& key, const std::string& value) {
    int64_t seen = 0, revision = 0;
    Shared(key, &seen);
    return EtcdPutIfRevision(&other_, settings_.prefix + "/config/" + key, &value, seen, &revision);
  }

  std::string root_, ns_, product_, proxy_, config_;
  std::unique_ptr<EtcdTestServer> etcd_;
  EtcdEndpoints other_;
  ArraySettings settings_;
  std::atomic<int> applied_{0};
};

TEST(EtcdClient, PutOnARevisionIsRefusedOnceTheKeyMoved) {
  std::string root, ns;
  ASSERT_TRUE(MakeTestRoot("vendrel-etcd", &root, &ns));
  {
    EtcdTestServer etcd(root);
    ASSERT_TRUE(etcd.Start());
    EtcdEndpoints ep;
    // The first endpoint is dead: calls go on to the next.
    ParseEtcdEndpoints(("http://127.0.0.1:1," + etcd.Url()).c_str(), &ep);
    int64_t r1 = 0, r2 = 0, r3 = 0;
    const std::string a = "a", b = "b";
    ASSERT_EQ(EtcdPutIfRevision(&ep, "/p/k", &a, 0, &r1), EtcdResult::kOk);
    EXPECT_EQ(EtcdPutIfRevision(&ep, "/p/k", &b, 0, &r2), EtcdResult::kConflict) << "exists now";
    ASSERT_EQ(EtcdPutIfRevision(&ep, "/p/k", &b, r1, &r2), EtcdResult::kOk);
    EXPECT_EQ(EtcdPutIfRevision(&ep, "/p/k", &a, r1, &r3), EtcdResult::kConflict) << "stale";
    std::vector<EtcdEvent> events;
    std::atomic<bool> stop{false};
    int64_t compacted;
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      int64_t r;
      EtcdPutIfRevision(&ep, "/p/k", nullptr, r2, &r);
      EtcdPutIfRevision(&ep, "/q/other", &a, 0, &r);  // outside the prefix
    });
    EXPECT_EQ(EtcdWatchPrefix(&ep, "/p/", r1, 1, &stop,
                              [&](const EtcdEvent& e) { events.push_back(e); }, &compacted),
              EtcdResult::kOk);
    writer.join();
    ASSERT_EQ(events.size(), 3u);  // from r1: a, b, then the delete
    EXPECT_EQ(events[1].kv.value, "b");
    EXPECT_TRUE(events[2].deleted);
    etcd.Stop();
    std::vector<EtcdKv> kvs;
    int64_t revision;
    EXPECT_EQ(EtcdRangePrefix(&ep, "/p/", &kvs, &revision), EtcdResult::kUnreachable);
  }
  RemoveTestRoot(root, ns);
}

// A fresh prefix takes this member's settings; shared writes go to etcd, this member's own
// sections stay here; changes in etcd are written here and taken into memory.
TEST_F(SharedConfigTest, SharesThePagesSettingsBothWays) {
  ASSERT_EQ(StartSharedConfig(settings_, Places()), ArrayState::kInStep);
  EXPECT_EQ(Shared("profile/allowed/ips"), ";10.0.0.1;") << "seeded";
  EXPECT_EQ(Shared("registry/resetdailydata"), "4:0");
  EXPECT_EQ(Shared("profile/local/mine"), "(absent)") << "not a shared section";

  ASSERT_TRUE(WritePrivateProfileString("Allowed", "IPs", ";10.0.0.2;", config_.c_str()));
  EXPECT_EQ(Shared("profile/allowed/ips"), ";10.0.0.2;");
  EXPECT_EQ(Local("Allowed", "IPs"), ";10.0.0.2;");
  ASSERT_EQ(RegWriteDword(kKey, "ResetDailyData", 2), ERROR_SUCCESS);
  EXPECT_EQ(Shared("registry/resetdailydata"), "4:2");
  ASSERT_TRUE(WritePrivateProfileString("Local", "Mine", "2", config_.c_str()));
  EXPECT_EQ(Shared("profile/local/mine"), "(absent)");

  // A destination set added through isaadmin is the array's.
  IsaObject *root, *array, *sets, *set;
  ASSERT_EQ(IsaCreateRoot(IsaEdition::Standard, proxy_, &root), IsaResult::Ok);
  ASSERT_EQ(IsaGetContainingArray(root, &array), IsaResult::Ok);
  ASSERT_EQ(IsaArrayDestinationSets(array, &sets), IsaResult::Ok);
  ASSERT_EQ(IsaDestinationSetsAdd(sets, "Blocked", &set), IsaResult::Ok);
  ASSERT_EQ(IsaDestinationSetAdd(set, "bad.example.invalid"), IsaResult::Ok);
  ASSERT_EQ(IsaSave(set), IsaResult::Ok);
  for (IsaObject* o : {set, sets, array, root}) IsaRelease(o);
  EXPECT_NE(Shared("proxy/destsets").find("bad.example.invalid"), std::string::npos);

  // Another member's changes.
  const int before = applied_.load();
  ASSERT_EQ(OtherMemberSets("profile/scanner_action_for_realtypes/realtype3", "0"), EtcdResult::kOk);
  ASSERT_EQ(OtherMemberSets("registry/resetdailydata", "4:0"), EtcdResult::kOk);
  ASSERT_EQ(OtherMemberSets("proxy/destsets", "Blocked\tother.example.invalid\n"), EtcdResult::kOk);
  EXPECT_TRUE(WaitFor([&] { return Local("SCANNER_ACTION_FOR_RealTypes", "RealType3") == "0"; }));
  EXPECT_TRUE(WaitFor([&] {
    DWORD v = 9;
    return RegReadDword(kKey, "ResetDailyData", &v) && v == 0;
  }));
  EXPECT_TRUE(WaitFor([&] {
    std::string text;
    return FsReadFile((proxy_ + "/destsets").c_str(), &text) &&
           text == "Blocked\tother.example.invalid\n";
  }));
  EXPECT_GT(applied_.load(), before);
  EXPECT_NE(ReadSharedConfigStateFile(product_ + "/ArrayState.txt").find("in step"), std::string::npos);
}

// Two members change one setting at once: the one whose revision is stale is refused, says
// so, and has the winner's value in force.
TEST_F(SharedConfigTest, AConcurrentChangeIsRefusedNotLost) {
  ASSERT_EQ(StartSharedConfig(settings_, Places()), ArrayState::kInStep);
  PauseSharedConfigWatch(true);  // the winner's change has not reached this member yet
  ASSERT_EQ(OtherMemberSets("profile/allowed/ips", ";10.9.9.9;"), EtcdResult::kOk);
  const int before = applied_.load();
  EXPECT_FALSE(WritePrivateProfileString("Allowed", "IPs", ";10.0.0.3;", config_.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_REVISION_MISMATCH);
  EXPECT_NE(TakeSharedConfigRefusal().find("Another member of the array changed this setting"),
            std::string::npos);
  EXPECT_EQ(TakeSharedConfigRefusal(), "") << "taken once";
  EXPECT_EQ(Shared("profile/allowed/ips"), ";10.9.9.9;");
  EXPECT_EQ(Local("Allowed", "IPs"), ";10.9.9.9;") << "the winner is in force here at once";
  EXPECT_GT(applied_.load(), before) << "memory is read again after a refusal";
  PauseSharedConfigWatch(false);
  // The next change, made on what is now in force, goes through.
  EXPECT_TRUE(WritePrivateProfileString("Allowed", "IPs", ";10.0.0.4;", config_.c_str()));
  EXPECT_EQ(Shared("profile/allowed/ips"), ";10.0.0.4;");
}

// etcd gone: the member says so, keeps its configuration, refuses changes (nothing written),
// and takes what changed meanwhile when etcd is back.
TEST_F(SharedConfigTest, WithoutEtcdChangesAreRefusedAndTheLastCopyServes) {
  ASSERT_EQ(StartSharedConfig(settings_, Places()), ArrayState::kInStep);
  ASSERT_TRUE(WritePrivateProfileString("TrafficScan", "ScanOn", "0", config_.c_str()));
  etcd_->Stop(SIGKILL);
  ASSERT_TRUE(WaitFor([] { return SharedConfigState() == ArrayState::kLost; }));
  EXPECT_TRUE(WaitFor([&] {
    return ReadSharedConfigStateFile(product_ + "/ArrayState.txt").find("LOST") != std::string::npos;
  }));
  EXPECT_NE(SharedConfigStatusLine().find("configuration changes are refused"), std::string::npos);
  EXPECT_FALSE(WritePrivateProfileString("TrafficScan", "ScanOn", "1", config_.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_NETWORK_UNREACHABLE);
  EXPECT_NE(TakeSharedConfigRefusal().find("cannot reach the array's shared configuration"),
            std::string::npos);
  EXPECT_EQ(Local("TrafficScan", "ScanOn"), "0") << "refused, not written";
  EXPECT_NE(RegWriteDword(kKey, "ResetDailyData", 2), ERROR_SUCCESS);
  EXPECT_TRUE(WritePrivateProfileString("Local", "Mine", "3", config_.c_str())) << "own section";

  ASSERT_TRUE(etcd_->Start());
  ASSERT_EQ(OtherMemberSets("profile/trafficscan/scanon", "1"), EtcdResult::kOk);
  EXPECT_TRUE(WaitFor([&] { return Local("TrafficScan", "ScanOn") == "1"; }));
  EXPECT_TRUE(WaitFor([] { return SharedConfigState() == ArrayState::kInStep; }));
  EXPECT_TRUE(WritePrivateProfileString("TrafficScan", "ScanOn", "0", config_.c_str()));
  EXPECT_EQ(Shared("profile/trafficscan/scanon"), "0");

  // A start while etcd cannot be reached runs on the last good copy, put back over a hand edit.
  StopSharedConfig();
  etcd_->Stop(SIGKILL);
  ASSERT_TRUE(WritePrivateProfileString("TrafficScan", "ScanOn", "7", config_.c_str()));
  EXPECT_EQ(StartSharedConfig(settings_, Places()), ArrayState::kLost);
  EXPECT_EQ(Local("TrafficScan", "ScanOn"), "0");
  EXPECT_NE(SharedConfigStatusLine().find("LOST"), std::string::npos);
}

// Each member keeps a key on a lease; the proxy's array file follows the list, and a member
// whose lease ends drops out of it.
TEST_F(SharedConfigTest, TheArrayFileListsTheLiveMembers) {
  const std::string conf = "server_name = gw-one\n";
  FsReplaceFile((proxy_ + "/proxy.conf").c_str(), conf.data(), conf.size());
  settings_.address = "10.0.0.1:8080";
  ASSERT_EQ(StartSharedConfig(settings_, Places()), ArrayState::kInStep);
  int64_t lease = 0;
  ASSERT_EQ(EtcdLeaseGrant(&other_, 2, &lease), EtcdResult::kOk);
  ASSERT_EQ(EtcdPutWithLease(&other_, settings_.prefix + "/members/gw-two", "10.0.0.2:8080", lease),
            EtcdResult::kOk);
  auto arrayFile = [&] {
    std::string text;
    FsReadFile((proxy_ + "/array").c_str(), &text);
    return text;
  };
  const std::string both = "name\ttest\nmember\tgw-one\nmember\tgw-two\n";
  ASSERT_TRUE(WaitFor([&] { return arrayFile().find(both) != std::string::npos; })) << arrayFile();
  EXPECT_EQ(SharedConfigMembers().size(), 2u);
  EXPECT_EQ(SharedConfigMembers()[0].address, "10.0.0.1:8080");
  // The other member stops renewing: gone after its lease.
  ASSERT_TRUE(WaitFor([&] { return arrayFile().find("gw-two") == std::string::npos; }, 30))
      << arrayFile();
  EXPECT_NE(arrayFile().find("member\tgw-one\n"), std::string::npos);
  IsaObject* root = nullptr;
  EXPECT_EQ(IsaCreateRoot(IsaEdition::Enterprise, proxy_, &root), IsaResult::Ok) << "an array now";
  if (root != nullptr) IsaRelease(root);
  StopSharedConfig();  // leaving revokes the lease at once
  std::vector<EtcdKv> kvs;
  int64_t revision;
  ASSERT_EQ(EtcdRangePrefix(&other_, settings_.prefix + "/members/", &kvs, &revision), EtcdResult::kOk);
  EXPECT_TRUE(kvs.empty());
}

TEST(ArraySettings, OffUnlessBothAreSet) {
  std::string root, ns;
  ASSERT_TRUE(MakeTestRoot("vendrel-arrayset", &root, &ns));
  ArraySettings s;
  EXPECT_FALSE(ReadArraySettings(kKey, &s));
  RegWriteString(kKey, "ArrayEtcdEndpoints", "http://10.0.0.1:2379");
  EXPECT_FALSE(ReadArraySettings(kKey, &s));
  RegWriteString(kKey, "ArrayKeyPrefix", "/vendrel/a/");
  EXPECT_TRUE(ReadArraySettings(kKey, &s));
  EXPECT_EQ(s.prefix, "/vendrel/a");
  EXPECT_EQ(SharedConfigState(), ArrayState::kOff);
  RemoveTestRoot(root, ns);
}

}  // namespace
