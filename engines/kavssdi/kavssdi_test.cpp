// kavssdi.so as the scanner worker uses it: loaded with dlopen, entry points looked up by name,
// real libclamav scans of real files against the default signature set.
#include <dlfcn.h>
#include <grp.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engines/kavssdi/kavssdi.h"
#include "engines/kavssdi/test_zip.h"
#include "platform/base/proc_stat.h"

namespace {

// Runs the scan library end to end: a fixture loads it, a test starts it on a signature folder,
// submits paths under chosen identifiers and takes the answers, and TearDown stops it again. The
// library is never unloaded, and a repeated dlopen of one path gives back the same loaded object,
// so engine state outlives a test and each fixture test relies on the shutdown before it. Answers
// may come in another order than the submissions, so they are matched by identifier. The last test
// loads a copy of the library from a folder of its own, as a caller without the right to read the
// scanned file.
const std::string kDefaultSet = VENDREL_SOURCE_DIR "/dist/signatures/kaspersky";
const std::string kLibraryPath = VENDREL_BIN_DIR "/kavssdi.so";

// The handle is not kept and nothing calls dlclose, so these pointers stay valid for the rest of
// the process once LoadLibrary has filled them.
struct KavLibrary {
  KavInitProc Init = nullptr;
  KavShutdownProc Shutdown = nullptr;
  KavQueryProc Version = nullptr, Signatures = nullptr, Scanners = nullptr, QueueLength = nullptr;
  KavScanProc Scan = nullptr;
  KavAnswerProc Answer = nullptr;
  KavFolderProc TempFolder = nullptr, DatabaseFolder = nullptr;
  KavSetProc ReloadOnUpdate = nullptr;
};

// Proc is deduced from the field that receives the address, so the cast follows the field's
// declared type. A wrong type in KavLibrary would still compile and only go wrong at the call.
template <class Proc>
bool Find(void* handle, const char* name, Proc* proc) {
  *proc = reinterpret_cast<Proc>(dlsym(handle, name));
  return *proc != nullptr;
}

// Loads the library from path; false (with dlerror on stderr) when it or an entry point is missing.
bool LoadLibrary(const std::string& path, KavLibrary* lib) {
  // RTLD_NOW resolves the library's undefined functions here, so a missing dependency fails the
  // load and not some later scan. RTLD_LOCAL keeps its symbols out of the lookups of libraries
  // loaded afterwards.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    fprintf(stderr, "%s\n", dlerror());
    return false;
  }
  // The chain stops at the first name that is not found and leaves the later fields null, so the
  // table may be used only after a true result.
  return Find(handle, "kavssdif05", &lib->Init) && Find(handle, "kavssdif06", &lib->Shutdown) &&
         Find(handle, "kavssdif07", &lib->Version) && Find(handle, "kavssdif08", &lib->Signatures) &&
         Find(handle, "kavssdif11", &lib->Scan) && Find(handle, "kavssdif13", &lib->Answer) &&
         Find(handle, "kavssdif17", &lib->TempFolder) && Find(handle, "kavssdif19", &lib->DatabaseFolder) &&
         Find(handle, "kavssdif21", &lib->Scanners) && Find(handle, "kavssdif23", &lib->QueueLength) &&
         Find(handle, "kavssdif27", &lib->ReloadOnUpdate);
}

// The options record the worker passes with every scan.
const KavScanOptions kWorkerOptions = {{0x00D70400, 0xFFFFFFFF, 0x66666666}};

// Holds its own copy of the name, so the record passed to the library can go out of scope after
// each call.
struct Answer {
  LONG Status;
  std::string Name;
};

// Collects answers until every identifier in ids has one, waiting up to about two minutes.
std::map<DWORD, Answer> CollectAnswers(const KavLibrary& lib, size_t count) {
  std::map<DWORD, Answer> answers;
  // A pass takes at most one answer, so 40 passes limit both the time, 40 x 3000 ms = 120 s, and
  // the number of answers. A test that expects more than 40 needs a higher limit here.
  for (int wait = 0; wait < 40 && answers.size() < count; ++wait) {
    DWORD id = 0, detail = 0;
    KavScanAnswer answer{};
    LONG result = lib.Answer(3000, &id, &detail, &answer);
    if (result == KAV_E_NO_ANSWER) continue;
    EXPECT_EQ(result, KAV_S_OK);
    // A second answer for one identifier would overwrite the first in the map and leave its size
    // unchanged, so it is reported here.
    EXPECT_EQ(answers.count(id), 0u) << "answer twice for " << id;
    answers[id] = {answer.ObjectStatus, answer.ObjectName};
  }
  return answers;
}

