/*
 * Checks the engine report without workers or a shared section: a zeroed ControlChannel in
 * ordinary memory is filled in, printed to a string and searched. The test's own pid plays a
 * running worker, and a child that has already exited plays a killed one. Expected texts are
 * matched word for word, so a change to the report's wording has to be made here as well.
 */
#include "tools/status/status_report.h"
#include "common/version_file.h"

#include "platform/base/text.h"
#include "platform/time/systime.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// A pid that named a process a moment ago and names none now.
DWORD EndedPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  // Collects the child. Until then it would remain a zombie that still holds its pid, and the pid
  // could pass for a running process.
  waitpid(child, nullptr, 0);
  return static_cast<DWORD>(child);
}

std::string Printed(const ControlChannel* ch) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  PrintEngines(out, ch);
  // The stream must be closed before text and size are used, since only a flush or close brings
  // them up to date. The buffer then belongs to the caller, hence the free.
  fclose(out);
  std::string result(text, size);
  free(text);
  return result;
}

}  // namespace

// Each instance is printed under its own label, with its worker's state from its block and
// its process; a frozen heartbeat of a killed worker shows as dead, also when it is active.
TEST(VendrelStatus, InstancesAndTheirWorkers) {
  const DWORD running = static_cast<DWORD>(getpid());
  const DWORD ended = EndedPid();
  struct Case {
    ChannelEngine engine;
    int active;
    int32_t alive1, alive2;
    DWORD pid1, pid2;
    // Must open the slot's section, while line1 and line2 may stand anywhere in it, in that order.
    const char* activeLine;
    const char* line1;
    const char* line2;
    const char* why;
  };
  const Case cases[] = {
      {ENGINE_KAV, 1, 17, 0, running, 0, "  active instance: 1\n", "  AvK1: serving, heartbeat 17",
       "  AvK2: stopped, heartbeat 0, pid 0", "instance 1 under its own label, instance 2 stopped"},
      {ENGINE_KAV, 2, 0, 9, 0, running, "  active instance: 2\n", "  AvK1: stopped",
       "  AvK2: serving, heartbeat 9", "instance 2 active"},
      {ENGINE_KAV, 1, 42, 0, ended, 0,
       "  active instance: 1 (its worker is not serving: scans are refused)\n",
       "  AvK1: DEAD (its process has ended), heartbeat 42", "  AvK2: stopped",
       "a killed worker's heartbeat stays frozen: it is dead all the same"},
      {ENGINE_BD, 0, 0, 0, running, 0, "  active instance: none (scans with this engine are refused)\n",
       "  Av1: starting or stopping", "  Av2: stopped", "a worker between states; no active one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto ch = std::make_unique<ControlChannel>();
    // All zero means no active instance, no pid, no heartbeat and no set date, so a case fills in
    // only what it is about.
    memset(ch.get(), 0, sizeof *ch);
    EngineStatus* blocks = c.engine == ENGINE_BD ? ch->BdInstance : ch->KavInstance;
    (c.engine == ENGINE_BD ? ch->ActiveBdInstance : ch->ActiveKavInstance) = c.active;
    blocks[0].Alive = c.alive1;
    blocks[0].Pid = c.pid1;
    blocks[1].Alive = c.alive2;
    blocks[1].Pid = c.pid2;
    const std::string text = Printed(ch.get());
    const std::string slot = c.engine == ENGINE_BD
                                 ? "BitDefender engine slot: QvxAvScan with bdcore.so on libyara\n"
                                 : "Kaspersky engine slot: QvxAvKScan with kavssdi.so on libclamav\n";
    // The heading has to be found before going on, because the next step computes an offset from
    // its position.
    const size_t at = text.find(slot);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string section = text.substr(at + slot.size());
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the section begins with the active line.
    EXPECT_EQ(section.rfind(c.activeLine, 0), 0u) << section;
    EXPECT_NE(section.find(c.line1), std::string::npos) << section;
    EXPECT_NE(section.find(c.line2), std::string::npos) << section;
    EXPECT_LT(section.find(c.line1), section.find(c.line2)) << "instance 1 first";
    // True is expected only for a Kaspersky case whose active line carries no remark. The killed
    // worker in the third case has the remark, and the BitDefender case leaves the Kaspersky
    // blocks zero, so both expect false.
    EXPECT_EQ(KasperskyServing(ch.get()),
              c.engine == ENGINE_KAV && std::string(c.activeLine) == "  active instance: " +
                                                                     std::to_string(c.active) + "\n");
  }
}

TEST(VendrelStatus, SignatureDateAndStatusText) {
  auto ch = std::make_unique<ControlChannel>();
  memset(ch.get(), 0, sizeof *ch);
  SYSTEMTIME st{};
  st.wYear = 2031, st.wMonth = 7, st.wDay = 4, st.wHour = 13, st.wMinute = 5;
  SystemTimeToFileTime(&st, &ch->KavInstance[0].SignatureDate);
  CopyText(ch->KavInstance[0].StatusText, "Active. Version:1.4.0.0");
  CopyText(ch->KavUpdateStatus, "Up-to-date. Next update check: 07-05 13:05");
  const std::string text = Printed(ch.get());
  // SignatureCount is still 0 here, which is printed as not yet counted rather than as a number.
  EXPECT_NE(text.find("signatures not yet counted (source not recorded) of 2031-07-04-13:05:00, "
                      "status \"Active. Version:1.4.0.0\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  AvK2: stopped, heartbeat 0, pid 0, failures 0, signatures none, status \"\"\n"),
            std::string::npos)
      << text;
  // The next slot's heading directly after the line shows that the update status closes the
  // Kaspersky slot.
  EXPECT_NE(text.find("  updates: \"Up-to-date. Next update check: 07-05 13:05\"\nBitDefender"),
            std::string::npos)
      << text;
  // The sets an installation starts with detect nothing real: said beside their date.
  FILETIME shipped{};
  ASSERT_TRUE(VersionTextToFileTime(SHIPPED_BITDEFENDER_SET_DATE, VERSION_TEXT_LENGTH, &shipped));
  // Element 1 is instance 2. BitDefender has no active instance here, yet its signatures are still
  // printed.
  ch->BdInstance[1].SignatureDate = shipped;
  ch->BdInstance[1].SignatureCount = 2;
  EXPECT_NE(Printed(ch.get()).find("signatures 2 (test signatures only) of 2026-12-18-19:30:00"),
            std::string::npos);
}
