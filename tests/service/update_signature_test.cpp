// Signed updates through the real update path: sets built by vendrel-pack on the local update
// server, fetched through the real vendrel-proxy by the check, then completed by the scheduler,
// which deploys into the stopped instance what the check kept. A refused set leaves both
// instance folders as they were and nothing downloaded for the deployment.
#include <functional>

#include "platform/http/http.h"
#include "platform/http/http_test_tls.h"
#include "service/update_schedule.h"
#include "tests/service/update_fixture.h"

namespace {

// Builds sets with Pack, lets CheckForUpdate fetch and verify them, and in the first test lets
// ScheduleUpdate deploy what was kept. Two instance folders start on the oldest of three dates,
// one day apart, so a refused set shows as folders that did not change. The tables run over one
// service state, one log and one registry key, so each row must first lay out the instances and
// set again the settings that other rows change. The HTTPS test stops after the check, since only
// the transport differs there.
constexpr const char* kOldSet = "2031-07-04-13:05:00";
constexpr const char* kNewSet = "2031-07-05-13:05:00";
constexpr const char* kNewerSet = "2031-07-06-13:05:00";

// Adds a source folder, set_, which Pack turns into the files the server offers, and the two
// instance folders. The source holds extra.hdb, which a freshly laid out instance lacks, so that
// file shows whether a set was deployed.
class SignedUpdateTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so the failure has to be
    // looked for here before its paths and settings are used.
    if (HasFatalFailure()) return;
    avx_ = server_ + "/avx";
    const std::string sigs = VENDREL_SOURCE_DIR "/dist/signatures/kaspersky";
    set_ = root_ + "/newset";
    ASSERT_EQ(std::system(("mkdir -p '" + set_ + "' && cp " + sigs + "/vendrel.hdb " + sigs +
                           "/vendrel.ndb '" + set_ + "/'").c_str()),
              0);
    WriteFile(set_ + "/extra.hdb", "0123456789abcdef0123456789abcdef:5:Vendrel.Test.Extra\n");
    ChannelStore(s_->view->KavUpdateHours, 1u);
  }

  // vendrel-pack's set of the given date into folder, signed with key ("" unsigned).
  void Pack(const std::string& key, const char* date, const std::string& folder) {
    // The folder is made here because SignaturesDecide deletes it before each row. With an empty
    // key the --key option is left out, and no signature files are written beside the set.
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "' && " VENDREL_BIN_DIR "/vendrel-pack " +
                           (key.empty() ? "" : "--key '" + key + "' ") + "kaspersky " + date +
                           " '" + set_ + "' '" + folder + "' > /dev/null").c_str()),
              0);
  }

  // Both instances on the old set, instance 1 serving and instance 2 stopped, nothing
  // downloaded yet.
  void LayOutInstances() {
    // An earlier row's deployment may have started instance 2. Its process is ended and waited
    // for, up to 5 seconds, before its folder is deleted and before the reset below wipes the pid
    // needed to find it.
    DWORD& pid = s_->engines[ENGINE_KAV].Watch[2].Pid;
    if (pid) {
      TerminateProcessById(pid);
      WaitForProcessExit(pid, 5000);
    }
    s_->engines[ENGINE_KAV] = {};
    ChannelStore(Block(ENGINE_KAV, 2)->Alive, 0);
    const std::string sigs = VENDREL_SOURCE_DIR "/dist/signatures/kaspersky";
    for (const char* instance : {"AvK1", "AvK2"}) {
      const std::string dir = product_ + "/" + instance;
      // The whole folder goes, so an extra.hdb deployed by an earlier row cannot pass for this
      // row's.
      ASSERT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "' && cp " + sigs +
                             "/vendrel.hdb '" + dir + "/'").c_str()),
                0);
      WriteFile(dir + "/kavssdi.so", "the engine library");
      WriteFile(dir + "/kasperskyss.txt", kOldSet);
    }
    // The product folder has a version file of its own. This is the one the check compares with
    // the server's, and a deployment is expected to bring it to the new date.
    WriteFile(product_ + "/kasperskyss.txt", kOldSet);
    std::remove((product_ + "/Skasperskyss.zip").c_str());
    std::remove((product_ + "/Skasperskyss.txt").c_str());
    ChannelStore(s_->view->ActiveKavInstance, 1);
  }

  // A snapshot of an instance as one string, to compare before and after. A missing file reads as
  // empty, so a fresh folder gives "extra.hdb=;" in the middle; a change to other files, such as
  // kavssdi.so, does not show.
  std::string Folder(const char* instance) {
    std::string listing;
    for (const char* name : {"vendrel.hdb", "extra.hdb", "kasperskyss.txt"})
      listing += std::string(name) + "=" + ReadFile(product_ + "/" + instance + "/" + name) + ";";
    return listing;
  }

  // One check and its completion by the scheduler: the status line it leaves.
  std::string CheckAndComplete() {
    ControlChannel* ch = s_->view;
    ChannelStore(ch->KavUpdateBusy, 1);
    s_->updates[ENGINE_KAV].Outcome = UPDATE_NONE;
    // The check runs to its end in this call, so its outcome is set when ScheduleUpdate looks at
    // it.
    CheckForUpdate(s_.get(), ENGINE_KAV);
    ScheduleUpdate(s_.get(), ENGINE_KAV);
    // If the completion started instance 2, its pid is added to started_; the next LayOutInstances
    // finds the process through the same Watch entry.
    if (DWORD pid = s_->engines[ENGINE_KAV].Watch[2].Pid) started_.push_back(pid);
    return ch->KavUpdateStatus;
  }

  std::string avx_, set_;
};