// Gives every test an empty folder of its own, while the engine behind lib_ is shared by the whole
// process.
class Kavssdi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadLibrary(kLibraryPath, &lib_));
    folder_ = MakeTempFolder();
  }
  void TearDown() override {
    // Shutdown comes first because it joins the scanner threads; after it no scan still has a file
    // open in the folder being removed. It also returns normally when the test never started the
    // engine or has already stopped it.
    lib_.Shutdown();
    RemoveTree(folder_);
  }
  // Returns the path it wrote, so a table of cases can create its files in place.
  std::string File(const std::string& name, const std::string& bytes) {
    std::string path = folder_ + "/" + name;
    WriteFileBytes(path, bytes);
    return path;
  }
  std::string CopyOfDefaultSet(const std::string& name) {
    std::string db = folder_ + "/" + name;
    // Creates the target folder and copies the files directly inside the set, without descending
    // into subfolders. A test can then spoil the copy and leave the shared set as it was.
    std::filesystem::copy(kDefaultSet, db);
    return db;
  }

  KavLibrary lib_;
  std::string folder_;
};

TEST_F(Kavssdi, StartsOnTheDefaultSetAndAnswersItsQueries) {
  ASSERT_EQ(lib_.Init(nullptr, kDefaultSet.c_str(), 4, 0), KAV_S_OK);

  DWORD version = 0, signatures = 0, scanners = 0, queue = 0;
  EXPECT_EQ(lib_.Version(&version), KAV_S_OK);
  // A version of 0x01040000, for example, shifts down to 1.
  EXPECT_GE(version >> 24, 1u) << "libclamav major version in the top byte";
  EXPECT_EQ(lib_.Signatures(&signatures), KAV_S_OK);
  EXPECT_GT(signatures, 0u);
  EXPECT_EQ(lib_.Scanners(&scanners), KAV_S_OK);
  EXPECT_EQ(scanners, 4u);
  EXPECT_EQ(lib_.QueueLength(&queue), KAV_S_OK);
  EXPECT_EQ(queue, KAV_QUEUE_LENGTH);
  EXPECT_EQ(lib_.ReloadOnUpdate(0), KAV_S_OK);

  // The worker's buffers: 260 bytes, the value set to -1 beforehand.
  char buffer[260] = "<empty string>";
  LONG length = -1;
  EXPECT_EQ(lib_.DatabaseFolder(sizeof(buffer), buffer, &length), KAV_S_OK);
  EXPECT_EQ(std::string(buffer), kDefaultSet);
  EXPECT_EQ(length, static_cast<LONG>(kDefaultSet.size()));
  length = -1;
  EXPECT_EQ(lib_.TempFolder(sizeof(buffer), buffer, &length), KAV_S_OK);
  // Kept as a string because the buffer's path is needed again after the shutdown, when the engine
  // no longer reports it.
  std::string temp = buffer;
  EXPECT_TRUE(std::filesystem::is_directory(temp)) << temp;
  char tiny[4];
  EXPECT_EQ(lib_.TempFolder(sizeof(tiny), tiny, &length), KAV_E_INSUFFICIENT_BUFFER);
  // On success the length leaves out the terminator, on a short buffer it is the size needed with
  // it: a path of 20 characters reports 20 above and 21 here.
  EXPECT_EQ(length, static_cast<LONG>(temp.size() + 1));

  // The refused second start must leave the running engine alone, which the successful shutdown
  // and the removed folder below go on to show.
  EXPECT_EQ(lib_.Init(nullptr, kDefaultSet.c_str(), 4, 0), KAV_E_UNEXPECTED) << "already started";
  EXPECT_EQ(lib_.Shutdown(), KAV_S_OK);
  EXPECT_FALSE(std::filesystem::exists(temp)) << "the private temporary folder goes with the engine";
  EXPECT_EQ(lib_.Signatures(&signatures), KAV_E_UNEXPECTED);
}

