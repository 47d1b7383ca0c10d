// bdcore.so as the scanner worker uses it: loaded with dlopen, entry points looked up by name,
// real YARA scans of real files against the default rule set and small sets made here.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engines/bdcore/bdcore.h"
#include "engines/kavssdi/test_zip.h"

namespace {

const std::string kDefaultSet = VENDREL_SOURCE_DIR "/dist/signatures/bitdefender";

struct Core {
  BdCoreInitProc Init;
  BdCoreUninitProc Uninit;
  BdCoreNewInstanceProc New;
  BdCoreDeleteInstanceProc Delete;
  BdCoreSetProc Set;
  BdCoreGetProc Get;
};

// Filled once by SetUpTestSuite and only read after that, so the scanning threads use it without a
// lock. The library handle is not kept, so the library stays loaded and these pointers stay good
// until the process ends.
Core g_core;

// One callback call as the worker would see it.
struct Report {
  uint32_t Flags;
  // The texts are copies: the record points into strings of the running scan, which are gone when
  // the scan call returns.
  std::string Name;
  int32_t Context;
  uint32_t Depth;
  std::string Object;
};

// Reports land in the vector of the calling thread.
thread_local std::vector<Report>* t_reports = nullptr;

// Runs on the thread that called Scan, inside that call, which is why a thread-local target is
// enough to keep the reports of parallel scans apart.
int Record(void*, BdScanRecord* r) {
  // The core writes its own sizeof into Size, so a difference here means library and test disagree
  // about the layout of the record.
  EXPECT_EQ(r->Size, sizeof(BdScanRecord));
  if (t_reports) t_reports->push_back({r->Flags, r->FoundName, r->Context, r->Depth, r->ObjectName});
  return 0;
}

class BdCoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW makes an unresolved symbol fail here instead of at the first call. RTLD_LOCAL keeps
    // the library's symbols out of the global scope, so dlsym on the handle is how they are
    // reached.
    void* handle = dlopen(VENDREL_BIN_DIR "/bdcore.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    g_core.Init = reinterpret_cast<BdCoreInitProc>(dlsym(handle, "CoreInit"));
    g_core.Uninit = reinterpret_cast<BdCoreUninitProc>(dlsym(handle, "CoreUninit"));
    g_core.New = reinterpret_cast<BdCoreNewInstanceProc>(dlsym(handle, "CoreNewInstance"));
    g_core.Delete = reinterpret_cast<BdCoreDeleteInstanceProc>(dlsym(handle, "CoreDeleteInstance"));
    g_core.Set = reinterpret_cast<BdCoreSetProc>(dlsym(handle, "CoreSet"));
    g_core.Get = reinterpret_cast<BdCoreGetProc>(dlsym(handle, "CoreGet"));
    // dlsym answers null for a missing name, and one check covers all six before any of them is
    // called.
    ASSERT_TRUE(g_core.Init && g_core.Uninit && g_core.New && g_core.Delete && g_core.Set && g_core.Get);
  }

  // Initialisation comes first because CoreNewInstance answers null without it.
  void SetUp() override {
    ASSERT_EQ(g_core.Init(), BDCORE_OK);
    folder_ = MakeTempFolder();
  }
  // Cores go before the Uninit that balances SetUp's Init. A test that calls Init or Uninit itself
  // must end with the count at one, or the check here fails.
  void TearDown() override {
    for (void* core : cores_) g_core.Delete(core);
    EXPECT_EQ(g_core.Uninit(), BDCORE_OK);
    RemoveTree(folder_);
  }

  // A core set up as the worker's slot thread sets it up: folder, load, options.
  void* Ready(const std::string& rules, int context = 3, int archives = 1) {
    // EXPECT and not ASSERT throughout, since a fatal assertion returns without a value and this
    // function has to answer the core. The folder must be set before the load, which answers
    // BDCORE_E_STATE while the folder is empty. The core is put into cores_, so the caller must
    // not delete it.
    void* core = g_core.New();
    EXPECT_NE(core, nullptr);
    cores_.push_back(core);
    EXPECT_EQ(g_core.Set(core, BDCORE_SET_PLUGIN_FOLDER, rules.c_str()), BDCORE_OK);
    EXPECT_EQ(g_core.Set(core, BDCORE_LOAD_PLUGINS), BDCORE_OK);
    EXPECT_EQ(g_core.Set(core, BDCORE_SET_ARCHIVES, archives), BDCORE_OK);
    EXPECT_EQ(g_core.Set(core, BDCORE_SET_MACROS, 1), BDCORE_OK);
    EXPECT_EQ(g_core.Set(core, BDCORE_SET_WARNINGS, 0), BDCORE_OK);
    EXPECT_EQ(g_core.Set(core, BDCORE_SET_CONTEXT, context), BDCORE_OK);
    EXPECT_EQ(g_core.Set(core, BDCORE_SET_CALLBACK, &Record), BDCORE_OK);
    return core;
  }

