/*
 * Tests the reports and DACL changes of the access-control routines against real named events.
 * Each test creates events through the fixture, calls a routine by object name, and compares both
 * the report text and the DACL read back through the handle. The handles stay open until TearDown,
 * because the routines find the objects by name.
 */
#include "common/access_control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/test_env.h"
#include "platform/kobj/kobj.h"

namespace {

struct FreeReport {
  // The routines allocate their reports for free(), so the default delete of unique_ptr would not
  // match.
  void operator()(char* p) const { free(p); }
};
using Report = std::unique_ptr<char, FreeReport>;

// Owns the event handles of a test. A named event disappears with its last handle, so a test that
// closed one early would get "object not found" reports instead of the ones it checks.
class AccessControlTest : public CommonEnvTest {
 protected:
  // Creates an event under the given SDDL and keeps it alive for the test.
  HANDLE MakeEvent(const char* name, const std::string& sddl) {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(
        sddl.c_str(), SDDL_REVISION_1, &sa.lpSecurityDescriptor, nullptr))
        << sddl << " error " << GetLastError();
    HANDLE h = CreateEvent(&sa, TRUE, FALSE, name);
    EXPECT_NE(h, nullptr) << GetLastError();
    // The event has its own security once created, so the converted descriptor can go before the
    // DACL is read.
    LocalFree(sa.lpSecurityDescriptor);
    held_.push_back(h);
    return h;
  }
  std::string Dacl(HANDLE h) {
    std::string text;
    EXPECT_TRUE(GetKernelObjectSddl(h, &text));
    return text;
  }
  // Closes the events before the base fixture tears down its environment.
  void TearDown() override {
    for (HANDLE h : held_) CloseHandle(h);
    CommonEnvTest::TearDown();
  }
  std::vector<HANDLE> held_;
};

std::string Len(const std::string& s) { return std::to_string(s.size()); }

// The service adds the Network Service entry to an event the filter created; a second
// add finds it present and sets the unchanged DACL again.
TEST_F(AccessControlTest, AddAceTwiceReportsAlreadyExistAndSetsAgain) {
  const char* name = "MONSYNCCmdEVENTCHANNEL56058-AvK1-0";
  HANDLE h = MakeEvent(name, FILTER_CHANNEL_SDDL);
  const std::string before = Dacl(h);
  // The entry must be absent at first, otherwise the first add would take the "ALREADY EXIST" path
  // and the comparison below would test nothing new.
  EXPECT_EQ(before.find("NS)"), std::string::npos);

  Report first(AddAceToObject(name, NETWORK_SERVICE_ACE));
  // Plain concatenation works as the expected value because the new entry goes to the end of the
  // DACL text.
  const std::string after = before + NETWORK_SERVICE_ACE;
  EXPECT_EQ(std::string(first.get()), "HANDLENAME:" + std::string(name) + " Current DACL:" +
                                          before + " Length:" + Len(before) +
                                          " SETTING DACL:" + after + " Set OK.");
  EXPECT_EQ(Dacl(h), after);

  // The second report gives the grown DACL and its length as current, and has no "SETTING DACL:"
  // part. The DACL must not contain the entry twice.
  Report second(AddAceToObject(name, NETWORK_SERVICE_ACE));
  EXPECT_EQ(std::string(second.get()), "HANDLENAME:" + std::string(name) + " Current DACL:" +
                                           after + " Length:" + Len(after) +
                                           "  Added ACE ALREADY EXIST. Set OK.");
  EXPECT_EQ(Dacl(h), after);

  Report described(DescribeObjectDacl(name));
  EXPECT_EQ(std::string(described.get()), "HANDLENAME:" + std::string(name) +
                                              " Security Desctriptor:" + after +
                                              " Length:" + Len(after));

  // Without an entry to add, only the current DACL is reported.
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    Report only(AddAceToObject(name, none));
    EXPECT_EQ(std::string(only.get()), "HANDLENAME:" + std::string(name) + " Current DACL:" +
                                           after + " Length:" + Len(after));
  }
}