// The scratch folder goes under TMPDIR, named with the process's pid and start time; a start
// removes what processes that are gone left there, and nothing of a live one.
TEST_F(Kavssdi, ScratchFolderUnderTmpdirAndLeftoversOfDeadProcessesGo) {
  // The children are forked before Init, while the library has no scanner threads running that a
  // fork would leave behind.
  const pid_t reaped = fork();
  if (reaped == 0) _exit(0);
  ASSERT_GT(reaped, 0);
  ASSERT_EQ(waitpid(reaped, nullptr, 0), reaped);
  // Killed and not reaped yet: its pid still stands in /proc, as a zombie.
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  ASSERT_GT(zombie, 0);
  // WNOWAIT waits for the exit but leaves the child unreaped, so it remains a zombie until the
  // waitpid after Init.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), nullptr, WEXITED | WNOWAIT), 0);
  const pid_t live = fork();
  if (live == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(live, 0);
  // Zero is what the engine takes for a process that is gone, so the cases below mean something
  // only with a real start time.
  const uint64_t liveStart = ProcStartTime(live, 0);
  ASSERT_NE(liveStart, 0u);
  const std::string at = folder_ + "/kavssdi-";
  // The engine reads the pid up to the first dash, then a start time up to the next. With pid 4321
  // started at 5000, "kavssdi-4321-5007-left" goes and "kavssdi-4321-5000-kept" stays. In
  // "kavssdi-4321-kept" no number follows the pid, so the pid alone decides.
  const struct {
    std::string Name;
    bool Stays;
    const char* Why;
  } cases[] = {
      {at + std::to_string(reaped) + "-left", false, "its process is gone"},
      {at + std::to_string(zombie) + "-" + std::to_string(ProcStartTime(getpid(), 0)) + "-left",
       false, "its process has exited, only nobody has reaped it yet"},
      {at + std::to_string(live) + "-" + std::to_string(liveStart + 7) + "-left", false,
       "its pid names a process started at another time"},
      {at + std::to_string(live) + "-" + std::to_string(liveStart) + "-kept", true,
       "its process runs"},
      {at + std::to_string(live) + "-kept", true, "a name without a start time, its pid runs"},
  };
  for (const auto& c : cases) {
    // A file two levels down makes sure the whole tree is removed, since a plain rmdir would fail
    // on it.
    std::filesystem::create_directories(c.Name + "/member");
    WriteFileBytes(c.Name + "/member/unpacked", "bytes of a scan that never ended");
  }

  // The library reads TMPDIR during Init, so it is set just around that call and later tests get
  // the default place again.
  setenv("TMPDIR", folder_.c_str(), 1);
  // The result is kept and asserted only after both children are killed and reaped, as a failed
  // ASSERT here would return early and leave them behind.
  const LONG started = lib_.Init(nullptr, kDefaultSet.c_str(), 2, 0);
  unsetenv("TMPDIR");
  kill(live, SIGKILL);
  waitpid(live, nullptr, 0);
  waitpid(zombie, nullptr, 0);
  ASSERT_EQ(started, KAV_S_OK);
  char buffer[260];
  LONG length = -1;
  ASSERT_EQ(lib_.TempFolder(sizeof(buffer), buffer, &length), KAV_S_OK);
  // rfind with position 0 can match only at the start, so this is a prefix test. What follows the
  // last dash is filled in by mkdtemp and cannot be predicted.
  EXPECT_EQ(std::string(buffer).rfind(at + std::to_string(getpid()) + "-" +
                                          std::to_string(ProcStartTime(getpid(), 0)) + "-",
                                      0),
            0u)
      << buffer;
  for (const auto& c : cases)
    EXPECT_EQ(std::filesystem::exists(c.Name), c.Stays) << c.Name << ": " << c.Why;
}

TEST_F(Kavssdi, ScansATableOfFiles) {
  const std::string eicar = kEicar;
  const std::string clean = "Quarterly report: nothing unusual happened.\n";
  const std::string cutZip = BuildZip({{"report.txt", std::string(4000, 'r'), true}});
  std::string badCrcZip = BuildZip({{"report.txt", std::string(4000, 'r'), true}});
  // The member's 4000 letters stand uncompressed in the archive, so this changes one byte in the
  // middle of the data. Headers and recorded CRC stay as they were, and only a check of the
  // content can notice.
  badCrcZip[badCrcZip.find("rrrr") + 2000] = 's';
  ASSERT_EQ(mkdir((folder_ + "/a-folder").c_str(), 0755), 0);
  // Sparse, so it costs no disk: libclamav turns it down on its size alone.
  std::string huge = File("huge.iso", "");
  // 401 MiB, or 420,478,976 bytes, nearly all of it a hole.
  ASSERT_EQ(truncate(huge.c_str(), 401ll << 20), 0);

  std::vector<ZipMember> manyFiles;
  for (int i = 0; i < 10050; ++i) manyFiles.push_back({"f" + std::to_string(i) + ".txt", "x"});
  // What libclamav does not open itself, made by the formats' own tools: zstd, and a Debian
  // package whose members are zstd-compressed tar archives.
  WriteFileBytes(folder_ + "/payload.txt", clean + std::string(3000, 'p') + eicar);
  // Needs zstd and dpkg-deb on the machine. The commands are joined with &&, so a missing tool or
  // a failed step ends the test here, before the engine starts.
  ASSERT_EQ(std::system(("cd '" + folder_ + "' && zstd -q payload.txt -o eicar.zst && "
                         "mkdir -p pkg/DEBIAN && cp payload.txt pkg/ && printf 'Package: t\\n"
                         "Version: 1\\nArchitecture: all\\nMaintainer: t <t@h.test>\\n"
                         "Description: t\\n' > pkg/DEBIAN/control && "
                         "dpkg-deb -Zzstd --root-owner-group -b pkg eicar.deb >/dev/null && "
                         "zstd -q pkg/DEBIAN/control -o clean.zst")
                            .c_str()),
            0);
  std::string cutZstd = ReadFileBytes(folder_ + "/eicar.zst");
  cutZstd.resize(cutZstd.size() / 2);

  struct ScanCase {
    const char* Why;
    std::string Path;
    LONG Status;
    // An empty string demands an empty name, while null skips the comparison.
    const char* Found;  // expected name, or null when any
  };
  // The files are created while this table is built, so all of them exist before the first scan is
  // submitted.
  const std::vector<ScanCase> cases = {
      {"the EICAR test file", File("eicar.com", eicar), KAV_STATUS_INFECTED, "Eicar-Test-Signature.UNOFFICIAL"},
      {"EICAR with a line end: the body signature, not the hash",
       File("eicar.txt", eicar + "\r\n"), KAV_STATUS_INFECTED, "Eicar-Test-Signature.UNOFFICIAL"},
      {"a clean text file", File("clean.txt", clean), KAV_STATUS_CLEAN, ""},
      {"an empty file", File("empty.bin", ""), KAV_STATUS_CLEAN, ""},
      {"EICAR inside a zip", File("eicar.zip", BuildZip({{"readme.txt", clean}, {"eicar.com", eicar}})),
       KAV_STATUS_INFECTED, "Eicar-Test-Signature.UNOFFICIAL"},
      {"EICAR two zips deep", File("deep.zip", BuildZip({{"inner.zip", BuildZip({{"eicar.com", eicar}})}})),
       KAV_STATUS_INFECTED, "Eicar-Test-Signature.UNOFFICIAL"},
      {"a clean zip", File("clean.zip", BuildZip({{"a.txt", clean}, {"b.txt", clean + clean}})),
       KAV_STATUS_CLEAN, ""},
      {"a zip cut short", File("cut.zip", cutZip.substr(0, cutZip.size() / 2)), KAV_STATUS_CORRUPTED, nullptr},
      {"a zip whose member fails its CRC", File("crc.zip", badCrcZip), KAV_STATUS_CORRUPTED, nullptr},
      {"zips nested deeper than the recursion limit", File("nested.zip", BuildNestedZip(20)),
       KAV_STATUS_SUSPICIOUS, "Heuristics.Limits.Exceeded.MaxRecursion"},
      {"a zip with more members than the file limit", File("many.zip", BuildZip(manyFiles)),
       KAV_STATUS_SUSPICIOUS, "Heuristics.Limits.Exceeded.MaxFiles"},
      {"a file over the size limit: a finding without a name from libclamav", huge,
       KAV_STATUS_SUSPICIOUS, "Heuristics.Limits.Exceeded"},
      {"EICAR in a zstd file", folder_ + "/eicar.zst", KAV_STATUS_INFECTED, "Eicar-Test-Signature.UNOFFICIAL"},
      {"EICAR in a Debian package's data.tar.zst", folder_ + "/eicar.deb", KAV_STATUS_INFECTED,
       "Eicar-Test-Signature.UNOFFICIAL"},
      {"a clean zstd file", folder_ + "/clean.zst", KAV_STATUS_CLEAN, ""},
      {"a zstd file cut short", File("cut.zst", cutZstd), KAV_STATUS_CORRUPTED, nullptr},
      {"a path that does not exist", folder_ + "/no-such-file.exe", KAV_STATUS_ACCESS_DENIED, ""},
      {"a folder, not a file", folder_ + "/a-folder", KAV_STATUS_ACCESS_DENIED, ""},
  };

  ASSERT_EQ(lib_.Init(nullptr, kDefaultSet.c_str(), 4, 0), KAV_S_OK);
  // Any value other than 0 would do: it has to be recognisable after the calls to show that none
  // of them wrote to it.
  DWORD counter = 7;
  // The identifier is 100 plus the row, so row 3 answers as 103 whichever of the four scanners
  // finishes first. Nothing is taken until every row is submitted, so the table must fit into
  // KAV_QUEUE_LENGTH places.
  for (size_t i = 0; i < cases.size(); ++i)
    ASSERT_EQ(lib_.Scan(cases[i].Path.c_str(), &kWorkerOptions, 100 + static_cast<DWORD>(i), 0, &counter),
              KAV_S_OK)
        << cases[i].Why;
  EXPECT_EQ(counter, 7u) << "the caller's counter is its own";

  std::map<DWORD, Answer> answers = CollectAnswers(lib_, cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Why);
    auto it = answers.find(100 + static_cast<DWORD>(i));
    // Ends the test before the iterator is dereferenced if the row has no answer.
    ASSERT_NE(it, answers.end()) << "no answer";
    EXPECT_EQ(it->second.Status, cases[i].Status) << it->second.Name;
    if (cases[i].Found) {
      EXPECT_EQ(it->second.Name, cases[i].Found);
    }
  }
}