  // Reports are appended, not replaced: a caller that wants those of one scan passes an empty
  // vector. The target is cleared afterwards so that nothing is written to a vector that may be
  // gone.
  int Scan(void* core, const std::string& path, std::vector<Report>* reports) {
    t_reports = reports;
    int result = g_core.Set(core, BDCORE_SCAN_FILE, 1, path.c_str());
    t_reports = nullptr;
    return result;
  }

  std::string File(const std::string& name, const std::string& bytes) {
    WriteFileBytes(folder_ + "/" + name, bytes);
    return folder_ + "/" + name;
  }

  // A rule folder of its own holding the given files.
  std::string RuleFolder(const std::vector<std::pair<std::string, std::string>>& files) {
    // The counter gives rules1, rules2 and so on. Compiled sets are shared by folder path and file
    // fingerprint, so a path of its own keeps one case from getting the set of another.
    std::string dir = folder_ + "/rules" + std::to_string(++folders_);
    std::filesystem::create_directory(dir);
    for (const auto& [name, text] : files) WriteFileBytes(dir + "/" + name, text);
    return dir;
  }

  std::string folder_;
  // Cores that TearDown deletes. Each test adds the ones it makes, also those whose load is meant
  // to fail.
  std::vector<void*> cores_;
  int folders_ = 0;
};

constexpr uint32_t kInf = BDCORE_FLAG_INFECTED;
constexpr uint32_t kSus = BDCORE_FLAG_SUSPICIOUS;

TEST_F(BdCoreTest, DefaultSetFindsEicarPlainPaddedAndInsideZips) {
  void* core = Ready(kDefaultSet);
  uint32_t rules = 0;
  EXPECT_EQ(g_core.Get(core, BDCORE_GET_SIGNATURES, &rules), BDCORE_OK);
  EXPECT_EQ(rules, 2u);
  char* version = nullptr;
  ASSERT_EQ(g_core.Get(core, BDCORE_GET_VERSION, &version), BDCORE_OK);
  EXPECT_STREQ(version, "YARA 4.2.3");
  // The version text belongs to the caller, who releases it with free.
  free(version);

  const std::string eicar = kEicar;
  // Enough after it that deflate shrinks the member, so its text is not in the archive's bytes.
  const std::string eicarPadded = eicar + std::string(2000, ' ');
  // A zip keeps its end record last, so half the bytes lose it, while the signature at the start
  // stays and the file is still taken for a zip.
  std::string cutZip = BuildZip({{"a.txt", std::string(4000, 'a')}, {"b.txt", "bbbb"}});
  cutZip.resize(cutZip.size() / 2);
  struct Case {
    const char* why;
    std::string bytes;
    std::vector<std::pair<uint32_t, std::string>> expected;  // flags and name, in order
    // The file itself is depth 0 and its members are depth 1. With eicar.com in l2.zip in l1.zip
    // in the file, l1.zip is 1, l2.zip is 2 and eicar.com is 3.
    uint32_t depth = 0;  // of the last report
  };
  // A file is scanned first as raw bytes and then, if it looks like a zip, member by member. A
  // stored EICAR is therefore found twice, at depth 0 and then 1, and a deflated one only in the
  // member. Findings about the archive as a whole carry depth 0. The 18 nested zips exceed the
  // MaxDepth of 16.
  const Case cases[] = {
      {"EICAR itself", eicar, {{kInf, "EICAR_Test_File"}}},
      {"EICAR with bytes around it", "head\n" + eicar + "\ntail", {{kInf, "EICAR_Test_File"}}},
      {"EICAR compressed in a zip: found in the member",
       BuildZip({{"readme.txt", "hello\n"}, {"eicar.com", eicarPadded}}), {{kInf, "EICAR_Test_File"}}, 1},
      {"EICAR stored in a zip: the archive's bytes and the member",
       BuildZip({{"eicar.com", eicar, true}}), {{kInf, "EICAR_Test_File"}, {kInf, "EICAR_Test_File"}}, 1},
      {"EICAR three zips down",
       BuildZip({{"l1.zip", BuildZip({{"l2.zip", BuildZip({{"eicar.com", eicarPadded}})}})}}),
       {{kInf, "EICAR_Test_File"}}, 3},
      {"the second engine's own test text", "xx VENDREL-SECOND-ENGINE-TEST-FILE xx",
       {{kInf, "Vendrel_Second_Engine_Test"}}},
      {"a clean text: one report without a flag", "just text\n", {{0, ""}}},
      {"an empty file", "", {{0, ""}}},
      {"a clean zip", BuildZip({{"readme.txt", "hello\n"}}), {{0, ""}}},
      {"a truncated zip cannot be read through: suspected", cutZip,
       {{kSus, "Heuristics.Archive.Damaged"}}},
      {"something that only starts like a zip", std::string("PK\x03\x04", 4) + "no archive",
       {{kSus, "Heuristics.Archive.Damaged"}}},
      {"zips nested past the depth limit", BuildNestedZip(18),
       {{kSus, "Heuristics.Limits.Exceeded.MaxRecursion"}}},
      {"an encrypted member is skipped, the rest is scanned",
       BuildZip({{"secret.bin", "hidden", false, "pw"}, {"eicar.com", eicarPadded}}),
       {{kInf, "EICAR_Test_File"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Report> reports;
    ASSERT_EQ(Scan(core, File("object.bin", c.bytes), &reports), BDCORE_OK);
    // Fatal, because the loop below indexes expected by the position in reports. Each case expects
    // at least one report, so back() after the loop has an element.
    ASSERT_EQ(reports.size(), c.expected.size());
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].Flags, c.expected[i].first);
      EXPECT_EQ(reports[i].Name, c.expected[i].second);
      // Three is Ready's default context, which the core must hand back unchanged in each record.
      EXPECT_EQ(reports[i].Context, 3);
    }
    EXPECT_EQ(reports.back().Depth, c.depth);
  }

  // Without archive scanning only the archive's own bytes are looked at.
  std::vector<Report> reports;
  // Options are read at scan time, so the loaded core can be switched over without loading its
  // rules again.
  ASSERT_EQ(g_core.Set(core, BDCORE_SET_ARCHIVES, 0), BDCORE_OK);
  ASSERT_EQ(Scan(core, File("z.zip", BuildZip({{"eicar.com", eicarPadded}})), &reports), BDCORE_OK);
  ASSERT_EQ(reports.size(), 1u);
  // The compressed text does not show in the raw bytes, so nothing matches, and the single report
  // without a flag names the file and not a member.
  EXPECT_EQ(reports[0].Flags, 0u);
  EXPECT_EQ(reports[0].Object, folder_ + "/z.zip");
}

