// DllRegisterServer / DllUnregisterServer of the real VedraPlg.so, called through
// vendrel-register in a temporary root, and the real vendrel-proxy starting from what they wrote.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/registry/registry.h"
#include "tests/support/plugin_proxy.h"

namespace {

// Also the second column of each reference line in servers. The tests compare files as exact text,
// so its mix of upper and lower case counts.
const std::string kGuid = "{433510BF-C4C7-4d1c-9748-4AB727ACD2CA}";

// A file that can't be opened reads as "", the same as an empty one. Tests that must tell the two
// apart for the registration log use RegLogExists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a machine root of its own, with the plug-in and its configuration in product_,
// the proxy's configuration in conf_ and the product's Path value in the registry. A test puts
// text into conf_ with Write, runs the tool as a separate process with Register, then compares the
// files it left with FilterLine and literal text.
class IsaRegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and root_ can
    // be taken from it only afterwards.
    char tmpl[] = "/tmp/vendrel-isareg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    product_ = root_ + "/opt/vendrel";
    conf_ = root_ + "/etc/vendrel-proxy";
    std::filesystem::create_directories(product_ + "/debuglogs");
    std::filesystem::create_directories(conf_);
    std::filesystem::copy_file(VENDREL_BIN_DIR "/VedraPlg.so", product_ + "/VedraPlg.so");
    std::filesystem::copy_file(VENDREL_SOURCE_DIR "/dist/VedraCfg.txt", product_ + "/VedraCfg.txt");
    // Set before the registry write below and before any program is started: children run through
    // system() inherit both variables. The process id keeps test processes running at the same
    // time in separate namespaces.
    setenv("VENDREL_ROOT", root_.c_str(), 1);
    setenv("VENDREL_NAMESPACE", ("isareg-" + std::to_string(getpid()) + "-").c_str(), 1);
    ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "Path", product_.c_str()), 0);
  }
  void TearDown() override {
    // Runs even when an ASSERT in SetUp failed; if mkdtemp was what failed, root_ is empty and
    // nothing is removed.
    std::filesystem::remove_all(root_);
    unsetenv("VENDREL_NAMESPACE");
  }
  // vendrel-register as an installer runs it; program lets a copy run from another folder.
  int Register(const std::string& args, std::string* out = nullptr,
               const std::string& program = VENDREL_BIN_DIR "/vendrel-register") {
    const std::string file = root_ + "/register.out";
    // The program is quoted as one word but args is not, so "HIGH BOTH" arrives as two arguments
    // and a test that passes a path must quote it itself. Error output goes to the same file, so
    // out holds both streams.
    const int status = system(("'" + program + "' " + args + " > '" + file + "' 2>&1").c_str());
    if (out) *out = ReadAll(file);
    // system() returns a wait status, not the exit code. A tool killed by a signal gives -1, which
    // no exit code (0 to 255) can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string RegLog() { return ReadAll(product_ + "/VedraPlgReg.txt"); }
  bool RegLogExists() { return std::filesystem::exists(product_ + "/VedraPlgReg.txt"); }
  // Replaces the whole file. The temporary stream is closed at the end of the statement, so a
  // program started next sees the full text.
  void Write(const std::string& name, const std::string& text) { std::ofstream(conf_ + "/" + name) << text; }
  std::string Conf(const std::string& name) { return ReadAll(conf_ + "/" + name); }
  // The whole line expected in webfilters, tab-separated. Direction is 0 by default and 2 with the
  // word BOTH.
  std::string FilterLine(const char* priority, int direction) {
    return kGuid + "\t1\t" + priority + "\t" + product_ +
           "/VedraPlg.so\tOrlenz Vendrel3 filter\tOrlenz Vendrel3 filter for ISA server\tOrlenz "
           "Software Ltd.\t3.41\t" + std::to_string(direction) + "\n";
  }
  std::string root_, product_, conf_;
};