// Encrypted members cannot be read: they scan as clean unless the engine was started to refuse
// them, zip members through libclamav's own heuristic, rar ones (which Debian's libclamav does
// not open) by their headers' flags. A zip encrypted by zip -P (PKWARE) and one by libzip
// (AES-256), EICAR inside both; rar 5 and rar 4 archives built from their block layout.
TEST_F(Kavssdi, EncryptedMembersScanCleanUnlessRefused) {
  const std::vector<EncryptedArchive> files = EncryptedArchives(folder_);
  const DWORD kFiles = static_cast<DWORD>(files.size());
  ASSERT_FALSE(files[0].Path.empty());
  // The option is fixed while an engine runs, so each value needs a start and a shutdown of its
  // own. Without the shutdown at the end of the loop the second Init would return
  // KAV_E_UNEXPECTED.
  for (DWORD options : {DWORD{0}, KAV_INIT_REFUSE_ENCRYPTED}) {
    ASSERT_EQ(lib_.Init(nullptr, kDefaultSet.c_str(), 2, options), KAV_S_OK);
    for (DWORD i = 0; i < kFiles; ++i)
      ASSERT_EQ(lib_.Scan(files[i].Path.c_str(), &kWorkerOptions, 200 + i, 0, nullptr), KAV_S_OK);
    std::map<DWORD, Answer> answers = CollectAnswers(lib_, kFiles);
    for (DWORD i = 0; i < kFiles; ++i) {
      SCOPED_TRACE(files[i].Path + " with options " + std::to_string(options));
      // Checked first because operator[] below would insert an empty Answer for a missing
      // identifier.
      ASSERT_EQ(answers.count(200 + i), 1u);
      // A null Refused marks an archive that is expected to scan as clean even when the engine
      // refuses encrypted members.
      const bool refused = options != 0 && files[i].Refused != nullptr;
      EXPECT_EQ(answers[200 + i].Status, refused ? KAV_STATUS_SUSPICIOUS : KAV_STATUS_CLEAN);
      EXPECT_EQ(answers[200 + i].Name, refused ? files[i].Refused : "");
    }
    ASSERT_EQ(lib_.Shutdown(), KAV_S_OK);
  }
}