TEST_F(AccessControlTest, ErrorTexts) {
  // Return 2 is ERROR_FILE_NOT_FOUND. The two routines share the start of this error text but
  // differ in the tail, so both are compared in full.
  Report missing(AddAceToObject("NoSuchObject56058", NETWORK_SERVICE_ACE));
  EXPECT_STREQ(missing.get(),
               "ERROR: Failed to Get GetNamedSecurityInfo Return:2 GetLastError:2 "
               "pSecDes:0\r\nDoes object exist? Or not enough privileges?");
  Report described(DescribeObjectDacl("NoSuchObject56058"));
  EXPECT_STREQ(described.get(),
               "ERROR: Failed to Get GetNamedSecurityInfo Return:2 GetLastError:2 pSecDes:0 "
               "object does exist? Or not enough privileges?");

  // An entry naming nobody cannot be converted back; the object keeps its DACL.
  HANDLE h = MakeEvent("Unmapped56058", FILTER_CHANNEL_SDDL);
  // QQ is no account abbreviation that SDDL knows, so the extended text fails to convert. The
  // error number is not compared, only the text before and after it.
  Report bad(AddAceToObject("Unmapped56058", "(A;OICI;GA;;;QQ)"));
  const std::string text = bad.get();
  EXPECT_EQ(text.rfind("ERROR: Failed convert SecurityDescriptor back. Error:", 0), 0u) << text;
  EXPECT_NE(text.find("\r\nDoes all items appended to DACL exist? Your added ACE:(A;OICI;GA;;;QQ)"),
            std::string::npos)
      << text;
  EXPECT_EQ(Dacl(h), FILTER_CHANNEL_SDDL);
}

// A DACL whose text would pass 1,000 characters is left as it is.
TEST_F(AccessControlTest, DaclTextLimitOfOneThousand) {
  // Builds a DACL of exact length: 2 characters for "D:" plus 16 or 18 per entry. build(58, 3)
  // gives 2 + 928 + 54 = 984, which the 16-character entry brings to 1,000; build(62, 0) gives
  // 994, which becomes 1,010.
  auto build = [](int plain, int longer) {
    std::string s = "D:";
    for (int i = 0; i < plain; ++i) s += "(A;OICI;GA;;;BA)";       // 16 characters
    for (int i = 0; i < longer; ++i) s += "(A;OICI;GRGW;;;AU)";    // 18 characters
    return s;
  };
  struct Case {
    const char* why;
    std::string sddl;
    bool set;
  } cases[] = {
      {"exactly 1,000 after the append", build(58, 3), true},
      {"1,010 after the append", build(62, 0), false},
  };
  // Numbers the names so that each case gets its own event. The first event is still held, and
  // creating under the same name would open it and ignore the new SDDL.
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "Long56058-" + std::to_string(n++);
    HANDLE h = MakeEvent(name.c_str(), c.sddl);
    const std::string before = Dacl(h);
    // The lengths above hold only if the system gives the text back unchanged, so a difference
    // ends the test here.
    ASSERT_EQ(before, c.sddl) << c.why;
    Report report(AddAceToObject(name.c_str(), NETWORK_SERVICE_ACE));
    const size_t length = before.size() + 16;
    if (c.set) {
      EXPECT_EQ(length, 1000u);
      EXPECT_NE(std::string(report.get()).find(" Set OK."), std::string::npos) << c.why;
      EXPECT_EQ(Dacl(h), before + NETWORK_SERVICE_ACE) << c.why;
    } else {
      EXPECT_EQ(std::string(report.get()),
                "ERROR: Security descriptor was not added because of its length:" +
                    std::to_string(length) + ".")
          << c.why;
      EXPECT_EQ(Dacl(h), before) << c.why;
    }
  }
}

TEST_F(AccessControlTest, CreateMyDaclGivesTheServiceDescriptor) {
  std::vector<std::string> lines;
  // A lambda without captures converts to the plain function pointer that ChannelLog needs; the
  // vector reaches it through the context pointer.
  ChannelLog log{[](void* ctx, int, const char* text) {
                   static_cast<std::vector<std::string>*>(ctx)->push_back(text);
                 },
                 &lines, true};
  SECURITY_ATTRIBUTES sa{};
  // Set before the call to show that CreateMyDACL leaves the inherit flag to its caller.
  sa.bInheritHandle = TRUE;
  ASSERT_TRUE(CreateMyDACL(&sa, &log));
  EXPECT_EQ(sa.nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_EQ(sa.bInheritHandle, TRUE);
  ASSERT_NE(sa.lpSecurityDescriptor, nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{" Creating win2k3 up sec descriptor."});
  HANDLE h = CreateEvent(&sa, TRUE, FALSE, "MONSYNCCmdEVENTCHANNEL56058-Av1-0");
  ASSERT_NE(h, nullptr);
  held_.push_back(h);
  LocalFree(sa.lpSecurityDescriptor);
  EXPECT_EQ(Dacl(h), SERVICE_CHANNEL_SDDL);

  lines.clear();
  // The descriptor must still be built when verbose is off; only the log line goes away.
  log.verbose = false;
  ASSERT_TRUE(CreateMyDACL(&sa, &log));
  LocalFree(sa.lpSecurityDescriptor);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