TEST_F(IsaRegTest, RegisteringTwiceOnASingleServerChangesNothing) {
  std::string out;
  EXPECT_EQ(Register("", &out), 0) << out;
  EXPECT_EQ(out, "DllRegisterServer: 0 (done)\n");
  EXPECT_EQ(Conf("webfilters"), FilterLine("medium", 0));
  EXPECT_EQ(Conf("servers"), "") << "a single server needs no reference";
  EXPECT_FALSE(RegLogExists()) << RegLog();
  const std::string before = Conf("webfilters");
  // Other words than the first time on purpose: a registration done afresh would turn "medium" and
  // 0 into "high" and 2.
  EXPECT_EQ(Register("HIGH BOTH", &out), 0) << out;
  EXPECT_EQ(Conf("webfilters"), before) << "found registered: the words do not matter any more";
  EXPECT_FALSE(RegLogExists()) << RegLog();
  // The service account now has full access to the product folder, its files and the key.
  std::string acl;
  for (const std::string& path :
       {product_, product_ + "/VedraCfg.txt", product_ + "/VedraPlg.so", product_ + "/debuglogs"}) {
    // The buffer is zeroed and one byte is held back, so the text stays terminated. When getfacl
    // prints nothing, acl becomes "" rather than keeping the previous path's text.
    FILE* p = popen(("getfacl -p '" + path + "' 2>/dev/null").c_str(), "r");
    char buf[4096] = {};
    acl = fread(buf, 1, sizeof buf - 1, p) ? buf : "";
    pclose(p);
    EXPECT_NE(acl.find("user:vendrel:rwx"), std::string::npos) << path << "\n" << acl;
  }
}

TEST_F(IsaRegTest, TheWordsHighAndBothAnywhereInTheCommandLine) {
  struct Case {
    const char* folder;
    const char* args;
    const char* priority;
    int direction;
    const char* why;
  } cases[] = {
      {"bin", "", "medium", 0, "neither word"},
      {"bin", "HIGH", "high", 0, "high priority"},
      {"bin", "both", "medium", 2, "both directions, any case"},
      {"Highway/Both", "", "high", 2, "inside the program's path"},
  };
  for (const Case& c : cases) {
    // Without this, the second case would find the filter registered and leave the first case's
    // "medium" line as it is.
    std::filesystem::remove(conf_ + "/webfilters");
    const std::string folder = root_ + "/" + c.folder;
    std::filesystem::create_directories(folder);
    // Three cases share "bin", so the copy has to be allowed to overwrite; otherwise copy_file
    // throws at the second.
    std::filesystem::copy_file(VENDREL_BIN_DIR "/vendrel-register", folder + "/vendrel-register",
                               std::filesystem::copy_options::overwrite_existing);
    std::string out;
    EXPECT_EQ(Register(c.args, &out, folder + "/vendrel-register"), 0) << c.why << out;
    // The display name ends up the same either way (without HIGH the filter is added under its
    // GUID and then named).
    EXPECT_EQ(Conf("webfilters"), FilterLine(c.priority, c.direction)) << c.why;
  }
}

TEST_F(IsaRegTest, AnArrayMemberWithoutTheReferenceGetsOnlyTheReference) {
  // Makes this server gw2, the member that has no line in servers yet.
  Write("proxy.conf", "server_name = gw2\n");
  Write("array", "name\tBranch\nmember\tgw1\nmember\tgw2\n");
  Write("webfilters", "# registered elsewhere in the array\n" + FilterLine("high", 0));
  Write("servers", "gw1\t" + kGuid + "\n");
  std::string out;
  EXPECT_EQ(Register("", &out), 0) << out;
  // The comment line and "high" both survive, although a registration without words would write
  // "medium".
  EXPECT_EQ(Conf("webfilters"), "# registered elsewhere in the array\n" + FilterLine("high", 0));
  EXPECT_EQ(Conf("servers"), "gw1\t" + kGuid + "\ngw2\t" + kGuid + "\n");
  EXPECT_FALSE(RegLogExists()) << RegLog();

  // A new registration in an array refers every member to the filter; removal takes it all.
  Write("webfilters", "");
  Write("servers", "");
  EXPECT_EQ(Register("", &out), 0) << out;
  EXPECT_EQ(Conf("servers"), "gw1\t" + kGuid + "\ngw2\t" + kGuid + "\n");
  EXPECT_EQ(Register("--unregister", &out), 0) << out;
  EXPECT_EQ(out, "DllUnregisterServer: 0 (done)\n");
  EXPECT_EQ(Conf("servers"), "");
  EXPECT_EQ(Conf("webfilters"), "");

  // This server not being a member of the array is a registration problem.
  Write("webfilters", FilterLine("high", 0));
  Write("proxy.conf", "server_name = elsewhere\n");
  EXPECT_EQ(Register("", &out), 1);
  EXPECT_EQ(RegLog(),
            "Product registration encountered problem during ISA plugin registration please contact "
            "your support personnel or package vendor with error number ISA:0xDAFA03-2147023728.");
}