TEST_F(Kavssdi, FullQueueAnswersOverloadUntilAnAnswerIsTaken) {
  ASSERT_EQ(lib_.Init(nullptr, kDefaultSet.c_str(), 1, 0), KAV_S_OK);
  std::string path = File("clean.txt", "clean\n");
  DWORD counter = 0;
  // A place is held from kavssdif11 until kavssdif13 hands the answer over.
  for (DWORD i = 0; i < KAV_QUEUE_LENGTH; ++i)
    ASSERT_EQ(lib_.Scan(path.c_str(), &kWorkerOptions, 100 + i, 0, &counter), KAV_S_OK) << i;
  // Holds however fast the scanner is, since finished scans whose answers wait to be taken still
  // count against the limit.
  EXPECT_EQ(lib_.Scan(path.c_str(), &kWorkerOptions, 200, 0, &counter), KAV_E_QUEUE_FULL);

  DWORD id = 0, detail = 0;
  KavScanAnswer answer{};
  // Taking one answer frees one place, which the scan numbered 201 then fills.
  ASSERT_EQ(lib_.Answer(60000, &id, &detail, &answer), KAV_S_OK);
  EXPECT_EQ(lib_.Scan(path.c_str(), &kWorkerOptions, 201, 0, &counter), KAV_S_OK);
  // One answer taken and one scan added make the queue full again. The refused scan 200 never got
  // a place, so it must not appear among these answers.
  EXPECT_EQ(CollectAnswers(lib_, KAV_QUEUE_LENGTH).size(), KAV_QUEUE_LENGTH);
}