// An encrypted member is skipped unless the core refuses such members: then the zip's encryption
// flag, or a rar header's, is a suspicious finding named as libclamav names it, and rar headers
// that cannot be read through are damaged. zip -P (PKWARE), libzip's AES, rar 5 and rar 4.
TEST_F(BdCoreTest, EncryptedMembersAreSkippedUnlessRefused) {
  std::vector<EncryptedArchive> files = EncryptedArchives(folder_);
  // Thirty bytes keep the rar signature but break off within the headers, so reading them cannot
  // finish. That shows only when encrypted members are refused, since rar headers are not read
  // otherwise.
  files.push_back({File("cut.rar", BuildRar5("a.txt", "plain text", false).substr(0, 30)),
                   "Heuristics.Archive.Damaged"});
  ASSERT_FALSE(files[0].Path.empty());
  void* core = Ready(kDefaultSet);
  // Both passes use one core, which shows that the option can be changed between scans.
  for (int refuse : {0, 1}) {
    ASSERT_EQ(g_core.Set(core, BDCORE_SET_REFUSE_ENCRYPTED, refuse), BDCORE_OK);
    for (const auto& f : files) {
      SCOPED_TRACE(f.Path + (refuse ? " refused" : " skipped"));
      std::vector<Report> reports;
      ASSERT_EQ(Scan(core, f.Path, &reports), BDCORE_OK);
      ASSERT_EQ(reports.size(), 1u);
      // A null Refused marks an archive that must stay without a flag in both passes.
      const bool refused = refuse && f.Refused != nullptr;
      EXPECT_EQ(reports[0].Flags, refused ? kSus : 0u);
      EXPECT_EQ(reports[0].Name, refused ? f.Refused : "");
    }
  }
}

