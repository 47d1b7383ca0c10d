// Descriptors of kernel objects: the access check on open, and reading and changing a DACL.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/kobj/kobj_fixture.h"
#include "platform/security/run_as.h"
#ifdef VENDREL_HAVE_REGISTRY
#include "platform/registry/registry.h"
#endif

namespace {

using ObjectSecurity = KobjTest;

// The user id in both AsMember and AsStranger, and the group id as well in AsStranger. The two
// therefore differ in their group alone, and so does what they may reach.
constexpr uid_t kNobody = 65534;

// Owns the descriptor for a create call. It must outlive that call, because callers pass &sa and
// the destructor frees what sa points to. Copying one would free the same descriptor twice.
struct Attributes {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  explicit Attributes(const char* sddl) {
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(sddl, SDDL_REVISION_1,
                                                                    &sa.lpSecurityDescriptor, nullptr));
  }
  ~Attributes() { LocalFree(sa.lpSecurityDescriptor); }
};

// Result of the call in a child running as another user: 0 success, else the last error (cut to
// a byte: 5 access denied).
int As(uid_t uid, gid_t gid, const std::function<BOOL()>& call) {
  // GetLastError runs in the child right after the call, since only the exit status comes back.
  // What a lambda writes to memory of its own stays there, so effects are proved through shared
  // objects.
  return RunAsUser(uid, gid, [&] { return call() ? 0 : static_cast<int>(GetLastError()); });
}

// Objects that another local user meets. The product group is a group made for the test and named
// by the registry setting; user nobody with that group is a product member, nobody with its own
// group a stranger. Needs root (to switch users and make the group) and the registry layer.
class OtherUsers : public KobjTest {
 protected:
  // A skip returns from SetUp but TearDown still runs, so each step records what TearDown has to
  // undo. In a build without the registry layer the first skip is unconditional and nothing after
  // it runs.
  void SetUp() override {
    KobjTest::SetUp();
#ifndef VENDREL_HAVE_REGISTRY
    GTEST_SKIP() << "needs the registry layer for the product group setting";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users and add a group";
    if (access("/usr/sbin/groupadd", X_OK) != 0) GTEST_SKIP() << "no groupadd";
    char tmpl[] = "/tmp/vendrel-kobjusers-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // mkdtemp has filled in the X's by now. Assigned any earlier, root_ would name a folder that
    // does not exist.
    root_ = tmpl;
    chmod(tmpl, 0755);  // the other users read the settings too
    setenv("VENDREL_ROOT", tmpl, 1);
    // The process id keeps test runs side by side from fighting over one group name.
    group_ = "vkt" + std::to_string(getpid());
    ASSERT_EQ(system(("/usr/sbin/groupadd " + group_).c_str()), 0);
    struct group* g = getgrnam(group_.c_str());
    ASSERT_NE(g, nullptr);
    // Copied at once: getgrnam returns static storage that a later lookup may overwrite.
    groupGid_ = g->gr_gid;
#ifdef VENDREL_HAVE_REGISTRY
    // The setting has to be there before the test creates its first object, because ProtectTable
    // asks for the product group once, when the table file is made.
    ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "ProductGroup", group_.c_str()), ERROR_SUCCESS);
#endif
    // Capital X adds search permission to folders without making plain files executable.
    ASSERT_EQ(system(("chmod -R a+rX " + root_).c_str()), 0);
  }
  void TearDown() override {
    KobjTest::TearDown();
    // An empty group_ means SetUp stopped before choosing a name. The name is set before groupadd
    // runs, so groupdel may find nothing, and its complaint is dropped.
    if (!group_.empty()) system(("/usr/sbin/groupdel " + group_ + " 2>/dev/null").c_str());
    if (!root_.empty()) std::filesystem::remove_all(root_);
    unsetenv("VENDREL_ROOT");
  }
  int AsMember(const std::function<BOOL()>& call) { return As(kNobody, groupGid_, call); }
  int AsStranger(const std::function<BOOL()>& call) { return As(kNobody, kNobody, call); }

  std::string root_, group_;
  gid_t groupGid_ = 0;
};