TEST_F(Kavssdi, WaitWithoutFinishedWorkTimesOut) {
  ASSERT_EQ(lib_.Init(nullptr, kDefaultSet.c_str(), 2, 0), KAV_S_OK);
  // Start values other than 0 show that a timeout really clears both fields.
  DWORD id = 777, detail = 777;
  KavScanAnswer answer{};
  EXPECT_EQ(lib_.Answer(100, &id, &detail, &answer), KAV_E_NO_ANSWER);
  EXPECT_EQ(id, 0u) << "an identifier below 100 names no slot";
  EXPECT_EQ(detail, 0u);
}

TEST_F(Kavssdi, DatabaseFoldersThatCannotStartTheEngine) {
  // The copy differs from the working set only by the line added next, so a failed load can be
  // blamed on that line.
  std::string malformed = CopyOfDefaultSet("malformed");
  WriteFileBytes(malformed + "/broken.hdb", "this is not a hash line\n");
  std::string versionOnly = folder_ + "/version-only";
  std::filesystem::create_directory(versionOnly);
  std::filesystem::copy(kDefaultSet + "/kasperskyss.txt", versionOnly);
  std::string empty = folder_ + "/empty";
  std::filesystem::create_directory(empty);

  struct LoadCase {
    const char* Why;
    std::string Folder;
    LONG Expected;
  };
  const std::vector<LoadCase> cases = {
      {"missing folder", folder_ + "/missing", KAV_E_PATH_NOT_FOUND},
      {"a file, not a folder", File("plain.txt", "x"), KAV_E_PATH_NOT_FOUND},
      {"empty folder: libclamav has no signatures of its own", empty, KAV_E_INVALID_DATA},
      {"only the version file", versionOnly, KAV_E_INVALID_DATA},
      {"one malformed line spoils the folder", malformed, KAV_E_INVALID_DATA},
  };
  std::string clean = File("clean.txt", "clean\n");
  DWORD counter = 0;
  // Running is set only after the signatures have loaded, so a submission after each failed start
  // must be turned away as if there had been none.
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.Why);
    EXPECT_EQ(lib_.Init(nullptr, c.Folder.c_str(), 4, 0), c.Expected);
    EXPECT_EQ(lib_.Scan(clean.c_str(), &kWorkerOptions, 100, 0, &counter), KAV_E_UNEXPECTED);
  }
  EXPECT_EQ(lib_.Init(nullptr, kDefaultSet.c_str(), 4, 0), KAV_S_OK) << "a failed start leaves nothing behind";
}

