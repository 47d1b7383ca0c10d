#include "host/access_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(AccessLog, LineFields) {
  AccessLogRecord r{"127.0.0.1", "", "GET", "http://x/a b", 403, 12, "refused", "6763A2F0-17"};
  // 2024-05-01T12:34:56.789Z; blanks inside a field become "_", an empty user "-".
  EXPECT_EQ(FormatAccessLine(r, 1714566896789),
            "2024-05-01T12:34:56.789Z 127.0.0.1 - GET http://x/a_b 403 12 refused 6763A2F0-17\n");
  // Stamps one after the other: the same second, the next one, a day back.
  const std::pair<int64_t, const char*> stamps[] = {{1714566896005, "2024-05-01T12:34:56.005Z"},
                                                    {1714566897000, "2024-05-01T12:34:57.000Z"},
                                                    {1714480496999, "2024-04-30T12:34:56.999Z"}};
  for (const auto& [ms, stamp] : stamps)
    EXPECT_EQ(FormatAccessLine(r, ms).substr(0, 25), std::string(stamp) + " ");
}

// Lines added by many threads all reach the file, whole, once the log is closed.
TEST(AccessLog, EveryLineReachesTheFile) {
  char dir[] = "/tmp/vendrel-accesslog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/log/access.log";
  AccessLog log;
  ASSERT_TRUE(OpenAccessLog(&log, path));
  constexpr int kThreads = 8, kLines = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string url = "http://x/" + std::to_string(t) + "/" + std::to_string(i);
        WriteAccessLog(&log, {"127.0.0.1", "", "GET", url.c_str(), 200, 1, "-", "R-1"});
      }
    });
  for (std::thread& t : threads) t.join();
  CloseAccessLog(&log);
  WriteAccessLog(&log, {"127.0.0.1", "", "GET", "http://x/late", 200, 1, "-", "R-2"});  // at once
  std::ifstream in(path);
  std::string line;
  int count = 0;
  bool late = false;
  while (std::getline(in, line)) {
    EXPECT_TRUE(line.compare(line.size() - 3, 3, "R-1") == 0 || line.find("/late ") != std::string::npos)
        << line;
    late = late || line.find("/late ") != std::string::npos;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines + 1);
  EXPECT_TRUE(late);
  system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
