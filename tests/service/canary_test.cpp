// The canary with the real BitDefender workers: instance 1 serves the shipped rules, instance 2
// starts with a newer rule set; scanning switches to it only when its rules find every test file
// of canary/.
#include <string>

#include "service/engine_manager.h"
#include "service/service_test_env.h"
#include "tests/kaspersky/slot_client.h"

namespace {

constexpr ULONGLONG kDate = 135854103000000000ULL;  // 2031-07-04 13:05:00 UTC
// FILETIME counts units of 100 ns: 24 * 3600 * 10,000,000 = 864,000,000,000.
constexpr ULONGLONG kDay = 864000000000ULL;

struct RuleCase {
  const char* rules;  // the new set's one rule file beside the shipped one, or alone
  bool keepsShipped;
  bool switched;
  const char* why;
};

class CanaryTest : public ServiceEnvTest {};

}  // namespace

// Each case lays out both instance folders afresh, starts both workers, dates instance 2 a day
// later, makes instance 1 active and runs one ManageEngine pass. The outcome is read from the
// active instance, the status text, Retiring and a real scan.
TEST_F(CanaryTest, NewRulesAreSwitchedToOnlyWhenTheyFindTheTestFiles) {
#ifndef VENDREL_REAL_BD_WORKER
  GTEST_SKIP() << "needs QvxAvScan and bdcore.so";
#endif
  const std::string shipped = VENDREL_SOURCE_DIR "/dist/signatures/bitdefender/vendrel.yar";
  const RuleCase cases[] = {
      {"rule Vendrel_New : infection { strings: $a = \"VENDREL-NEW-RULE\" condition: $a }", true,
       true, "the shipped rules and one more: switched to"},
      {"rule Vendrel_Nothing : infection { strings: $a = \"NOTHING-ANYWHERE-42\" condition: $a }",
       false, false, "a rule that matches nothing: the serving rules stay"},
  };
  ASSERT_EQ(std::system(("cp " VENDREL_BIN_DIR "/QvxAvScan '" + product_ + "/'").c_str()), 0);
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.why);
    for (int i = 1; i <= 2; ++i) {
      const std::string dir = product_ + "/Av" + std::to_string(i);
      // The folder is emptied first, so a rule file from the previous case cannot help this one
      // find the test files.
      ASSERT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "' && cp " VENDREL_BIN_DIR
                             "/bdcore.so '" + dir + "/'").c_str()),
                0);
      // Instance 1 gets the shipped rules in both cases; in the second case instance 2 is left
      // with new.yar alone.
      if (i == 1 || c.keepsShipped) {
        ASSERT_EQ(std::system(("cp " + shipped + " '" + dir + "/'").c_str()), 0);
      }
    }
    std::ofstream(product_ + "/Av2/new.yar") << c.rules << "\n";
    // Manager state and status text outlive a loop pass, so both are reset before the workers
    // start.
    s_->engines[ENGINE_BD] = EngineManagerState{};
    CopyText(s_->view->BdUpdateStatus, "");
    char commandLine[SERVICE_PATH_WIDTH + 16];
    for (int i = 1; i <= 2; ++i) {
      ASSERT_EQ(RestartEngineInstance(s_.get(), ENGINE_BD, i, commandLine), 0u);
      started_.push_back(s_->engines[ENGINE_BD].Watch[i].Pid);
    }
    // Waits up to 3000 * 10 ms = 30 seconds for each instance; the assertion after it reports one
    // that never came alive.
    for (int i = 1; i <= 2; ++i)
      for (int n = 0; n < 3000 && !ChannelLoad(Block(ENGINE_BD, i)->Alive); ++n) usleep(10000);
    ASSERT_TRUE(ChannelLoad(Block(ENGINE_BD, 1)->Alive) && ChannelLoad(Block(ENGINE_BD, 2)->Alive))
        << Log();
    Block(ENGINE_BD, 1)->SignatureDate = U64ToFileTime(kDate);
    Block(ENGINE_BD, 2)->SignatureDate = U64ToFileTime(kDate + kDay);
    // The first case leaves instance 2 active, so the second must put instance 1 back in service.
    ChannelStore(s_->view->ActiveBdInstance, 1);

    ManageEngine(s_.get(), ENGINE_BD);  // the 12-second heartbeat check, then the test files
    EXPECT_EQ(ChannelLoad(s_->view->ActiveBdInstance), c.switched ? 2 : 1) << Log();
    EXPECT_STREQ(s_->view->BdUpdateStatus,
                 c.switched ? "" : "Last update failed. New signatures miss the test files.");
    // After a failed check the rejected instance 2 is the one marked for retirement; after a
    // switch none is marked yet.
    EXPECT_EQ(s_->engines[ENGINE_BD].Retiring, c.switched ? 0 : 2);
    // The serving instance still refuses EICAR.
    SlotClient client;
    ASSERT_TRUE(SlotClientOpen(&client, s_->view, c.switched ? 2 : 1, ENGINE_BD));
    EXPECT_EQ(SlotScan(&client, 0, product_ + "/canary/eicar.com", 30000),
              "7 Infected:EICAR_Test_File");
    SlotClientClose(&client);
    // Both workers must be gone before the next case deletes and refills their folders.
    for (int i = 1; i <= 2; ++i) {
      const DWORD pid = s_->engines[ENGINE_BD].Watch[i].Pid;
      TerminateProcessById(pid);
      WaitForProcessExit(pid, 10000);
    }
  }
}