// Two gates stand in a row: the permissions of the table file, then the object's descriptor. The
// parent runs as root and makes the objects; the children try them from the other side, and the
// error is 5 whichever gate refuses.
TEST_F(OtherUsers, AMemberIsCheckedAgainstTheDescriptorAndAStrangerIsRefusedByTheTable) {
  Attributes members("D:(A;;GA;;;AU)(A;;GA;;;BA)");
  // AU is any authenticated user and BA the administrators. GR gives the member read rights where
  // GA in the line above gives all.
  Attributes readOnly("D:(A;;GR;;;AU)(A;;GA;;;BA)");
  Attributes everyone("D:(A;;GA;;;WD)");
  // No attributes means the default DACL, which names only the owner and the administrators. The
  // member is neither, so this object is the refused case.
  HANDLE plain = CreateEvent(nullptr, TRUE, FALSE, "default");
  HANDLE allowed = CreateEvent(&members.sa, TRUE, FALSE, "members");
  HANDLE forAll = CreateEvent(&everyone.sa, TRUE, FALSE, "everyone");
  HANDLE section = CreateFileMapping(&members.sa, PAGE_READWRITE, 0, 4096, "section");
  HANDLE roSection = CreateFileMapping(&readOnly.sa, PAGE_READWRITE, 0, 4096, "readonly");
  HANDLE plainSection = CreateFileMapping(nullptr, PAGE_READWRITE, 0, 4096, "plainsection");
  ASSERT_TRUE(plain && allowed && forAll && section && roSection && plainSection);
  // The creator's own handle may map for writing although the descriptor gives AU only GR. The
  // text stored here is what the member reads back later.
  auto* roView = static_cast<char*>(MapViewOfFile(roSection, FILE_MAP_WRITE, 0, 0, 0));
  auto* view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
  ASSERT_TRUE(roView && view);
  strcpy(roView, "for reading");

  // The table itself: the product group's, nobody else's.
  struct stat st;
  // The same path that Attach builds: "/vendrel", the namespace, ".objects", under /dev/shm.
  ASSERT_EQ(stat(("/dev/shm/vendrel" + ns_ + ".objects").c_str(), &st), 0);
  // An ACL entry for a service account would not change this value: its mask is rw-, and stat
  // shows the mask as the group bits.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, groupGid_);

  // A member: the descriptor decides.
  EXPECT_EQ(AsMember([] { return OpenEvent(SYNCHRONIZE, FALSE, "default") != nullptr; }), 5);
  // Creating under a taken name opens the existing object, so the descriptor is asked here too.
  // The answer is a refusal, not a handle with ERROR_ALREADY_EXISTS.
  EXPECT_EQ(AsMember([] { return CreateEvent(nullptr, TRUE, FALSE, "default") != nullptr; }), 5);
  EXPECT_EQ(AsMember([] { return OpenFileMapping(FILE_MAP_READ, FALSE, "plainsection") != nullptr; }), 5);
  EXPECT_EQ(AsMember([] {
              HANDLE e = OpenEvent(EVENT_MODIFY_STATE, FALSE, "members");
              return e && SetEvent(e);
            }),
            0);
  // The signal was set in the child and is seen here, so both processes work on one event.
  EXPECT_EQ(WaitForSingleObject(allowed, 0), WAIT_OBJECT_0);
  // Allowed by the descriptor, the section's file lets the member in as well.
  EXPECT_EQ(AsMember([] {
              HANDLE s = OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, "section");
              char* v = s ? static_cast<char*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
              if (v) strcpy(v, "from a member");
              return v != nullptr;
            }),
            0);
  EXPECT_STREQ(view, "from a member");
  // A request is granted whole or not at all. MappingFor turns GR on a section into READ_CONTROL,
  // SECTION_QUERY and FILE_MAP_READ, which does not cover FILE_MAP_ALL_ACCESS.
  EXPECT_EQ(AsMember([] { return OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, "readonly") != nullptr; }), 5);
  EXPECT_EQ(AsMember([] {
              HANDLE s = OpenFileMapping(FILE_MAP_READ, FALSE, "readonly");
              char* v = s ? static_cast<char*>(MapViewOfFile(s, FILE_MAP_READ, 0, 0, 0)) : nullptr;
              return v && strcmp(v, "for reading") == 0;
            }),
            0);

  // A stranger never gets at the table: not even an object for everyone, nor one of its own.
  EXPECT_EQ(AsStranger([] { return OpenEvent(SYNCHRONIZE, FALSE, "everyone") != nullptr; }), 5);
  // A forked child starts with an empty map of spaces, so it must open the table file by name with
  // its own rights. It fails there, before any descriptor is read.
  EXPECT_EQ(AsStranger([] { return CreateEvent(nullptr, TRUE, FALSE, "everyone") != nullptr; }), 5);
  // Unnamed objects live in the same table, so having no name does not help.
  EXPECT_EQ(AsStranger([] { return CreateEvent(nullptr, TRUE, FALSE, nullptr) != nullptr; }), 5);
  EXPECT_EQ(AsStranger([] {
              int fd = open(("/dev/shm/vendrel" + std::string(getenv("VENDREL_NAMESPACE")) + ".objects").c_str(),
                            O_RDONLY);
              // Goes round the library to show that the kernel refuses the file itself. Any
              // outcome but EACCES leaves 0, which As returns as 0 and the test rejects.
              SetLastError(fd < 0 && errno == EACCES ? ERROR_ACCESS_DENIED : 0);
              return fd >= 0;
            }),
            5);
  // Views hold a section just as handles do. Once the last holder is gone, RetireIfUnused removes
  // the table file.
  UnmapViewOfFile(roView);
  UnmapViewOfFile(view);
  for (HANDLE h : {plain, allowed, forAll, section, roSection, plainSection}) CloseHandle(h);
}