TEST_F(Kavssdi, RefusesBadArguments) {
  EXPECT_EQ(lib_.Init(nullptr, nullptr, 4, 0), KAV_E_POINTER);
  // The accepted range is 1 to KAV_MAX_SCANNERS, tested here one step outside each end.
  EXPECT_EQ(lib_.Init(nullptr, kDefaultSet.c_str(), 0, 0), KAV_E_INVALIDARG);
  EXPECT_EQ(lib_.Init(nullptr, kDefaultSet.c_str(), KAV_MAX_SCANNERS + 1, 0), KAV_E_INVALIDARG);
  DWORD counter = 0, id = 0;
  // The arguments are valid, so the refusal can come only from the engine not running.
  EXPECT_EQ(lib_.Scan("/etc/hostname", &kWorkerOptions, 100, 0, &counter), KAV_E_UNEXPECTED) << "not started";
  ASSERT_EQ(lib_.Init(nullptr, kDefaultSet.c_str(), 1, 0), KAV_S_OK);
  EXPECT_EQ(lib_.Scan(nullptr, &kWorkerOptions, 100, 0, &counter), KAV_E_POINTER);
  EXPECT_EQ(lib_.Scan("", &kWorkerOptions, 100, 0, &counter), KAV_E_INVALIDARG);
  // PATH_MAX counts the terminator, so the longest path accepted is one character shorter than
  // this.
  EXPECT_EQ(lib_.Scan(std::string(PATH_MAX, 'a').c_str(), &kWorkerOptions, 100, 0, &counter), KAV_E_INVALIDARG);
  KavScanAnswer answer{};
  // Null pointers are refused before any waiting. The detail pointer is the one that may be null,
  // so the next call fails because of its missing answer record alone.
  EXPECT_EQ(lib_.Answer(0, nullptr, nullptr, &answer), KAV_E_POINTER);
  EXPECT_EQ(lib_.Answer(0, &id, nullptr, nullptr), KAV_E_POINTER);
  EXPECT_EQ(lib_.Signatures(nullptr), KAV_E_POINTER);
}

