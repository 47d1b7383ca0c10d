// The end of a connection, through the in-process filter host: what it leaves in the scanning
// folder, and a request that the proxy ended without END_OF_REQUEST.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "filter/pipeline/handlers.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "tests/support/filter_test_host.h"
#include "tests/support/test_root.h"

namespace {

constexpr DWORD kNext = SF_STATUS_REQ_NEXT_NOTIFICATION;

class EndOfConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeTestRoot("veoc", &root_, &ns_));
    proc_ = root_ + "/Proc";
    ResetSettings(&g_plugin.settings);
    CopyText(g_plugin.settings.scanningDirectory, proc_.c_str());
    g_plugin.settings.scanExcludedURLs[0] = '\0';
    g_plugin.settings.trafficScanOn = 1;
    table_ = std::make_unique<RtDataTable>();
    AttachRtDataTable(table_.get());
  }
  void TearDown() override {
    AttachRtDataTable(nullptr);
    ResetSettings(&g_plugin.settings);
    RemoveTestRoot(root_, ns_);
  }

  // A connection that asked for a gzip file (held for its scan by the built-in table) and got
  // the header and size bytes of it; without engines the scan refuses it at its end.
  std::unique_ptr<FilterTestConnection> HeldDownload(size_t size) {
    auto c = std::make_unique<FilterTestConnection>(HttpFilterProc, kFilterFlags);
    const std::string url = "http://origin.test/f.gz";
    c->SetVariable("URL", url);
    c->ClientData("GET " + url + " HTTP/1.1\r\nHost: origin.test\r\n\r\n", 4096);
    std::string body = "\x1f\x8b\x08" + std::string(size - 3, 'z');
    c->ServerChunk("HTTP/1.1 200 OK\r\nContent-Type: application/x-gzip\r\nContent-Length: " +
                   std::to_string(size + 1) + "\r\n\r\n" + body);
    return c;
  }
  RequestObject* Obj(FilterTestConnection& c) { return static_cast<RequestObject*>(c.ContextWord()); }
  int BusyRecords() const {
    int n = 0;
    for (const RtDataRecord& r : table_->records) n += r.busy;
    return n;
  }
  size_t Entries() const {
    size_t n = 0;
    if (std::filesystem::exists(proc_))
      for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(proc_)) ++n;
    return n;
  }

  std::string root_, ns_, proc_;
  std::unique_ptr<RtDataTable> table_;
};

// A connection whose download was refused at its end keeps its emptied file as the spare for
// its next download; when the connection ends, the spare and the folder go.
TEST_F(EndOfConnection, SpareAndFolderGoWithTheConnection) {
  auto c = HeldDownload(300000);
  ASSERT_EQ(Obj(*c)->state, kStateResponse);
  EXPECT_EQ(c->EndOfRequest(), static_cast<DWORD>(SF_STATUS_REQ_ERROR)) << "no engine: refused";
  const std::string folder = std::filesystem::path(Obj(*c)->tempFilePath).parent_path();
  EXPECT_TRUE(std::filesystem::exists(folder + "/spare"));
  EXPECT_EQ(c->Notify(SF_NOTIFY_END_OF_NET_SESSION, nullptr), kNext);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(Entries(), 0u);
}

// A request cut short by the proxy (no END_OF_REQUEST) is released at the connection's end: its
// record is freed and its partial body goes with the folder. A file that is not the
// connection's spare (a clean download saved for the status window's link) keeps the folder.
TEST_F(EndOfConnection, OpenRequestIsReleasedAndSavedFilesStay) {
  for (bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "with a saved file" : "partial body only");
    auto c = HeldDownload(300000);
    ASSERT_EQ(BusyRecords(), 1);
    const std::string folder = std::filesystem::path(Obj(*c)->tempFilePath).parent_path();
    ASSERT_TRUE(std::filesystem::exists(Obj(*c)->tempFilePath)) << "the body is being saved";
    if (saved) std::filesystem::copy_file(Obj(*c)->tempFilePath, folder + "/1T1.txt.bin");
    EXPECT_EQ(c->Notify(SF_NOTIFY_END_OF_NET_SESSION, nullptr), kNext);
    EXPECT_EQ(BusyRecords(), 0);
    EXPECT_EQ(Obj(*c)->state, kStateIdle);
    EXPECT_EQ(std::filesystem::exists(folder + "/1T1.txt.bin"), saved);
    EXPECT_EQ(Entries(), saved ? 2u : 0u);
    std::filesystem::remove_all(proc_);
  }
}

}  // namespace