TEST_F(ObjectSecurity, DaclIsReadAndExtendedThroughHandleAndName) {
  // The deny entries come first, the usual order of a DACL. The test compares whole strings, so
  // entry order and the OICI flags must survive storage unchanged.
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
  // Appending works because the text holds nothing but the DACL: the new entry lands at its end.
  std::string extended = std::string(current) + "(A;OICI;GA;;;NS)";
  LocalFree(current);
  // sd is filled again by the next call, so the first descriptor has to go now or it leaks.
  LocalFree(sd);
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(extended.c_str(), SDDL_REVISION_1, &sd,
                                                                  nullptr));
  EXPECT_EQ(SetNamedSecurityInfo("MONSYNCCmdResultEVENTCHANNEL56058-Av1-2", SE_KERNEL_OBJECT,
                                 DACL_SECURITY_INFORMATION, sd),
            ERROR_SUCCESS);
  LocalFree(sd);
  // e was opened before the change by name and still shows it: the descriptor belongs to the
  // object, not to the handle.
  ASSERT_TRUE(GetKernelObjectSddl(e, &text));
  EXPECT_EQ(text, extended);
  // A handle opened without READ_CONTROL / WRITE_DAC may not look or change.
  HANDLE weak = OpenEvent(SYNCHRONIZE, FALSE, "MONSYNCCmdResultEVENTCHANNEL56058-Av1-2");
  EXPECT_FALSE(GetKernelObjectSddl(weak, &text));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The rights fixed when the handle was opened decide, although this same user created the
  // object.
  EXPECT_FALSE(SetKernelObjectSddl(weak, filter));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // e may write the DACL, so this failure comes from the text: XX names no known principal.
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

// Read, write and execute together still do not include WRITE_DAC. For an event, MappingFor turns
// GW into READ_CONTROL and EVENT_MODIFY_STATE only.
TEST_F(OtherUsers, AMemberCannotChangeADaclItMayNotWrite) {
  Attributes a("D:(A;;GRGWGX;;;AU)(A;;GA;;;BA)");
  HANDLE e = CreateEvent(&a.sa, TRUE, FALSE, "guarded");
  EXPECT_EQ(AsMember([] {
              void* sd = nullptr;
              ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;;GA;;;AU)", 1, &sd, nullptr);
              DWORD rc = SetNamedSecurityInfo("guarded", SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, sd);
              // SetNamedSecurityInfo returns its error, whereas As reads the last error, so the
              // code is copied over.
              SetLastError(rc);
              return rc == ERROR_SUCCESS;
            }),
            5);
  std::string text;
  ASSERT_TRUE(GetKernelObjectSddl(e, &text));
  // The old text proves that the refused call changed nothing.
  EXPECT_EQ(text, "D:(A;;GRGWGX;;;AU)(A;;GA;;;BA)");
  CloseHandle(e);
}

}  // namespace

namespace {

// Registry keys are served when the registry layer is built (a missing key is not found).
#ifdef VENDREL_HAVE_REGISTRY
#define VENDREL_KOBJ_REGISTRY_ANSWER ERROR_FILE_NOT_FOUND
#else
// Without the layer a registry key is refused as a kind of object, with the same error as
// SE_UNKNOWN_OBJECT_TYPE in the test below.
#define VENDREL_KOBJ_REGISTRY_ANSWER ERROR_NOT_SUPPORTED
#endif

// One descriptor is offered to three kinds of object. Only the folder exists, so only there is the
// text read back and compared.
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
  // MACHINE is how this call spells HKEY_LOCAL_MACHINE.
  EXPECT_EQ(SetNamedSecurityInfo("MACHINE\\SOFTWARE\\No\\Such\\Key", SE_REGISTRY_KEY,
                                 DACL_SECURITY_INFORMATION, sd),
            VENDREL_KOBJ_REGISTRY_ANSWER);
  EXPECT_EQ(SetNamedSecurityInfo("x", SE_UNKNOWN_OBJECT_TYPE, DACL_SECURITY_INFORMATION, sd),
            ERROR_NOT_SUPPORTED);
  LocalFree(sd);
  rmdir(tmpl);
}

}  // namespace