TEST_F(Kavssdi, ShutdownWithScansInFlightStopsCleanlyAndCanStartAgain) {
  std::vector<ZipMember> manyFiles;
  // More than ten thousand members keep a scanner busy long enough for the shutdown to meet scans
  // in progress.
  for (int i = 0; i < 10050; ++i) manyFiles.push_back({"f" + std::to_string(i) + ".txt", std::to_string(i)});
  std::string slow = File("many.zip", BuildZip(manyFiles));
  ASSERT_EQ(lib_.Init(nullptr, kDefaultSet.c_str(), 2, 0), KAV_S_OK);
  char buffer[260];
  LONG length = -1;
  ASSERT_EQ(lib_.TempFolder(sizeof(buffer), buffer, &length), KAV_S_OK);
  std::string temp = buffer;

  // A collector that waits without a limit must be let go by the shutdown.
  auto collector = std::async(std::launch::async, [&] {
    for (;;) {
      DWORD id = 0, detail = 0;
      KavScanAnswer answer{};
      if (lib_.Answer(0xFFFFFFFF, &id, &detail, &answer) == KAV_E_NO_ANSWER) return id;
    }
  });
  DWORD counter = 0;
  // The identifiers run from 100 to 106 and repeat, as the pool does not ask for unique ones. Two
  // scanners cannot finish 20 such archives at once, so some are still queued when the stop comes.
  for (DWORD i = 0; i < 20; ++i)
    ASSERT_EQ(lib_.Scan(slow.c_str(), &kWorkerOptions, 100 + i % 7, 0, &counter), KAV_S_OK);
  // The checks below do not depend on how far the scans got in this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the scanners get into their files
  EXPECT_EQ(lib_.Shutdown(), KAV_S_OK);

  // The limit turns a collector that was never woken into a failed check here.
  ASSERT_EQ(collector.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(collector.get(), 0u);
  EXPECT_FALSE(std::filesystem::exists(temp));
  DWORD id = 5;
  KavScanAnswer answer{};
  EXPECT_EQ(lib_.Answer(0, &id, nullptr, &answer), KAV_E_NO_ANSWER) << "nothing is left over";
  EXPECT_EQ(lib_.Scan(slow.c_str(), &kWorkerOptions, 100, 0, &counter), KAV_E_UNEXPECTED);
  EXPECT_EQ(lib_.Shutdown(), KAV_S_OK) << "a second shutdown is harmless";

  ASSERT_EQ(lib_.Init(nullptr, kDefaultSet.c_str(), 2, 0), KAV_S_OK);
  std::string eicar = File("eicar.com", kEicar);
  // 106 was also used before the shutdown, so an answer left from that run would be taken for this
  // one and fail the status check.
  ASSERT_EQ(lib_.Scan(eicar.c_str(), &kWorkerOptions, 106, 0, &counter), KAV_S_OK);
  std::map<DWORD, Answer> answers = CollectAnswers(lib_, 1);
  ASSERT_EQ(answers.count(106), 1u);
  EXPECT_EQ(answers[106].Status, KAV_STATUS_INFECTED);
}

// An instance folder as the worker has it: the library, the version file and the databases side by
// side. The scan runs without the right to read the file: as root, in a child that drops to nobody.
TEST(KavssdiAccess, UnreadableFileIsAccessDenied) {
  std::string instance = MakeTempFolder();
  // The user nobody has to enter this folder and read the library and databases in it; the secret
  // file alone is closed to it.
  ASSERT_EQ(chmod(instance.c_str(), 0755), 0);
  for (const auto& entry : std::filesystem::directory_iterator(kDefaultSet))
    std::filesystem::copy(entry.path(), instance);
  // A copied file loads as a separate library with its own engine state, apart from the one the
  // fixture uses.
  std::filesystem::copy(kLibraryPath, instance);
  std::string secret = instance + "/secret.txt";
  WriteFileBytes(secret, "private\n");
  ASSERT_EQ(chmod(secret.c_str(), 0), 0);

  // Reports through return codes because it may run in a forked child, whose failed gtest checks
  // would never reach the parent.
  auto scanAsCaller = [&]() -> int {
    KavLibrary lib;
    if (!LoadLibrary(instance + "/kavssdi.so", &lib)) return 101;
    if (lib.Init(nullptr, (instance + "/").c_str(), 1, 0) != KAV_S_OK) return 102;
    DWORD counter = 0;
    if (lib.Scan(secret.c_str(), &kWorkerOptions, 103, 0, &counter) != KAV_S_OK) return 103;
    DWORD id = 0, detail = 0;
    KavScanAnswer answer{};
    LONG result = lib.Answer(60000, &id, &detail, &answer);
    // Called before the result is judged, so the failure returns below also leave no scratch
    // folder. The child ends with _exit, which runs no destructors that could clean up later.
    lib.Shutdown();
    if (result != KAV_S_OK || id != 103) return 104;
    // The detail value carries the errno of the failed open, which tells a missing right from a
    // missing file.
    return answer.ObjectStatus == KAV_STATUS_ACCESS_DENIED && detail == EACCES ? 0 : 105;
  };

  // Mode 0 keeps out the file's owner but not root, so root has to give up its rights first.
  if (geteuid() != 0) {
    EXPECT_EQ(scanAsCaller(), 0);
  } else {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The order matters: once setuid has dropped root, the process may no longer change its
      // groups, and a group kept from root could still open files.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
      _exit(scanAsCaller());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so a crash is caught here before the code is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "101 load, 102 start, 103 submit, 104 answer, 105 wrong status";
  }
  RemoveTree(instance);
}

}  // namespace