TEST_F(IsaRegTest, RemovingWhenNotRegisteredWalksTheMembers) {
  Write("proxy.conf", "server_name = gw1\n");
  Write("array", "member\tgw1\nmember\tgw2\n");
  // Only another filter is registered, yet gw2 still refers to ours. The {OTHER} lines show that
  // removal touches nothing but its own GUID.
  Write("webfilters", "{OTHER}\t1\tlow\t/x/other.so\n");
  Write("servers", "gw1\t{OTHER}\ngw2\t" + kGuid + "\n");
  std::string out;
  EXPECT_EQ(Register("--unregister", &out), 0) << out;
  EXPECT_EQ(Conf("servers"), "gw1\t{OTHER}\n") << "a member's stale reference is taken off";
  EXPECT_EQ(Conf("webfilters"), "{OTHER}\t1\tlow\t/x/other.so\n");
  EXPECT_FALSE(RegLogExists());
}

TEST_F(IsaRegTest, AFailureWideningAccessRightsIsLoggedAndRegistrationGoesOn) {
  ASSERT_EQ(RegWriteString("SOFTWARE\\Orlenz\\Vendrel", "Path", (root_ + "/no/such/folder/").c_str()), 0);
  std::string out;
  // Path no longer leads to the folder holding the plug-in, so the plug-in is named outright. The
  // log is still expected beside the .so, not under Path.
  EXPECT_EQ(Register("--plugin '" + product_ + "/VedraPlg.so'", &out), 0) << out;
  const std::string log = RegLog();
  // rfind with position 0 tests for a prefix, so whatever follows in the log is left open.
  EXPECT_EQ(log.rfind("ERROR: Failed to Get GetNamedSecurityInfo Return:2 GetLastError:2 pSecDes:0\r\n"
                      "Does object exist? Or not enough privileges?",
                      0),
            0u)
      << log;
  EXPECT_NE(out.find("registration log " + product_ + "/VedraPlgReg.txt:\nERROR: Failed to Get"),
            std::string::npos)
      << out;
  EXPECT_EQ(Conf("webfilters"), FilterLine("medium", 0));

  // No product folder at all.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orlenz\\Vendrel", 0, KEY_SET_VALUE, &key), 0);
  EXPECT_EQ(RegDeleteValue(key, "Path"), 0);
  RegCloseKey(key);
  EXPECT_EQ(Register("--plugin '" + product_ + "/VedraPlg.so'", &out), 0) << out;
  // Compared whole, so the error text from the first run must be gone from the log.
  EXPECT_EQ(RegLog(), "Error Path registry not found");
}

// The proxy as it starts from the configuration: with the plug-in registered its interface
// address is answered by the plug-in; after removal the proxy finds no such host.
TEST_F(IsaRegTest, TheProxyLoadsThePluginOnlyWhileRegistered) {
  // Starts a new proxy for each call, so it reads the configuration as the last Register left it,
  // and returns the response head. The checks inside are EXPECT because ASSERT can't be used in a
  // function that returns a value.
  auto interfaceAnswer = [&]() {
    ChildProcess proxy;
    EXPECT_TRUE(StartProcess({VENDREL_BIN_DIR "/vendrel-proxy", "--listen", "127.0.0.1:0"}, "", &proxy));
    std::string line;
    EXPECT_TRUE(ReadLineWith(proxy.out, "listening on", 30, &line)) << line;
    const std::string port = line.substr(line.rfind(':') + 1);
    const std::string file = root_ + "/curl.out";
    system(("curl -s -o /dev/null -D '" + file + "' --max-time 30 -x http://127.0.0.1:" + port +
            " http://vendrel.invalid/56058monitor.isa")
               .c_str());
    EXPECT_EQ(StopProcess(&proxy), 0);
    return ReadAll(file);
  };
  std::string out;
  ASSERT_EQ(Register("HIGH", &out), 0) << out;
  std::string head = interfaceAnswer();
  EXPECT_EQ(head.find("X-Vendrel-Error: host-not-found"), std::string::npos) << head;
  // Needed beside the check above, which an empty head from a failed curl would also pass.
  EXPECT_EQ(head.rfind("HTTP/1.1 ", 0), 0u) << head;
  ASSERT_EQ(Register("--unregister", &out), 0) << out;
  head = interfaceAnswer();
  EXPECT_NE(head.find("X-Vendrel-Error: host-not-found"), std::string::npos) << head;
}

}  // namespace
