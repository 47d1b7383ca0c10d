// Signature folders end to end, for each engine with its real worker: a folder in the forms its
// keeper leaves (freshclam's databases and its own files beside them; a YARA rule collection with
// an editor's leftovers) is copied into the free instance, which starts and is switched to; a file
// added later goes in at the next check; a broken file fails the load (and the Kaspersky worker
// with it, so it is never switched to);
// and a deployment that fails leaves the stopped instance a set it starts with. The service's
// passes run on real time where the engine manager watches heartbeats, and through the time seam
// where it only counts passes.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "service/engine_manager.h"
#include "service/signature_folder.h"
#include "service/update_download.h"
#include "service/update_schedule.h"
#include "service/service_test_env.h"
#include "tests/kaspersky/slot_client.h"

namespace {

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string Hex(const std::string& text) {
  std::string out;
  char two[3];
  for (unsigned char c : text) {
    snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// A ClamAV hash line for a file holding exactly text.
std::string HashLine(const std::string& dir, const std::string& text, const std::string& name) {
  const std::string file = dir + "/hash.tmp";
  Write(file, text);
  std::string md5;
  if (std::system(("md5sum '" + file + "' > '" + file + ".md5'").c_str()) == 0)
    FsReadFile((file + ".md5").c_str(), &md5);
  std::remove(file.c_str());
  std::remove((file + ".md5").c_str());
  return md5.substr(0, 32) + ":" + std::to_string(text.size()) + ":" + name + "\n";
}

std::string YaraRule(const std::string& name, const std::string& text) {
  return "rule " + name + " : infection\n{\n    strings:\n        $t = \"" + text +
         "\"\n    condition:\n        $t\n}\n";
}

using Files = std::vector<std::pair<std::string, std::string>>;  // name, content

struct EngineCase {
  const char* name;
  ChannelEngine engine;
  const char* worker;
  const char* distSet;
  const char* retired;  // the manager's line when instance %d has stopped
  // Whether a set that does not load stops the worker (FailureCount 1). The BitDefender worker
  // keeps serving and answers every scan "7 Not Scanned. ..."; its switch is the canary's to stop.
  bool brokenStopsWorker;
  // Built in the test's folders: the first set with a probe text per file and its verdict, the
  // keeper's own files (never copied), a file added later, a broken file.
  void (*build)(const std::string& work, Files* set, std::vector<std::pair<std::string,
                std::string>>* probes, Files* keepers, Files* added, std::string* addedProbe,
                Files* broken);
};

void BuildClam(const std::string& work, Files* set, std::vector<std::pair<std::string,
               std::string>>* probes, Files* keepers, Files* added, std::string* addedProbe,
               Files* broken) {
  set->push_back({"local.hdb", HashLine(work, kEicar, "Eicar-Test-Signature")});
  set->push_back({"local.ndb", "Vendrel.Folder.Ndb:0:*:" + Hex("VENDREL-FOLDER-NDB-TEST") + "\n"});
  probes->push_back({kEicar, "7 Infected:Eicar-Test-Signature.UNOFFICIAL"});
  probes->push_back({"..VENDREL-FOLDER-NDB-TEST..", "7 Infected:Vendrel.Folder.Ndb.UNOFFICIAL"});
  // freshclam's container form, built by sigtool. Debian's sigtool builds it only unsigned
  // (.cud): a .cvd or .cld needs the publisher's signature to load.
  const std::string build = work + "/cud";
  const std::string cudText = "VENDREL-FOLDER-CUD-TEST\n";
  FsCreateFolders((build + "/empty").c_str());
  Write(build + "/vfolder.hdb", HashLine(build, cudText, "Vendrel.Folder.Cud"));
  Write(build + "/COPYING", "test signatures of the Vendrel tests\n");
  std::system(("cd '" + build + "' && printf 'vendrel\\n' | sigtool --unsigned --cvd-version=1 "
               "--datadir='" + build + "/empty' --build=vfolder.cud >/dev/null 2>&1").c_str());
  std::string cud;
  FsReadFile((build + "/vfolder.cud").c_str(), &cud);
  if (!cud.empty()) {
    set->push_back({"vfolder.cud", cud});
    probes->push_back({cudText, "7 Infected:Vendrel.Folder.Cud.UNOFFICIAL"});
  }
  // What freshclam keeps beside its databases: state, a patch it applied, a download in
  // progress, a temporary folder, a lock.
  *keepers = {{"freshclam.dat", "state"},
              {"daily-27500.cdiff", "not a database"},
              {"clamav-4f1a2b.tmp", "partial download"},
              {"daily.cld.part", "partial download"},
              {".dbinfo.lock", ""},
              {"tmp.8c1d2e/daily.cvd", "a database being unpacked"}};
  *added = {{"added.hdb", HashLine(work, "VENDREL-FOLDER-ADDED-TEST\n", "Vendrel.Folder.Added")}};
  *addedProbe = "VENDREL-FOLDER-ADDED-TEST\n";
  *broken = {{"broken.ndb", "Vendrel.Broken:0:*:this is not hex\n"}};
}

void BuildYara(const std::string&, Files* set, std::vector<std::pair<std::string,
               std::string>>* probes, Files* keepers, Files* added, std::string* addedProbe,
               Files* broken) {
  set->push_back({"eicar.yar", YaraRule("EICAR_Test_File", "X5O!P%@AP[4\\\\PZX54(P^)7CC)7}"
                                                           "$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")});
  set->push_back({"folder.yara", YaraRule("Vendrel_Folder_Yara", "VENDREL-FOLDER-YARA-TEST")});
  // The engine's own test file is among the test files every new set must find.
  set->push_back({"second.yar", YaraRule("Vendrel_Second_Engine_Test",
                                         "VENDREL-SECOND-ENGINE-TEST-FILE")});
  probes->push_back({kEicar, "7 Infected:EICAR_Test_File"});
  probes->push_back({"..VENDREL-FOLDER-YARA-TEST..", "7 Infected:Vendrel_Folder_Yara"});
  // An editor's and a keeper's leftovers, and rules in a subfolder the engine never reads.
  *keepers = {{".eicar.yar.swp", "swap"},
              {"eicar.yar~", "rule Backup { condition: }"},
              {"README.txt", "notes"},
              {"drafts/draft.yar", "rule Draft { condition: }"}};
  *added = {{"added.yar", YaraRule("Vendrel_Folder_Added", "VENDREL-FOLDER-ADDED-TEST")}};
  *addedProbe = "VENDREL-FOLDER-ADDED-TEST\n";
  *broken = {{"broken.yar", "rule Broken { condition: \n"}};
}

void PrintTo(const EngineCase& c, std::ostream* out) { *out << c.name; }

const EngineCase kCases[] = {
    {"Kaspersky", ENGINE_KAV, "QvxAvKScan", "kaspersky",
     "Shutdown process for Kengine:%d finished.", true, BuildClam},
    {"BitDefender", ENGINE_BD, "QvxAvScan", "bitdefender",
     "Shutdown process for engine:%d finished.", false, BuildYara},
};

class SignatureFolderTest : public ServiceEnvTest,
                            public ::testing::WithParamInterface<EngineCase> {
 protected:
  ULONGLONG Now() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return FileTimeToU64(now);
  }
  int32_t& Active() {
    return GetParam().engine == ENGINE_KAV ? s_->view->ActiveKavInstance
                                           : s_->view->ActiveBdInstance;
  }
  const char* Status() {
    return GetParam().engine == ENGINE_KAV ? s_->view->KavUpdateStatus : s_->view->BdUpdateStatus;
  }
  // "Update now": the next pass starts a check.
  void CheckNow() {
    ControlChannel* ch = s_->view;
    (GetParam().engine == ENGINE_KAV ? ch->KavNextUpdate : ch->BdNextUpdate) =
        U64ToFileTime(Now() - 10000000ULL);
  }
  void Pass() {
    ManageEngine(s_.get(), GetParam().engine);
    ScheduleUpdate(s_.get(), GetParam().engine);
    for (int i = 1; i <= 2; ++i) {
      const DWORD pid = s_->engines[GetParam().engine].Watch[i].Pid;
      if (pid && std::find(started_.begin(), started_.end(), pid) == started_.end())
        started_.push_back(pid);
    }
    Sleep(1000);
  }
  // Real time until the instance serves (the manager's heartbeat check needs it).
  bool SwitchedTo(int instance) {
    for (int i = 0; i < 90 && ChannelLoad(Active()) != instance; ++i) Pass();
    return ChannelLoad(Active()) == instance;
  }
  // Through the seam: the other instance is held, retired and stops.
  bool Retired(int instance) {
    char line[96];
    snprintf(line, sizeof line, GetParam().retired, instance);
    const int before = Lines(line);
    TimeSeamFreeze(Now());
    for (int i = 0; i < 3000 && Lines(line) == before; ++i) {
      Pass();
      usleep(10000);
    }
    TimeSeamRelease();
    return Lines(line) == before + 1;
  }
  std::string Scan(int instance, const std::string& content) {
    static int n = 0;
    const std::string path = root_ + "/probe" + std::to_string(++n);
    Write(path, content);
    SlotClient client;
    if (!SlotClientOpen(&client, s_->view, instance, GetParam().engine)) return "no slots";
    std::string verdict = SlotScan(&client, n % SCAN_SLOTS, path, 30000);
    SlotClientClose(&client);
    return verdict;
  }
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<FsEntry> entries;
    FsListFolder(dir.c_str(), &entries);
    std::vector<std::string> names;
    for (const FsEntry& e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_P(SignatureFolderTest, FolderSetsDeployedAndSwitchedTo) {
#ifndef VENDREL_REAL_WORKERS
  GTEST_SKIP() << "needs the real workers and engine libraries";
#endif
  const EngineCase& c = GetParam();
  const ChannelEngine e = c.engine;
  const std::string source = root_ + "/signatures", work = root_ + "/work";
  ASSERT_EQ(std::system(("mkdir -p '" + source + "' '" + work + "'").c_str()), 0);
  Files set, keepers, added, broken;
  std::vector<std::pair<std::string, std::string>> probes;
  std::string addedProbe;
  c.build(work, &set, &probes, &keepers, &added, &addedProbe, &broken);
  if (e == ENGINE_KAV) {
    EXPECT_EQ(probes.size(), 3u) << "sigtool (Debian's clamav) built no .cud";
  }
  for (const auto& [name, content] : set) Write(source + "/" + name, content);
  for (const auto& [name, content] : keepers) {
    if (name.find('/') != std::string::npos) {
      ASSERT_TRUE(FsCreateFolders((source + "/" + name.substr(0, name.find('/'))).c_str()));
    }
    Write(source + "/" + name, content);
  }

  // The installation as shipped: both instances on the test set, instance 1 serving.
  const std::string dist = VENDREL_SOURCE_DIR "/dist/signatures/" + std::string(c.distSet);
  ASSERT_EQ(std::system(("cp " VENDREL_BIN_DIR "/" + std::string(c.worker) + " '" + product_ +
                         "/' && cp " + dist + "/" + VersionFileName(e) + " '" + product_ + "/'")
                            .c_str()),
            0);
  for (int i = 1; i <= 2; ++i) {
    char folder[256];
    FormatEngineFolder(folder, s_->productFolder, e, i);
    ASSERT_EQ(std::system(("mkdir -p '" + std::string(folder) + "' && cp " VENDREL_BIN_DIR "/" +
                           EngineLibraryName(e) + " " + dist + "/* '" + folder + "'").c_str()),
              0);
  }
  auto instanceFolder = [&](int i) {
    char folder[256];
    FormatEngineFolder(folder, s_->productFolder, e, i);
    return std::string(folder);
  };
  ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel",
                           e == ENGINE_KAV ? "KasperskySignatureFolder" : "BitDefenderSignatureFolder",
                           source.c_str()),
            0);
  char commandLine[SERVICE_PATH_WIDTH + 16];
  ASSERT_EQ(StartEngineInstance(s_.get(), e, 1, commandLine), 0u);
  started_.push_back(s_->engines[e].Watch[1].Pid);
  for (int i = 0; i < 3000 && !ChannelLoad(Block(e, 1)->Alive); ++i) usleep(10000);
  ASSERT_TRUE(ChannelLoad(Block(e, 1)->Alive)) << Log();
  ChannelStore(Active(), 1);
  ControlChannel* ch = s_->view;
  (e == ENGINE_KAV ? ch->KavUpdateHours : ch->BdUpdateHours) = 1;
  (e == ENGINE_KAV ? ch->KavAutoUpdate : ch->BdAutoUpdate) = 1;

  // The folder's set goes into instance 2, which is switched to: every file kind in it loaded,
  // the keeper's own files left behind.
  CheckNow();
  ASSERT_TRUE(SwitchedTo(2)) << Status() << Log();
  EXPECT_EQ(std::string(Status()).rfind("Updated. Next update check: ", 0), 0u) << Status();
  for (const auto& [content, verdict] : probes)
    EXPECT_EQ(Scan(2, content).rfind(verdict, 0), 0u) << verdict;
  std::vector<std::string> expected = {EngineLibraryName(e), VersionFileName(e),
                                       SIGNATURE_SOURCE_FILE};
  for (const auto& [name, content] : set) expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(instanceFolder(2)), expected)
      << "exactly the set, the library, the version and where it came from";
  char named[SIGNATURE_SOURCE_WIDTH];
  ReadSignatureSource(named, s_->productFolder, e, 2, Block(e, 2)->SignatureDate);
  EXPECT_EQ(named, "folder " + source);
  const uint32_t firstCount = ChannelLoad(Block(e, 2)->SignatureCount);
  EXPECT_GT(firstCount, 0u) << "what the engine loaded";
  EXPECT_FALSE(FsExists((product_ + "/S" + std::string(e == ENGINE_KAV ? "AvK" : "Av")).c_str()));

  // Unchanged, the folder is up to date; a file added goes in at the next check.
  ASSERT_TRUE(Retired(1)) << Log();
  CheckNow();
  for (int i = 0; i < 30 && strncmp(Status(), "Up-to-date.", 11) != 0; ++i) Pass();
  EXPECT_EQ(std::string(Status()).rfind("Up-to-date. Next update check: ", 0), 0u) << Status();
  EXPECT_NE(Scan(1, addedProbe).rfind("7 Infected:", 0), 0u) << "the old set does not know it";
  for (const auto& [name, content] : added) Write(source + "/" + name, content);
  CheckNow();
  ASSERT_TRUE(SwitchedTo(1)) << Status() << Log();
  EXPECT_EQ(Scan(1, addedProbe).rfind("7 Infected:", 0), 0u);
  EXPECT_GT(ChannelLoad(Block(e, 1)->SignatureCount), firstCount) << "the added file counted";
  EXPECT_EQ(Scan(1, kEicar).rfind("7 Infected:", 0), 0u);

  // A deployment that fails (a package that does not unpack) leaves the stopped instance the
  // set it had: started by hand, it serves with it.
  ASSERT_TRUE(Retired(2)) << Log();
  char package[SERVICE_PATH_WIDTH + 32];
  DownloadedPackagePath(package, s_->productFolder, e);
  Write(package, "PK\x03\x04 and then nothing a zip holds");
  s_->updates[e].FromFolder = false;
  ChannelStore(e == ENGINE_KAV ? ch->KavUpdateBusy : ch->BdUpdateBusy, 1);
  s_->updates[e].Outcome = UPDATE_DOWNLOADED;
  ScheduleUpdate(s_.get(), e);
  EXPECT_EQ(std::string(Status()).rfind("Last update failed.", 0), 0u) << Status();
  EXPECT_EQ(Names(instanceFolder(2)), expected) << "the first folder set, whole";
  ASSERT_EQ(RestartEngineInstance(s_.get(), e, 2, commandLine), 0u);
  started_.push_back(s_->engines[e].Watch[2].Pid);
  for (int i = 0; i < 3000 && !ChannelLoad(Block(e, 2)->Alive); ++i) usleep(10000);
  EXPECT_EQ(ChannelLoad(Block(e, 2)->FailureCount), 0u);
  EXPECT_EQ(Scan(2, kEicar).rfind("7 Infected:", 0), 0u);
  ASSERT_TRUE(Retired(2)) << "older than the serving set, it is retired again" << Log();

  // A broken file: the set fails to load in instance 2, which is never switched to, and the
  // same set is not deployed again until the folder changes.
  for (const auto& [name, content] : broken) Write(source + "/" + name, content);
  CheckNow();
  if (!c.brokenStopsWorker) {
    for (int i = 0; i < 60 && !ChannelLoad(Block(e, 2)->Alive); ++i) Pass();
    EXPECT_EQ(Scan(2, kEicar).rfind("7 Not Scanned.", 0), 0u) << "the rules did not load";
    return;
  }
  for (int i = 0; i < 60 && ChannelLoad(Block(e, 2)->FailureCount) == 0; ++i) Pass();
  EXPECT_EQ(ChannelLoad(Block(e, 2)->FailureCount), 1u) << Log();
  for (int i = 0; i < 15; ++i) Pass();
  EXPECT_EQ(ChannelLoad(Active()), 1) << "the serving instance stays";
  EXPECT_STREQ(Status(), "Last update failed. New signatures do not load: Not Enabled");
  EXPECT_EQ(Scan(1, kEicar).rfind("7 Infected:", 0), 0u);
  CheckNow();
  for (int i = 0; i < 30 && strncmp(Status(), "Up-to-date.", 11) != 0; ++i) Pass();
  EXPECT_EQ(std::string(Status()).rfind("Up-to-date.", 0), 0u) << Status();
}

INSTANTIATE_TEST_SUITE_P(Engines, SignatureFolderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
