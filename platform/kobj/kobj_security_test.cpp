// Descriptors of kernel objects: the access check on open, and reading and changing a DACL.
#include <cstring>
#include <string>

#include "platform/kobj/kobj_fixture.h"
#include "platform/security/run_as.h"

namespace {

using ObjectSecurity = KobjTest;

constexpr uid_t kNobody = 65534;

struct Attributes {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  explicit Attributes(const char* sddl) {
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(sddl, SDDL_REVISION_1,
                                                                    &sa.lpSecurityDescriptor, nullptr));
  }
  ~Attributes() { LocalFree(sa.lpSecurityDescriptor); }
};

// Result of the call in a child running as nobody: 0 success, else the last error (cut to a byte:
// 5 access denied).
int AsNobody(const std::function<BOOL()>& call) {
  return RunAsUser(kNobody, kNobody, [&] { return call() ? 0 : static_cast<int>(GetLastError()); });
}

TEST_F(ObjectSecurity, OpenIsCheckedAgainstTheDescriptor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  const char* channel =
      "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)(A;OICI;GA;;;NS)";
  Attributes closed(channel);
  Attributes open("D:(A;;GA;;;AN)(A;;GA;;;BA)");
  Attributes readOnly("D:(A;;GR;;;AN)(A;;GA;;;BA)");
  HANDLE denied = CreateEvent(&closed.sa, TRUE, FALSE, "closed");
  HANDLE allowed = CreateEvent(&open.sa, TRUE, FALSE, "open");
  HANDLE section = CreateFileMapping(&open.sa, PAGE_READWRITE, 0, 4096, "section");
  HANDLE roSection = CreateFileMapping(&readOnly.sa, PAGE_READWRITE, 0, 4096, "readonly");
  HANDLE plain = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 4096, "default");
  ASSERT_TRUE(denied && allowed && section && roSection && plain);
  auto* roView = static_cast<char*>(MapViewOfFile(roSection, FILE_MAP_WRITE, 0, 0, 0));
  auto* view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
  ASSERT_TRUE(roView && view);
  strcpy(roView, "for reading");

  EXPECT_EQ(AsNobody([] { return OpenEvent(SYNCHRONIZE, FALSE, "closed") != nullptr; }), 5);
  EXPECT_EQ(AsNobody([] { return CreateEvent(nullptr, TRUE, FALSE, "closed") != nullptr; }), 5);
  EXPECT_EQ(AsNobody([] { return OpenFileMapping(FILE_MAP_READ, FALSE, "default") != nullptr; }), 5);
  EXPECT_EQ(AsNobody([] {
              HANDLE e = OpenEvent(EVENT_MODIFY_STATE, FALSE, "open");
              return e && SetEvent(e);
            }),
            0);
  EXPECT_EQ(WaitForSingleObject(allowed, 0), WAIT_OBJECT_0);
  // Allowed by the descriptor, the section's file lets the other user in as well.
  EXPECT_EQ(AsNobody([] {
              HANDLE s = OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, "section");
              char* v = s ? static_cast<char*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
              if (v) strcpy(v, "from nobody");
              return v != nullptr;
            }),
            0);
  EXPECT_STREQ(view, "from nobody");
  EXPECT_EQ(AsNobody([] { return OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, "readonly") != nullptr; }), 5);
  EXPECT_EQ(AsNobody([] {
              HANDLE s = OpenFileMapping(FILE_MAP_READ, FALSE, "readonly");
              char* v = s ? static_cast<char*>(MapViewOfFile(s, FILE_MAP_READ, 0, 0, 0)) : nullptr;
              return v && strcmp(v, "for reading") == 0;
            }),
            0);
  UnmapViewOfFile(roView);
  UnmapViewOfFile(view);
  for (HANDLE h : {denied, allowed, section, roSection, plain}) CloseHandle(h);
}