// Removes a value of the product key (absent, not empty).
void DeleteSetting(const char* name) {
  // A key that cannot be opened or a value that is not there is passed over silently: the loop
  // below deletes UpdateAllowUnsigned before each row, though few rows set it.
  HKEY k = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orlenz\\Vendrel", 0, KEY_ALL_ACCESS, &k) != 0)
    return;
  RegDeleteValue(k, name);
  RegCloseKey(k);
}

// A failed ASSERT here marks the test as failed but returns only from this function; the caller
// goes on.
void CopyFile(const std::string& from, const std::string& to) {
  ASSERT_EQ(std::system(("cp '" + from + "' '" + to + "'").c_str()), 0);
}

}  // namespace

TEST_F(SignedUpdateTest, SignaturesDecide) {
  const char* key = "SOFTWARE\\Orlenz\\Vendrel";
  const std::string publicKey = ReadFile(key_ + ".pub");
  const std::string other = root_ + "/other", older = root_ + "/older";
  struct Case {
    std::function<void()> offer;  // what the server offers, and the settings
    const char* status;           // the status line after the completion, up to " Next"
    bool deployed;
    bool warned;  // the unsigned-update warning logged
    const char* why;
  };
  // Building the table runs none of the offers. Each lambda is called in the loop after the
  // folders and settings are reset, and it captures by reference, so it sees the fixture as it is
  // then.
  const Case cases[] = {
      {[&] { Pack(key_, kNewSet, avx_); }, "Updated.", true, false,
       "signed with the right key: deployed as before"},
      {[&] {
         // The 65536 bytes are put where the check stores its download. If the new package were
         // written over them without cutting the file, the old tail would stay and the signature
         // would not match.
         Pack(key_, kNewSet, avx_);
         WriteFile(product_ + "/Skasperskyss.zip", std::string(1 << 16, 'x'));
       },
       "Updated.", true, false,
       "the last deployment's larger package still there: the new one is verified alone"},
      {[&] { Pack("", kNewSet, avx_); },
       "Last update check failed.No signature for kasperskyss.txt (HTTP 404 code).", false,
       false, "an unsigned set: already its version file is refused"},
      {[&] {
         Pack(key_, kNewSet, avx_);
         std::remove((avx_ + "/kasperskyss.zip.sig").c_str());
       },
       "Last update check failed.No signature for kasperskyss.zip (HTTP 404 code).", false,
       false, "a signed version file with an unsigned package"},
      {[&] {
         // Both sets have the same date and the same source files, so the key is what sets the two
         // signatures apart. The second set goes to a folder of its own to leave the offered one
         // intact.
         Pack(key_, kNewSet, avx_);
         Pack(otherKey_, kNewSet, other);
         CopyFile(other + "/kasperskyss.zip.sig", avx_ + "/kasperskyss.zip.sig");
       },
       "Last update check failed.Signature of kasperskyss.zip does not verify.", false, false,
       "a package signed by another key"},
      {[&] {
         Pack(key_, kNewSet, avx_);
         Pack(otherKey_, kNewSet, other);
         CopyFile(other + "/kasperskyss.txt.sig", avx_ + "/kasperskyss.txt.sig");
       },
       "Last update check failed.Signature of kasperskyss.txt does not verify.", false, false,
       "a version file signed by another key"},
      {[&] {
         Pack(key_, kNewSet, avx_);
         std::string zip = ReadFile(avx_ + "/kasperskyss.zip");
         // Flipping one bit always changes the byte, for example 0x41 to 0x61, and leaves the
         // length as it was.
         zip[zip.size() / 2] ^= 0x20;
         WriteFile(avx_ + "/kasperskyss.zip", zip);
       },
       "Last update check failed.Signature of kasperskyss.zip does not verify.", false, false,
       "a package changed by one byte"},
      {[&] {
         // Both sets carry good signatures by the right key. A signature is made over the set's
         // date as well as the file, so a package of 07-05 does not verify behind a version file
         // of 07-06.
         Pack(key_, kNewSet, older);
         Pack(key_, kNewerSet, avx_);
         for (const char* name : {"/kasperskyss.zip", "/kasperskyss.zip.sig"})
           CopyFile(older + name, avx_ + name);
       },
       "Last update check failed.Signature of kasperskyss.zip does not verify.", false, false,
       "an older signed package behind a newer signed version file"},
      {[&] {
         Pack(key_, kNewSet, avx_);
         ASSERT_EQ(RegWriteString(key, "UpdatePublicKey", "not a key"), 0);
       },
       "Last update check failed.UpdatePublicKey is not an Ed25519 public key (base64 of 32 "
       "bytes); updates are refused.",
       false, false, "a key that cannot be read verifies nothing"},
      {[&] {
         Pack(key_, kNewSet, avx_);
         DeleteSetting("UpdatePublicKey");
       },
       "Last update check failed.No UpdatePublicKey is set; unsigned updates are refused.", false,
       false, "no public key set: refused, even a signed set"},
      {[&] {
         Pack("", kNewSet, avx_);
         DeleteSetting("UpdatePublicKey");
         ASSERT_EQ(RegWriteDword(key, "UpdateAllowUnsigned", 1), 0);
       },
       "Updated.", true, true, "unsigned allowed explicitly: works as before, with a warning"},
      {[&] {
         // UpdatePublicKey is still set from the top of the loop, and that alone keeps signatures
         // required.
         Pack("", kNewSet, avx_);
         ASSERT_EQ(RegWriteDword(key, "UpdateAllowUnsigned", 1), 0);
       },
       "Last update check failed.No signature for kasperskyss.txt (HTTP 404 code).", false,
       false, "with a key set, allowing unsigned sets changes nothing"},
  };
  const char* warning =
      " Warning: no UpdatePublicKey is set and UpdateAllowUnsigned is 1: the update is taken "
      "unsigned, unverified.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A .sig file left by an earlier row would sit beside the unsigned sets and change the reason
    // they are refused for.
    ASSERT_EQ(std::system(("rm -rf '" + avx_ + "' '" + other + "' '" + older + "'").c_str()), 0);
    ASSERT_EQ(RegWriteString(key, "UpdatePublicKey", publicKey.c_str()), 0);
    DeleteSetting("UpdateAllowUnsigned");
    LayOutInstances();
    const std::string serving = Folder("AvK1"), stopped = Folder("AvK2");
    // The log grows over the rows, so the count is taken before the check and only the difference
    // is compared.
    const int warnings = Lines(warning, "error");
    c.offer();

    const std::string status = CheckAndComplete();
    // Cuts off the part about the next check. When the text has no " Next", find gives npos and
    // the whole status is compared.
    EXPECT_EQ(status.substr(0, status.find(" Next")), c.status);
    EXPECT_EQ(Folder("AvK1"), serving) << "the serving instance is never touched";
    // Holds after a deployment too: completing an update fills instance 2 but does not make it the
    // active one.
    EXPECT_EQ(ChannelLoad(s_->view->ActiveKavInstance), 1);
    if (c.deployed) {
      EXPECT_EQ(ReadFile(product_ + "/AvK2/extra.hdb"), ReadFile(set_ + "/extra.hdb"));
      // The date text is 19 characters long; whatever follows it in the file, such as a line end,
      // is left out of the comparison.
      EXPECT_EQ(ReadFile(product_ + "/kasperskyss.txt").substr(0, 19), kNewSet);
    } else {
      EXPECT_EQ(Folder("AvK2"), stopped) << "nothing deployed";
      EXPECT_EQ(ReadFile(product_ + "/kasperskyss.txt"), kOldSet);
      EXPECT_EQ(ReadFile(product_ + "/Skasperskyss.zip"), "") << "nothing kept to unpack";
    }
    EXPECT_EQ(Lines(warning, "error") - warnings, c.warned ? 1 : 0);
  }
  EXPECT_EQ(Log().find(kPassword), std::string::npos) << "the password is never logged";
}

