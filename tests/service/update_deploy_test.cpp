// A deployment end to end: real Kaspersky workers, a set built and signed with vendrel-pack on a
// local update server reached through the real vendrel-proxy, and the service's passes driven
// through the time seam where the real intervals are minutes. The new instance must find
// the test files of canary/ before scanning switches to it.
#include <atomic>
#include <thread>
#include <vector>

#include "common/version_file.h"
#include "service/engine_manager.h"
#include "service/update_schedule.h"
#include "tests/kaspersky/slot_client.h"
#include "tests/service/update_fixture.h"

namespace {

constexpr const char* kNewSet = "2031-07-05-13:05:00";
constexpr const char* kThreat = "VENDREL-NEW-SET-TEST-THREAT: only the new set knows me\n";
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

struct DeployCase {
  const char* name;
  bool keepsDefaults;  // the new set holds the shipped signatures besides its own
  bool switched;
  const char* why;
};

void PrintTo(const DeployCase& c, std::ostream* os) { *os << c.name; }

class DeployTest : public UpdateTest, public ::testing::WithParamInterface<DeployCase> {};

}  // namespace

TEST_P(DeployTest, DeploymentWithRealWorkers) {
  const DeployCase& c = GetParam();
  SCOPED_TRACE(c.why);
#ifndef VENDREL_REAL_KAV_WORKER
  GTEST_SKIP() << "needs QvxAvKScan and kavssdi.so";
#endif
  // The installation exactly as scripts/install-root lays it out for ./run.sh and
  // scripts/install: the real workers and engine libraries, both instances and the product
  // folder's version file on the shipped set.
  const std::string sigs = VENDREL_SOURCE_DIR "/dist/signatures/kaspersky";
  ASSERT_EQ(std::system(("BUILD_DIR='" VENDREL_BIN_DIR "/..' " VENDREL_SOURCE_DIR
                         "/scripts/install-root '" + root_ + "' '" + product_ + "' > /dev/null")
                            .c_str()),
            0);
  ASSERT_EQ(ReadFile(product_ + "/kasperskyss.txt").substr(0, 19), SHIPPED_KASPERSKY_SET_DATE);
  // The newer set: the default signatures and one more, packed by vendrel-pack.
  const std::string scan = root_ + "/scan", set = root_ + "/newset";
  ASSERT_EQ(std::system(("mkdir -p '" + scan + "' '" + set + "'").c_str()), 0);
  if (c.keepsDefaults) {
    ASSERT_EQ(std::system(("cp " + sigs + "/vendrel.hdb " + sigs + "/vendrel.ndb '" + set + "/'")
                              .c_str()),
              0);
  }
  WriteFile(scan + "/threat.bin", kThreat);
  WriteFile(scan + "/eicar.com", kEicar);
  WriteFile(scan + "/clean.txt", "nothing to see here\n");
  const std::string md5 = Shell("md5sum '" + scan + "/threat.bin'").substr(0, 32);
  WriteFile(set + "/extra.hdb", md5 + ":" + std::to_string(strlen(kThreat)) +
                                    ":Vendrel.Test.NewSet\n");
  ASSERT_EQ(std::system((VENDREL_BIN_DIR "/vendrel-pack --key '" + key_ + "' kaspersky " +
                         std::string(kNewSet) + " '" + set + "' '" + server_ +
                         "/avx' > /dev/null").c_str()),
            0);

  ControlChannel* ch = s_->view;
  ch->KavUpdateHours = 1;
  ch->KavAutoUpdate = 1;
  char commandLine[SERVICE_PATH_WIDTH + 16];
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(StartEngineInstance(s_.get(), ENGINE_KAV, i, commandLine), 0u);
    started_.push_back(s_->engines[ENGINE_KAV].Watch[i].Pid);
  }
  auto alive = [&](int i) { return ChannelLoad(Block(ENGINE_KAV, i)->Alive) != 0; };
  // One pass of the service loop: a second of real time, or of the seam's while it is frozen.
  auto pass = [&] {
    ManageEngine(s_.get(), ENGINE_KAV);
    ScheduleUpdate(s_.get(), ENGINE_KAV);
    Sleep(1000);
  };
  for (int i = 0; i < 3000 && !(alive(1) && alive(2)); ++i) usleep(10000);
  ASSERT_TRUE(alive(1) && alive(2)) << Log();

  // Real time: instance 1 becomes active once its heartbeat is seen moving.
  for (int i = 0; i < 60 && ChannelLoad(ch->ActiveKavInstance) != 1; ++i) pass();
  ASSERT_EQ(ChannelLoad(ch->ActiveKavInstance), 1) << Log();

  // The seam from here: instance 2 is retired; 7 minutes after the first pass the check runs
  // through the proxy, and the set goes into AvK2, which starts.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  TimeSeamFreeze(FileTimeToU64(now));
  int passes = 0;
  for (; passes < 5000 && strncmp(ch->KavUpdateStatus, "Updated.", 8) != 0; ++passes) {
    pass();
    usleep(5000);  // the workers and the check thread run on real time
  }
  ASSERT_EQ(strncmp(ch->KavUpdateStatus, "Updated.", 8), 0) << ch->KavUpdateStatus << Log();
  EXPECT_GE(passes, 420) << "not before 7 minutes";
  EXPECT_EQ(Requests("/avx/kasperskyss.zip"), 1);
  EXPECT_TRUE(Lines("Shutdown process for Kengine:2 finished.") == 1) << Log();
  EXPECT_EQ(ReadFile(product_ + "/AvK2/extra.hdb"), ReadFile(set + "/extra.hdb"));
  EXPECT_EQ(ReadFile(product_ + "/AvK2/kasperskyss.txt").substr(0, 19), kNewSet);
  EXPECT_EQ(ReadFile(product_ + "/kasperskyss.txt").substr(0, 19), kNewSet);
  const DWORD newWorker = s_->engines[ENGINE_KAV].Watch[2].Pid;
  ASSERT_NE(newWorker, 0u);
  started_.push_back(newWorker);

  // Downloads keep being scanned by whichever instance is active, all through the switch.
  std::atomic<bool> stop{false};
  std::vector<std::string> verdicts;
  std::thread scanner([&] {
    SlotClient clients[3] = {};
    bool open[3] = {false, SlotClientOpen(&clients[1], ch, 1), SlotClientOpen(&clients[2], ch, 2)};
    for (int n = 0; !stop; ++n) {
      const int active = ChannelLoad(ch->ActiveKavInstance);
      if (active < 1 || active > 2 || !open[active]) {
        verdicts.push_back("no active instance");
        continue;
      }
      verdicts.push_back(SlotScan(&clients[active], n % SCAN_SLOTS,
                                  scan + (n % 2 ? "/eicar.com" : "/clean.txt"), 30000));
      usleep(20000);
    }
    for (int i = 1; i <= 2; ++i)
      if (open[i]) SlotClientClose(&clients[i]);
  });

  // Real time again for the switch: the new instance's heartbeat must be seen moving, and it
  // must find the test files.
  TimeSeamRelease();
  const int serving = c.switched ? 2 : 1, retired = 3 - serving;
  const char* refused = "Last update failed. New signatures miss the test files.";
  for (int i = 0; i < 30 && ChannelLoad(ch->ActiveKavInstance) != serving; ++i) pass();
  for (int i = 0; i < 30 && !c.switched && strcmp(ch->KavUpdateStatus, refused) != 0; ++i) pass();
  EXPECT_EQ(ChannelLoad(ch->ActiveKavInstance), serving) << Log();
  if (!c.switched) {
    EXPECT_STREQ(ch->KavUpdateStatus, refused);
  }
  // Then the seam: the instance not chosen is retired and stops.
  const std::string stopped =
      "Shutdown process for Kengine:" + std::to_string(retired) + " finished.";
  GetSystemTimeAsFileTime(&now);
  TimeSeamFreeze(FileTimeToU64(now));
  for (int i = 0; i < 3000 && Lines(stopped) == (c.switched ? 0 : 1); ++i) {
    pass();
    usleep(20000);
  }
  stop = true;
  scanner.join();
  EXPECT_EQ(Lines(stopped), c.switched ? 1 : 2) << Log();
  EXPECT_EQ(ChannelLoad(ch->ActiveKavInstance), serving);
  if (c.switched) {
    EXPECT_EQ(Lines("Suggested AvK Engine 2 as it has newer version."), 2) << "switch, retirement";
  } else {
    EXPECT_STREQ(ch->KavUpdateStatus, refused) << "until the next check";
  }

  ASSERT_GT(verdicts.size(), 10u);
  for (size_t i = 0; i < verdicts.size(); ++i) {
    const std::string expected = i % 2 ? "7 Infected:Eicar-Test-Signature" : "255 Clean. OK.";
    EXPECT_EQ(verdicts[i].rfind(expected, 0), 0u) << i << ": " << verdicts[i];
  }

  // The serving instance answers: the new signature is known after the switch; without it
  // the old set still refuses EICAR.
  // Where each instance's set came from, and what its engine loaded: the shipped two, and one
  // more in the new set that keeps them.
  char source[SIGNATURE_SOURCE_WIDTH];
  ReadSignatureSource(source, s_->productFolder, ENGINE_KAV, 1, Block(ENGINE_KAV, 1)->SignatureDate);
  EXPECT_STREQ(source, "test signatures only");
  ReadSignatureSource(source, s_->productFolder, ENGINE_KAV, 2, Block(ENGINE_KAV, 2)->SignatureDate);
  EXPECT_STREQ(source, "update server 127.0.0.1");
  EXPECT_EQ(ChannelLoad(Block(ENGINE_KAV, serving)->SignatureCount), c.switched ? 3u : 2u);

  SlotClient client;
  ASSERT_TRUE(SlotClientOpen(&client, ch, serving));
  if (c.switched) {
    EXPECT_EQ(SlotScan(&client, 0, scan + "/threat.bin", 30000),
              "7 Infected:Vendrel.Test.NewSet.UNOFFICIAL");
  } else {
    EXPECT_EQ(SlotScan(&client, 0, scan + "/eicar.com", 30000),
              "7 Infected:Eicar-Test-Signature.UNOFFICIAL");
  }
  SlotClientClose(&client);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, DeployTest,
    ::testing::Values(
        DeployCase{"FindsTheTestFiles", true, true,
                   "the shipped signatures and one more: switched to, the old set retired"},
        DeployCase{"MissesTheTestFiles", false, false,
                   "only a hash of another file: the serving set stays, the new one is retired"}),
    [](const ::testing::TestParamInfo<DeployCase>& info) { return std::string(info.param.name); });
