/*
 * These tests pin down what callers can rely on in the registry: key and value names that match
 * without case, the size protocol, access rights, deletion, damaged files and parallel writers.
 * Each test runs in a fresh temporary root that the fixture publishes through VENDREL_ROOT, so
 * stored state passes between steps only as files below that root. Two tests fork: the child
 * inherits the root through the environment and reports back by exit status alone, because a
 * failed expectation in the child would be recorded only in the child's own memory.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/root.h"
#include "platform/fs/fs.h"

namespace {

const char kKey[] = "SOFTWARE\\Orlenz\\Vendrel";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vendrel-reg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // mkdtemp makes the folder with mode 0700. Without this the child that gives up its user id in
    // the access test could not reach the registry below it, and every open there would fail for
    // the wrong reason.
    chmod(root_.c_str(), 0755);
    setenv("VENDREL_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VENDREL_ROOT");
    std::filesystem::remove_all(root_);
  }

  // The caller owns the handle and closes it. A failure is only recorded, not fatal, so the result
  // can then be null.
  HKEY Create(const char* key, DWORD sam = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, sam, &h, disposition), ERROR_SUCCESS) << key;
    return h;
  }

  // The size counts the terminator, so "1" is stored as two bytes.
  LONG SetSz(HKEY h, const char* name, const char* value) {
    return RegSetValueEx(h, name, REG_SZ, reinterpret_cast<const BYTE*>(value),
                         static_cast<DWORD>(strlen(value) + 1));
  }

  std::string root_;
};

TEST_F(RegistryTest, KeyNamesCompareWithoutCaseAndKeepTheirSpelling) {
  DWORD disposition = 0;
  HKEY h = Create(kKey, KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(h);
  // A different spelling and a trailing separator still lead to the key made above, hence the
  // "opened existing" answer.
  h = Create("Software\\ORLENZ\\vendrel\\", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  ASSERT_EQ(SetSz(h, "Path", "/opt/vendrel"), ERROR_SUCCESS);
  RegCloseKey(h);

  char path[64];
  ASSERT_TRUE(RegReadString("software\\orlenz\\VENDREL", "PATH", path, sizeof path));
  EXPECT_STREQ(path, "/opt/vendrel");

  // Names that are awkward as file names stay names.
  for (const char* odd : {"a/b", ".hidden", "100%", ".."}) {
    // Each of these would mean something to the file system if used directly: a path separator, a
    // hidden file, the parent folder.
    HKEY k = Create((std::string("SOFTWARE\\Orlenz\\") + odd).c_str());
    RegCloseKey(k);
  }
  HKEY parent;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orlenz", 0, KEY_READ, &parent),
            ERROR_SUCCESS);
  std::vector<std::string> names;
  char name[256];
  DWORD i = 0;
  for (; RegEnumKey(parent, i, name, sizeof name) == ERROR_SUCCESS; ++i) names.push_back(name);
  EXPECT_EQ(RegEnumKey(parent, i, name, sizeof name), ERROR_NO_MORE_ITEMS);
  // Subkeys come back sorted without regard to case: in plain byte order "Vendrel" would precede
  // "a/b", as 'V' is below 'a'. The spelling is that of the first creation, not of the later
  // "vendrel".
  EXPECT_EQ(names, (std::vector<std::string>{"..", ".hidden", "100%", "a/b", "Vendrel"}));
  char tiny[4];
  // Index 4 is "Vendrel", which needs eight bytes with its terminator, so four are too few.
  EXPECT_EQ(RegEnumKey(parent, 4, tiny, sizeof tiny), ERROR_MORE_DATA);
  RegCloseKey(parent);

  HKEY missing;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nobody", 0, KEY_READ, &missing),
            ERROR_FILE_NOT_FOUND);
  // An address that never came from an open or create call has to be answered with an error.
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(&missing)), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, TypedValuesAndTheSizeProtocol) {
  HKEY h = Create(kKey);
  const DWORD timeout = 17000;
  ASSERT_EQ(RegSetValueEx(h, "SiteJudgeTimeOut", REG_DWORD, reinterpret_cast<const BYTE*>(&timeout),
                          4),
            ERROR_SUCCESS);
  // A REG_DWORD is exactly four bytes. The refused value leaves no trace: "Bad" is missing from
  // the enumeration further down.
  EXPECT_EQ(RegSetValueEx(h, "Bad", REG_DWORD, reinterpret_cast<const BYTE*>(&timeout), 2),
            ERROR_INVALID_PARAMETER);
  // A string stored without its terminator comes back terminated.
  ASSERT_EQ(RegSetValueEx(h, "Text", REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3), ERROR_SUCCESS);
  // The array holds nine bytes, counting the literal's own terminator. Passing one less stores the
  // list without its closing empty item, and the read below expects all nine back.
  const char multi[] = "one\0two\0";
  ASSERT_EQ(RegSetValueEx(h, "List", REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi),
                          sizeof multi - 1),
            ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  // With null data the call only reports the size, and succeeds although size went in as 0. The
  // answer is 4: three letters and the added terminator.
  ASSERT_EQ(RegQueryValueEx(h, "text", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 4u);
  char small[2];
  size = sizeof small;
  EXPECT_EQ(RegQueryValueEx(h, "Text", &type, reinterpret_cast<BYTE*>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  char buf[32];
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueEx(h, "Text", &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  // The length of 4 makes the comparison cover the terminator too.
  EXPECT_EQ(std::string(buf, size), std::string("abc", 4));

  size = sizeof buf;
  ASSERT_EQ(RegQueryValueEx(h, "LIST", &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(std::string(buf, size), std::string("one\0two\0\0", 9));

  EXPECT_EQ(RegQueryValueEx(h, "absent", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueEx(h, "Text", &type, reinterpret_cast<BYTE*>(buf), nullptr),
            ERROR_INVALID_PARAMETER);

  // Replacing a value may change its type; the order of values stays.
  ASSERT_EQ(SetSz(h, "sitejudgetimeout", "now a string"), ERROR_SUCCESS);
  std::vector<std::string> order;
  for (DWORD i = 0;; ++i) {
    char name[64];
    DWORD nameSize = sizeof name;
    if (RegEnumValue(h, i, name, &nameSize, &type, nullptr, nullptr) != ERROR_SUCCESS) break;
    // On return nameSize is the length without the terminator, though on entry it is the whole
    // buffer size. A loop must therefore reset it for each call.
    EXPECT_EQ(nameSize, strlen(name));
    order.push_back(name + std::string(":") + std::to_string(type));
  }
  // The first entry keeps its position and its first spelling although it was rewritten as
  // "sitejudgetimeout"; only its type went from 4 to 1.
  EXPECT_EQ(order, (std::vector<std::string>{"SiteJudgeTimeOut:1", "Text:1", "List:7"}));
  char shortName[4];
  DWORD shortSize = sizeof shortName;
  EXPECT_EQ(RegEnumValue(h, 0, shortName, &shortSize, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  RegCloseKey(h);
}

TEST_F(RegistryTest, HelpersTreatTheWrongTypeAsAbsent) {
  ASSERT_EQ(RegWriteDword(kKey, "debug", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegWriteString(kKey, "BlockedSiteText", "<b>Blocked</b>"), ERROR_SUCCESS);
  const char multi[] = "a\0bc\0";
  // The right to set values is enough here; the helpers below open the key on their own.
  HKEY h = Create(kKey, KEY_SET_VALUE);
  ASSERT_EQ(RegSetValueEx(h, "Multi", REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi),
                          sizeof multi),
            ERROR_SUCCESS);
  RegCloseKey(h);

  DWORD d = 7;
  EXPECT_TRUE(RegReadDword(kKey, "DEBUG", &d));
  EXPECT_EQ(d, 1u);
  EXPECT_FALSE(RegReadDword(kKey, "BlockedSiteText", &d));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(RegReadDword("SOFTWARE\\Other", "debug", &d));
  // The last successful read left 1 in d, and two failed reads since then must not have changed
  // it.
  EXPECT_EQ(d, 1u) << "untouched on failure";

  char text[6];
  // Unlike RegQueryValueEx, this helper shortens a long string and still succeeds: six bytes hold
  // "<b>Bl" and the terminator.
  EXPECT_TRUE(RegReadString(kKey, "BlockedSiteText", text, sizeof text));
  EXPECT_STREQ(text, "<b>Bl");
  EXPECT_FALSE(RegReadString(kKey, "debug", text, sizeof text));

  std::vector<std::string> items;
  EXPECT_TRUE(RegReadMultiString(kKey, "Multi", &items));
  EXPECT_EQ(items, (std::vector<std::string>{"a", "bc"}));
  EXPECT_FALSE(RegReadMultiString(kKey, "debug", &items));
}

TEST_F(RegistryTest, AccessRightsOfHandlesAndFiles) {
  HKEY reader, writer;
  RegCloseKey(Create(kKey));
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &reader), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE, &writer), ERROR_SUCCESS);
  // Rights are those asked for when the handle was opened, even if the process itself could do
  // more. Writing does not include reading, and listing subkeys needs a right apart from querying
  // values.
  EXPECT_EQ(SetSz(reader, "x", "1"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValue(reader, "x"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(SetSz(writer, "x", "1"), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueEx(writer, "x", nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  char name[8];
  EXPECT_EQ(RegEnumKey(reader, 0, name, sizeof name), ERROR_ACCESS_DENIED);
  HKEY sub;
  EXPECT_EQ(RegCreateKeyEx(reader, "Sub", KEY_READ, &sub, nullptr), ERROR_ACCESS_DENIED);
  RegCloseKey(reader);
  RegCloseKey(writer);

  // Keys are readable by everybody and writable by their owner; a tightened key is closed.
  RegCloseKey(Create("SOFTWARE\\Secret"));
  // Folders on disk carry the key names in lower case, whatever spelling created them.
  const std::string secret = RootPath("/etc/vendrel/registry") + "/software/secret";
  chmod(secret.c_str(), 0700);
  pid_t pid = fork();
  if (pid == 0) {
    // The group has to go first, since after setuid the process may no longer change it. Exit code
    // 99 cannot be confused with the check bits below, which add up to 15 at most.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    HKEY k;
    // Each failed check sets its own bit, so a status of 5 would mean that the first and third
    // checks failed.
    int code = 0;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) code |= 1;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE, &k) != ERROR_ACCESS_DENIED)
      code |= 2;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Secret", 0, KEY_QUERY_VALUE, &k) !=
        ERROR_ACCESS_DENIED)
      code |= 4;
    if (RegWriteDword(kKey, "debug", 1) != ERROR_ACCESS_DENIED) code |= 8;
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RegistryTest, DeletingValuesAndKeys) {
  HKEY h = Create(kKey);
  ASSERT_EQ(SetSz(h, "a", "1"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValue(h, "A"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValue(h, "a"), ERROR_FILE_NOT_FOUND);

  RegCloseKey(Create("SOFTWARE\\Orlenz\\Vendrel\\Child"));
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, kKey), ERROR_ACCESS_DENIED) << "has a subkey";
  // The subkey name is relative to the open handle h, which stays open while its own key is
  // deleted next.
  EXPECT_EQ(RegDeleteKey(h, "CHILD"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKey(h, "Child"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, kKey), ERROR_SUCCESS);

  // The handle outlives its key: writes do not bring it back.
  EXPECT_EQ(SetSz(h, "b", "2"), 1018);
  DWORD size;
  EXPECT_NE(RegQueryValueEx(h, "b", nullptr, nullptr, &size), ERROR_SUCCESS);
  RegCloseKey(h);
  HKEY again;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &again), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DamagedValuesFileReadsAsEmptyKey) {
  ASSERT_EQ(RegWriteString(kKey, "Path", "/opt/vendrel"), ERROR_SUCCESS);
  ASSERT_EQ(RegWriteDword(kKey, "debug", 1), ERROR_SUCCESS);
  const std::string values = RootPath("/etc/vendrel/registry") + "/software/orlenz/vendrel/.values";
  std::string good;
  ASSERT_TRUE(FsReadFile(values.c_str(), &good));
  // Four kinds of damage: cut in half, cut to three bytes, unrelated text, and one changed byte at
  // full length. The last can't be noticed by length alone.
  const std::string damaged[] = {good.substr(0, good.size() / 2), good.substr(0, 3), "garbage",
                                 std::string(good).replace(20, 1, "\xff")};
  for (const auto& content : damaged) {
    ASSERT_TRUE(FsReplaceFile(values.c_str(), content.data(), content.size()));
    DWORD d;
    EXPECT_FALSE(RegReadDword(kKey, "debug", &d));
    HKEY h = Create(kKey);
    char name[16];
    // Sixteen bytes would fit either stored name, so the expected answer can only mean an empty
    // key and not a short buffer.
    DWORD nameSize = sizeof name;
    EXPECT_EQ(RegEnumValue(h, 0, name, &nameSize, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(h);
  }
  // and it can be written again
  ASSERT_EQ(RegWriteDword(kKey, "debug", 3), ERROR_SUCCESS);
  DWORD d = 0;
  EXPECT_TRUE(RegReadDword(kKey, "debug", &d));
  EXPECT_EQ(d, 3u);
}

// Threads of this process and a forked child write different values of one key at once.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  constexpr int kPerWriter = 40;
  // Returns a bool instead of using expectations, so that the child can turn it into an exit
  // status. Each value is read back at once, while the other writers are still busy with the same
  // key.
  auto writer = [](const std::string& prefix) {
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string name = prefix + std::to_string(i);
      if (RegWriteDword(kKey, name.c_str(), static_cast<DWORD>(i)) != ERROR_SUCCESS) return false;
      DWORD back = 0;
      if (!RegReadDword(kKey, name.c_str(), &back) || back != static_cast<DWORD>(i)) return false;
    }
    return true;
  };
  // The fork comes before the threads start. A child gets only the forking thread, so a lock held
  // by another thread at that moment would stay locked in it for good.
  pid_t child = fork();
  if (child == 0) _exit(writer("child") ? 0 : 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { EXPECT_TRUE(writer("thread" + std::to_string(t) + "_")); });
  for (auto& t : threads) t.join();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // All 200 values (five writers with 40 each) must be there: a writer that stored the key from an
  // outdated copy would drop those of others.
  for (const std::string prefix : {"child", "thread0_", "thread1_", "thread2_", "thread3_"}) {
    for (int i = 0; i < kPerWriter; ++i) {
      // 999 lies outside the written range 0 to 39, so a failed read can't pass as a match.
      DWORD v = 999;
      EXPECT_TRUE(RegReadDword(kKey, (prefix + std::to_string(i)).c_str(), &v)) << prefix << i;
      EXPECT_EQ(v, static_cast<DWORD>(i));
    }
  }
}

}  // namespace