// HTTPS to the update server, through the proxy's CONNECT tunnel: the server's certificate is
// verified (here against the test CA handed to the HTTP layer; without it, only the system
// store, which refuses it).
TEST_F(SignedUpdateTest, Https) {
  // Must outlive the table below, whose trust fields point into its ca string.
  const TestTls tls = MakeTestTls(root_);
  ASSERT_FALSE(tls.ca.empty()) << "openssl could not make the test CA";
  ChildProcess tlsServer;
  // A second server on the same folder and request log as the fixture's plain one. UpdatePort is
  // moved to it, so the counts below come from HTTPS requests.
  const int port = StartUpdateServer(&tlsServer, {tls.cert, tls.key});
  ASSERT_GT(port, 0);
  const char* key = "SOFTWARE\\Orlenz\\Vendrel";
  ASSERT_EQ(RegWriteDword(key, "UpdatePort", static_cast<DWORD>(port)), 0);
  ASSERT_EQ(RegWriteDword(key, "UpdateHttps", 1), 0);
  struct Case {
    const char* trust;
    const char* password;
    int outcome;
    const char* status;
    int versionRequests;  // how often the server answered for the version file
    const char* why;
  };
  const Case cases[] = {
      {tls.ca.c_str(), kPassword, UPDATE_DOWNLOADED, "New update downloaded. ", 1,
       "a certificate that verifies"},
      {tls.ca.c_str(), "wrong", UPDATE_FAILED, "Get update failed:HTTP 401 code.", 2,
       "the server's status, not the proxy's answer to the CONNECT"},
      {nullptr, kPassword, UPDATE_FAILED,
       "Get update failed:Connection receiving interupted 12175", 0,
       "the system store does not know the test CA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Set in each row, so the wrong password of the second does not reach the third.
    ASSERT_EQ(RegWriteString(key, "UpdatePassword", c.password), 0);
    LayOutInstances();
    std::remove(serverLog_.c_str());
    Pack(key_, kNewSet, avx_);
    // The trust file is set for this one check and taken back before the expectations, so no later
    // request relies on the test CA.
    WinHttpTestTrustFile(c.trust);
    s_->updates[ENGINE_KAV].Outcome = UPDATE_NONE;
    CheckForUpdate(s_.get(), ENGINE_KAV);
    WinHttpTestTrustFile(nullptr);
    EXPECT_EQ(s_->updates[ENGINE_KAV].Outcome.load(), c.outcome);
    EXPECT_STREQ(s_->view->KavUpdateStatus, c.status);
    EXPECT_EQ(Requests("/avx/kasperskyss.txt"), c.versionRequests);
    // The signatures and the package are asked for only once the version file has been received:
    // after a 401 or a failed handshake, none of the three is requested.
    const int files = c.outcome == UPDATE_DOWNLOADED ? 1 : 0;
    for (const char* path :
         {"/avx/kasperskyss.txt.sig", "/avx/kasperskyss.zip", "/avx/kasperskyss.zip.sig"})
      EXPECT_EQ(Requests(path), files) << path;
  }
  // TearDown stops only the fixture's own server and proxy.
  StopProcess(&tlsServer, 10);
}