TEST_F(BdCoreTest, TagsDecideTheFlagAndInfectionsAreReportedLast) {
  // Only the tag "suspicious" changes the flag; "infection" has no effect of its own, so Marked
  // and Plain are flagged alike. HasMarker is private: it lets Marked match but gives no report.
  std::string rules = RuleFolder({{"a.yar", R"(
private rule HasMarker { strings: $m = "MARKER" condition: $m }
rule Packed : suspicious { strings: $p = "PACKED" condition: $p }
rule Marked : infection { condition: HasMarker }
rule Plain { strings: $x = "PLAINRULE" condition: $x }
)"}});
  // A context other than the default of three, so a fixed value in the core would show.
  void* core = Ready(rules, 6);
  uint32_t count = 0;
  ASSERT_EQ(g_core.Get(core, BDCORE_GET_SIGNATURES, &count), BDCORE_OK);
  EXPECT_EQ(count, 3u) << "the private rule is not counted";
  struct Case {
    const char* why;
    std::string bytes;
    std::vector<std::pair<uint32_t, std::string>> expected;
  };
  // Reports are sorted on the infected bit alone. For "MARKER PACKED" Packed has 0 and Marked has
  // 1, so Packed comes first and the last report is the infection.
  const Case cases[] = {
      {"a suspicious tag", "PACKED", {{kSus, "Packed"}}},
      {"an untagged rule counts as an infection", "PLAINRULE", {{kInf, "Plain"}}},
      {"a private rule is never reported itself", "MARKER", {{kInf, "Marked"}}},
      {"suspicious before infection, whatever the rule order", "MARKER PACKED",
       {{kSus, "Packed"}, {kInf, "Marked"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Report> reports;
    ASSERT_EQ(Scan(core, File("f.bin", c.bytes), &reports), BDCORE_OK);
    ASSERT_EQ(reports.size(), c.expected.size());
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].Flags, c.expected[i].first);
      EXPECT_EQ(reports[i].Name, c.expected[i].second);
      EXPECT_EQ(reports[i].Context, 6);
    }
  }
}

TEST_F(BdCoreTest, RuleFoldersThatCannotLoad) {
  const std::string good = "rule A { strings: $a = \"AAAA\" condition: $a }\n";
  struct Case {
    const char* why;
    std::string folder;
    int expected;
  };
  // The folders and files are made while this table is built. The include "/etc/hostname" is
  // refused for its slash. "b.inc" has no rule file suffix, so it is compiled only through a.yar.
  // Rule A may stand in two files because each file has its own namespace.
  const Case cases[] = {
      {"a folder that does not exist", folder_ + "/none", BDCORE_E_FOLDER},
      {"a file, not a folder", File("plain.txt", "x"), BDCORE_E_FOLDER},
      {"no rule file at all", RuleFolder({{"bitdefender.txt", "2026-01-01-00:00:00"}}), BDCORE_E_NO_RULES},
      {"only private rules", RuleFolder({{"p.yar", "private rule P { condition: true }\n"}}),
       BDCORE_E_NO_RULES},
      {"a syntax error in one file fails the set",
       RuleFolder({{"a.yar", good}, {"b.yar", "rule B { condition: \n"}}), BDCORE_E_COMPILE},
      {"an include outside the folder is refused",
       RuleFolder({{"a.yar", "include \"/etc/hostname\"\n" + good}}), BDCORE_E_COMPILE},
      {"an include of a file of the folder", RuleFolder({{"a.yar", "include \"b.inc\"\n"}, {"b.inc", good}}),
       BDCORE_OK},
      {"the same rule name in two files", RuleFolder({{"a.yar", good}, {"b.yara", good}}), BDCORE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new core for each case, so that the count asked for below cannot come from rules an
    // earlier case loaded.
    void* core = g_core.New();
    ASSERT_NE(core, nullptr);
    cores_.push_back(core);
    // Setting the folder succeeds even for one that does not exist; it is looked at only when the
    // rules are loaded.
    ASSERT_EQ(g_core.Set(core, BDCORE_SET_PLUGIN_FOLDER, c.folder.c_str()), BDCORE_OK);
    EXPECT_EQ(g_core.Set(core, BDCORE_LOAD_PLUGINS), c.expected);
    uint32_t count = 0;
    // Compares two truths: the signature count can be had exactly when the load succeeded.
    EXPECT_EQ(g_core.Get(core, BDCORE_GET_SIGNATURES, &count) == BDCORE_OK, c.expected == BDCORE_OK);
  }
}

TEST_F(BdCoreTest, CallsThatCannotWork) {
  void* core = g_core.New();
  ASSERT_NE(core, nullptr);
  cores_.push_back(core);
  std::vector<Report> reports;
  struct Case {
    const char* why;
    int result;
    int expected;
  };
  const std::string clean = File("clean.txt", "text");
  // The calls run while the table is built, and a braced list is evaluated in order. The load must
  // therefore stay where no folder has been accepted yet, or it would no longer answer
  // BDCORE_E_STATE.
  const Case before[] = {
      {"a scan before the rules are loaded", Scan(core, clean, &reports), BDCORE_E_STATE},
      {"loading without a folder", g_core.Set(core, BDCORE_LOAD_PLUGINS), BDCORE_E_STATE},
      {"an empty folder text", g_core.Set(core, BDCORE_SET_PLUGIN_FOLDER, ""), BDCORE_E_ARGUMENT},
      {"an option nobody knows", g_core.Set(core, 77, 1), BDCORE_E_OPTION},
      {"a value nobody knows", g_core.Get(core, 77, &reports), BDCORE_E_OPTION},
      {"no core", g_core.Set(nullptr, BDCORE_SET_ARCHIVES, 1), BDCORE_E_ARGUMENT},
      {"no result address", g_core.Get(core, BDCORE_GET_VERSION, nullptr), BDCORE_E_ARGUMENT},
      {"deleting no core", g_core.Delete(nullptr), BDCORE_E_ARGUMENT},
  };
  for (const Case& c : before) EXPECT_EQ(c.result, c.expected) << c.why;

  // The first core stays in cores_ for TearDown; this one has rules and a callback, so the scans
  // below get as far as the path.
  core = Ready(kDefaultSet);
  // A folder can be opened for reading, so it is turned away only by the check for a regular file
  // and gets a different error than the missing path.
  const Case after[] = {
      {"a path that does not exist", Scan(core, folder_ + "/missing", &reports), BDCORE_E_OPEN},
      {"a folder", Scan(core, folder_, &reports), BDCORE_E_NOT_FILE},
      {"an empty path", Scan(core, "", &reports), BDCORE_E_ARGUMENT},
  };
  for (const Case& c : after) EXPECT_EQ(c.result, c.expected) << c.why;
  EXPECT_TRUE(reports.empty()) << "a failed scan reports nothing";
}

TEST_F(BdCoreTest, InitialisationIsCountedAndCoresNeedIt) {
  // The count goes from 1 to 0 here, where New and a further Uninit fail. Two Inits and one Uninit
  // bring it back to 1, which is what TearDown takes away.
  ASSERT_EQ(g_core.Uninit(), BDCORE_OK);  // the fixture's
  EXPECT_EQ(g_core.New(), nullptr);
  EXPECT_EQ(g_core.Uninit(), BDCORE_E_STATE);
  ASSERT_EQ(g_core.Init(), BDCORE_OK);
  ASSERT_EQ(g_core.Init(), BDCORE_OK);
  EXPECT_EQ(g_core.Uninit(), BDCORE_OK);
  void* core = Ready(kDefaultSet);  // still initialised once
  std::vector<Report> reports;
  EXPECT_EQ(Scan(core, File("e.com", kEicar), &reports), BDCORE_OK);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(BdCoreTest, CoresOnSeveralThreadsShareOneSet) {
  // As the worker runs them: one core per slot thread, all scanning at once.
  constexpr int kThreads = 7;
  std::vector<void*> cores;
  // The cores are made on the main thread because Ready changes cores_ without a lock. The first
  // load compiles the set and the others find it. Each context is the thread's number, so a report
  // from the wrong core can be told.
  for (int i = 0; i < kThreads; ++i) cores.push_back(Ready(kDefaultSet, i));
  const std::string infected = File("e.zip", BuildZip({{"pad.bin", std::string(200000, 'p')}, {"e.com", std::string(kEicar) + std::string(2000, ' ')}}));
  const std::string clean = File("c.bin", std::string(300000, 'c'));
  // One counter for each thread, so no lock is needed, and the checks are made on the main thread
  // after the join.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        std::vector<Report> reports;
        // Neighbouring threads scan different files in the same round: in round 0 thread 0 takes
        // the infected zip and thread 1 the clean file. Each thread scans both ten times.
        bool eicar = (round + i) % 2 == 0;
        // The size is tested before reports[0] is touched, so a scan without a report counts as
        // wrong and does not read past the end.
        if (Scan(cores[i], eicar ? infected : clean, &reports) != BDCORE_OK || reports.size() != 1 ||
            reports[0].Flags != (eicar ? kInf : 0u) || reports[0].Context != i)
          ++wrong[i];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(wrong[i], 0) << "thread " << i;
}

}  // namespace