TEST_F(ObjectSecurity, DaclIsReadAndExtendedThroughHandleAndName) {
  const char* filter = "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)";
  Attributes a(filter);
  HANDLE e = CreateEvent(&a.sa, TRUE, FALSE, "MONSYNCCmdResultEVENTCHANNEL56058-Av1-2");
  ASSERT_NE(e, nullptr);
  std::string text;
  ASSERT_TRUE(GetKernelObjectSddl(e, &text));
  EXPECT_EQ(text, filter);
  // What adding the Network Service entry does: read by name, append, write back by name.
  void* sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfo("MONSYNCCmdResultEVENTCHANNEL56058-Av1-2", SE_KERNEL_OBJECT,
                                 DACL_SECURITY_INFORMATION, &sd),
            ERROR_SUCCESS);
  char* current = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptor(sd, SDDL_REVISION_1, &current, nullptr));
  std::string extended = std::string(current) + "(A;OICI;GA;;;NS)";
  LocalFree(current);
  LocalFree(sd);
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(extended.c_str(), SDDL_REVISION_1, &sd,
                                                                  nullptr));
  EXPECT_EQ(SetNamedSecurityInfo("MONSYNCCmdResultEVENTCHANNEL56058-Av1-2", SE_KERNEL_OBJECT,
                                 DACL_SECURITY_INFORMATION, sd),
            ERROR_SUCCESS);
  LocalFree(sd);
  ASSERT_TRUE(GetKernelObjectSddl(e, &text));
  EXPECT_EQ(text, extended);
  // A handle opened without READ_CONTROL / WRITE_DAC may not look or change.
  HANDLE weak = OpenEvent(SYNCHRONIZE, FALSE, "MONSYNCCmdResultEVENTCHANNEL56058-Av1-2");
  EXPECT_FALSE(GetKernelObjectSddl(weak, &text));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetKernelObjectSddl(weak, filter));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetKernelObjectSddl(e, "D:(A;;GA;;;XX)"));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  EXPECT_EQ(GetNamedSecurityInfo("no such object", SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, &sd),
            ERROR_FILE_NOT_FOUND);
  // Default security: the creator and the super-user.
  HANDLE d = CreateMutex(nullptr, FALSE, "56058VedraComSlot-7");
  ASSERT_TRUE(GetKernelObjectSddl(d, &text));
  EXPECT_EQ(text, "D:(A;;GA;;;OW)(A;;GA;;;BA)");
  for (HANDLE h : {e, weak, d}) CloseHandle(h);
}

TEST_F(ObjectSecurity, AnotherUserCannotChangeADaclItMayNotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  Attributes a("D:(A;;GRGWGX;;;AN)(A;;GA;;;BA)");
  HANDLE e = CreateEvent(&a.sa, TRUE, FALSE, "guarded");
  EXPECT_EQ(AsNobody([] {
              void* sd = nullptr;
              ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;;GA;;;AN)", 1, &sd, nullptr);
              DWORD rc = SetNamedSecurityInfo("guarded", SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, sd);
              SetLastError(rc);
              return rc == ERROR_SUCCESS;
            }),
            5);
  std::string text;
  ASSERT_TRUE(GetKernelObjectSddl(e, &text));
  EXPECT_EQ(text, "D:(A;;GRGWGX;;;AN)(A;;GA;;;BA)");
  CloseHandle(e);
}

}  // namespace

namespace {

TEST_F(ObjectSecurity, NamedSecurityOfFilesGoesToTheFileAndOtherKindsAreRefused) {
  char tmpl[] = "/tmp/vendrel-kobjsec-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  void* sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;OICI;GA;;;BA)(A;OICI;GA;;;NS)", 1,
                                                                  &sd, nullptr));
  EXPECT_EQ(SetNamedSecurityInfo(tmpl, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
  void* back = nullptr;
  ASSERT_EQ(GetNamedSecurityInfo(tmpl, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, &back), ERROR_SUCCESS);
  std::string text;
  ASSERT_TRUE(SddlToText(back, &text));
  EXPECT_EQ(text, "D:(A;OICI;GA;;;BA)(A;OICI;GA;;;NS)");
  LocalFree(back);
  EXPECT_EQ(SetNamedSecurityInfo("MACHINE\\SOFTWARE\\Orlenz\\Vendrel", SE_REGISTRY_KEY,
                                 DACL_SECURITY_INFORMATION, sd),
            ERROR_NOT_SUPPORTED);
  LocalFree(sd);
  rmdir(tmpl);
}

}  // namespace
