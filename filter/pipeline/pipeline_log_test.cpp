// What the pipeline writes to the debug log when it is on: the misuse lines of FindNoCase and the
// dispatcher's own lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/text_helpers.h"
#include "filter/state/plugin_state.h"
#include "platform/isapi/httpfilt.h"
#include "tests/support/filter_test_host.h"

namespace {

// Points the process-wide g_plugin.log at a fresh temporary folder for each test, so what Log()
// returns comes from that test alone.
class PipelineLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vendrel-pipelinelog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/debuglogs'").c_str()), 0);
    DebugLogSetFolder(&g_plugin.log, dir_.c_str());
    ASSERT_TRUE(DebugLogOpen(&g_plugin.log, 1));
  }
  void TearDown() override {
    DebugLogClose(&g_plugin.log);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string Log() {
    // Entries may still be buffered, so they are flushed before the file is read through a
    // separate stream.
    DebugLogFlush(&g_plugin.log);
    std::ifstream in(dir_ + "/debuglogs/VedraPlgLog.txt", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(PipelineLog, FindNoCaseReportsMisuse) {
  // A key of exactly kFindNoCaseLimit bytes is already refused; the last argument comes back in
  // hex as the track number.
  std::vector<char> big(kFindNoCaseLimit, 'a');
  EXPECT_EQ(FindNoCase(big.data(), kFindNoCaseLimit, "a", 1, 0xDAFA0011), -1);
  EXPECT_NE(Log().find("\r\nSEARCH MISUSING EXCEPTION!!! track:dafa0011 subkey len.:1 key "
                       "len.:1048561!!!\r\n"),
            std::string::npos)
      << Log();
  // Ordinary refusals are silent.
  const std::string before = Log();
  // A subkey longer than the key (4 against 3) and an empty one also give -1, so only the log
  // tells them from misuse.
  EXPECT_EQ(FindNoCase("abc", 3, "abcd", 4, 0), -1);
  EXPECT_EQ(FindNoCase("abc", 3, "", 0, 0), -1);
  EXPECT_EQ(Log(), before);
}

TEST_F(PipelineLog, DispatcherLines) {
  FilterTestConnection c(HttpFilterProc, kFilterFlags);
  c.SetVariable("REMOTE_USER", "alice");
  c.SetVariable("URL", "http://h.test/x");
  c.Notify(SF_NOTIFY_AUTH_COMPLETE, nullptr);
  // 0x12 is logged in decimal, hence the 18 in the expected line.
  c.Notify(0x12, nullptr);
  const std::string log = Log();
  for (const char* line :
       {"\r\n AUTHCOMPLETE Called\r\n", "\r\n AUTHCOMPLETE data from proxy client logged as:alice\r\n",
        "\r\n AUTHCOMPLETE data for URL:http://h.test/x\r\n", "%Unknown notification type:18.\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

}  // namespace
