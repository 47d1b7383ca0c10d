// The administration objects against a configuration folder of their own.
#include "platform/isaadmin/isaadmin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// The mixed case (4d1c among capitals) lets the tests look the filter up in another spelling and
// check that the file keeps the one given to Add.
const char kGuid[] = "{433510BF-C4C7-4d1c-9748-4AB727ACD2CA}";

// Gives each test a fresh folder that it passes to IsaCreateRoot, so no test sees another's files.
// A test lays out files with Write, changes them through the objects and compares the text from
// Read byte for byte, so a change in field or line order fails here.
class IsaAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vendrel-isaadmin-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, so the text is in the file
    // before the next call reads it. An existing file is replaced, not appended to.
    std::ofstream(dir_ + "/" + name) << text;
  }
  std::string Read(const std::string& name) {
    // A missing file reads as an empty text: a comparison with "" holds both for a file that was
    // not created and for an empty one.
    std::ifstream in(dir_ + "/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Root, array, extensions, web filters: the path every caller walks.
  IsaObject* Filters(IsaEdition edition, IsaObject** root) {
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this method
    // returns one. The caller releases the filters and the root; the filters must go on working
    // after the array and extensions they came from are released here.
    IsaObject *array = nullptr, *ext = nullptr, *filters = nullptr;
    EXPECT_EQ(IsaCreateRoot(edition, dir_, root), IsaResult::Ok);
    EXPECT_EQ(IsaGetContainingArray(*root, &array), IsaResult::Ok);
    EXPECT_EQ(IsaArrayExtensions(array, &ext), IsaResult::Ok);
    EXPECT_EQ(IsaExtensionsWebFilters(ext, &filters), IsaResult::Ok);
    IsaRelease(ext);
    IsaRelease(array);
    return filters;
  }
  std::string dir_;
};

TEST_F(IsaAdminTest, SingleServerAddEnableSaveKeepsTheRestOfTheFile) {
  Write("webfilters", "# filters\n{OTHER}\t1\tlow\t/x/other.so\n");
  IsaObject* root = nullptr;
  EXPECT_EQ(IsaCreateRoot(IsaEdition::Enterprise, dir_, &root), IsaResult::NotEnterprise);
  IsaObject* filters = Filters(IsaEdition::Standard, &root);
  IsaObject* filter = nullptr;
  EXPECT_EQ(IsaWebFiltersItem(filters, kGuid, &filter), IsaResult::NotFound);
  ASSERT_EQ(IsaWebFiltersAdd(filters, kGuid, "Orlenz Vendrel3 filter", "/opt/vendrel/VedraPlg.so", 2, 2, &filter),
            IsaResult::Ok);
  // Add accepts a null out pointer. The refused call must leave the first filter's name, file and
  // priority alone, which the text after the save shows.
  EXPECT_EQ(IsaWebFiltersAdd(filters, kGuid, "x", "y", 1, 0, nullptr), IsaResult::AlreadyExists);
  EXPECT_EQ(IsaWebFilterSetText(filter, IsaFilterText::Vendor, "Orlenz Software Ltd."), IsaResult::Ok);
  EXPECT_EQ(IsaWebFilterSetText(filter, IsaFilterText::Version, "3.41"), IsaResult::Ok);
  EXPECT_EQ(IsaWebFilterEnable(filter, true), IsaResult::Ok);
  EXPECT_EQ(Read("webfilters"), "# filters\n{OTHER}\t1\tlow\t/x/other.so\n") << "nothing written before a save";
  EXPECT_EQ(IsaSave(filter), IsaResult::Ok);
  // Changes belong to the root, not to the object they were made through: the save on filter wrote
  // them all, so the collection has none left.
  EXPECT_EQ(IsaSave(filters), IsaResult::NothingToSave);
  // The new line holds, split by TABs: GUID, enabled (1), priority (2 became high), file, name,
  // description, vendor, version and direction (2). The description was not set, hence the two
  // TABs in a row after the name. The comment line and the shorter {OTHER} line come back
  // unchanged.
  EXPECT_EQ(Read("webfilters"),
            "# filters\n{OTHER}\t1\tlow\t/x/other.so\n"
            "{433510BF-C4C7-4d1c-9748-4AB727ACD2CA}\t1\thigh\t/opt/vendrel/VedraPlg.so\tOrlenz Vendrel3 "
            "filter\t\tOrlenz Software Ltd.\t3.41\t2\n");
  EXPECT_EQ(Read("servers"), "") << "a single server needs no references";
  IsaRelease(filter);
  // Another root sees it, any case of the GUID.
  IsaObject* root2 = nullptr;
  IsaObject* filters2 = Filters(IsaEdition::Standard, &root2);
  ASSERT_EQ(IsaWebFiltersItem(filters2, "{433510bf-c4c7-4D1C-9748-4ab727acd2ca}", &filter), IsaResult::Ok);
  bool enabled = false;
  EXPECT_EQ(IsaWebFilterEnabled(filter, &enabled), IsaResult::Ok);
  EXPECT_TRUE(enabled);
  IsaRelease(filter);
  EXPECT_EQ(IsaWebFiltersRemove(filters2, kGuid), IsaResult::Ok);
  EXPECT_EQ(IsaSave(filters2), IsaResult::Ok);
  EXPECT_EQ(Read("webfilters"), "# filters\n{OTHER}\t1\tlow\t/x/other.so\n");
  EXPECT_EQ(IsaWebFiltersRemove(filters2, kGuid), IsaResult::NotFound);
  for (IsaObject* o : {filters, root, filters2, root2}) IsaRelease(o);
}

TEST_F(IsaAdminTest, AnArrayWithMembers) {
  // This server is the second member, so a lookup that just took the first one would fail below.
  Write("proxy.conf", "listen = 127.0.0.1:0\nserver_name = gw2\n");
  Write("array", "name\tBranch\nmember\tgw1\nmember\tgw2\n");
  Write("servers", "gw1\t{OTHER}\n");
  IsaObject* root = nullptr;
  IsaObject* filters = Filters(IsaEdition::Enterprise, &root);
  IsaObject *array = nullptr, *servers = nullptr, *local = nullptr, *refs = nullptr;
  ASSERT_EQ(IsaGetContainingArray(root, &array), IsaResult::Ok);
  std::string name;
  EXPECT_EQ(IsaArrayName(array, &name), IsaResult::Ok);
  EXPECT_EQ(name, "Branch");
  ASSERT_EQ(IsaArrayServers(array, &servers), IsaResult::Ok);
  int count = 0;
  EXPECT_EQ(IsaServersCount(servers, &count), IsaResult::Ok);
  EXPECT_EQ(count, 2);
  IsaObject* second = nullptr;
  ASSERT_EQ(IsaServersItem(servers, 2, &second), IsaResult::Ok);
  EXPECT_EQ(IsaServerName(second, &name), IsaResult::Ok);
  EXPECT_EQ(name, "gw2");
  EXPECT_EQ(IsaServersItem(servers, 3, &local), IsaResult::InvalidArgument);
  ASSERT_EQ(IsaGetLocalServer(root, &local), IsaResult::Ok);
  EXPECT_EQ(IsaServerName(local, &name), IsaResult::Ok);
  EXPECT_EQ(name, "gw2");

  // A filter added to the array gets a reference on every member.
  ASSERT_EQ(IsaWebFiltersAdd(filters, kGuid, kGuid, "/p/VedraPlg.so", 1, 0, nullptr), IsaResult::Ok);
  EXPECT_EQ(IsaSave(filters), IsaResult::Ok);
  // One line per server and filter. The {OTHER} reference gw1 had stays first, then one new line
  // for each member follows.
  EXPECT_EQ(Read("servers"), "gw1\t{OTHER}\ngw1\t" + std::string(kGuid) + "\ngw2\t" + kGuid + "\n");
  ASSERT_EQ(IsaServerWebFilterRefs(local, &refs), IsaResult::Ok);
  bool contains = false;
  EXPECT_EQ(IsaFilterRefsContains(refs, kGuid, &contains), IsaResult::Ok);
  EXPECT_TRUE(contains);
  EXPECT_EQ(IsaFilterRefsAdd(refs, kGuid), IsaResult::AlreadyExists);
  EXPECT_EQ(IsaFilterRefsRemove(refs, kGuid), IsaResult::Ok);
  EXPECT_EQ(IsaFilterRefsRemove(refs, kGuid), IsaResult::NotFound) << "reads see unsaved changes";
  EXPECT_EQ(IsaSave(refs), IsaResult::Ok);
  EXPECT_EQ(Read("servers"), "gw1\t{OTHER}\ngw1\t" + std::string(kGuid) + "\n");
  // Removing the filter takes the remaining references too.
  EXPECT_EQ(IsaWebFiltersRemove(filters, kGuid), IsaResult::Ok);
  EXPECT_EQ(IsaSave(filters), IsaResult::Ok);
  EXPECT_EQ(Read("servers"), "gw1\t{OTHER}\n");
  for (IsaObject* o : {refs, local, second, servers, array, filters, root}) IsaRelease(o);

  // A server that is no member has no local server object.
  Write("proxy.conf", "server_name = elsewhere\n");
  // Creating the root still succeeds, as the array file lists members; this server's name is
  // looked up among them in IsaGetLocalServer.
  ASSERT_EQ(IsaCreateRoot(IsaEdition::Enterprise, dir_, &root), IsaResult::Ok);
  EXPECT_EQ(IsaGetLocalServer(root, &local), IsaResult::NotFound);
  IsaRelease(root);
}

TEST_F(IsaAdminTest, DestinationSets) {
  Write("destsets", "# blocked\nBlocked\t*.bad.test\n");
  IsaObject *root = nullptr, *array = nullptr, *sets = nullptr, *set = nullptr, *fresh = nullptr;
  ASSERT_EQ(IsaCreateRoot(IsaEdition::Standard, dir_, &root), IsaResult::Ok);
  ASSERT_EQ(IsaGetContainingArray(root, &array), IsaResult::Ok);
  ASSERT_EQ(IsaArrayDestinationSets(array, &sets), IsaResult::Ok);
  ASSERT_EQ(IsaDestinationSetsItem(sets, "blocked", &set), IsaResult::Ok);
  std::string name;
  EXPECT_EQ(IsaDestinationSetName(set, &name), IsaResult::Ok);
  EXPECT_EQ(name, "Blocked");
  struct Case {
    const char* entry;
    IsaResult expected;
    const char* why;
  } cases[] = {
      {"www.evil.test", IsaResult::Ok, "a new site"},
      {"WWW.EVIL.TEST", IsaResult::AlreadyExists, "compared without case, unsaved changes seen"},
      {"*.BAD.test", IsaResult::AlreadyExists, "an entry of the file"},
      {"a b", IsaResult::InvalidArgument, "a blank"},
      {"a\tb", IsaResult::InvalidArgument, "a TAB would split the line"},
      {"x\ny", IsaResult::InvalidArgument, "a line break would add a line"},
      {"", IsaResult::InvalidArgument, "empty"},
  };
  // The rows share one set and run in order: the second is a duplicate because the first was added
  // just before, with no save between them.
  for (const Case& c : cases) EXPECT_EQ(IsaDestinationSetAdd(set, c.entry), c.expected) << c.why;
  EXPECT_EQ(IsaDestinationSetsAdd(sets, "Rated 7", &fresh), IsaResult::Ok);
  // A line that begins with # is a comment in this file, so a set of that name could not be read
  // back.
  EXPECT_EQ(IsaDestinationSetsAdd(sets, "#comment", nullptr), IsaResult::InvalidArgument);
  EXPECT_EQ(IsaDestinationSetsAdd(sets, "blocked", nullptr), IsaResult::AlreadyExists);
  EXPECT_EQ(IsaSave(sets), IsaResult::Ok);
  // A set has one line for each entry; one without entries is a line with the name alone, which is
  // how Rated 7 exists before it has any.
  EXPECT_EQ(Read("destsets"), "# blocked\nBlocked\t*.bad.test\nBlocked\twww.evil.test\nRated 7\n");
  std::vector<std::string> names, entries;
  EXPECT_EQ(IsaDestinationSetsNames(sets, &names), IsaResult::Ok);
  EXPECT_EQ(names, (std::vector<std::string>{"Blocked", "Rated 7"}));
  EXPECT_EQ(IsaDestinationSetEntries(fresh, &entries), IsaResult::Ok);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(IsaDestinationSetRemove(set, "*.bad.test"), IsaResult::Ok);
  EXPECT_EQ(IsaDestinationSetRemove(set, "www.evil.test"), IsaResult::Ok);
  EXPECT_EQ(IsaSave(set), IsaResult::Ok);
  // Taking out the last entry would leave no line naming the set, so a bare line for it is
  // written, here at the end of the file.
  EXPECT_EQ(Read("destsets"), "# blocked\nRated 7\nBlocked\n") << "an emptied set stays declared";
  for (IsaObject* o : {fresh, set, sets, array, root}) IsaRelease(o);
}

TEST_F(IsaAdminTest, SavesMergeWithWhatOthersWroteAndRefreshForgets) {
  IsaObject *a = nullptr, *b = nullptr;
  IsaObject* fa = Filters(IsaEdition::Standard, &a);
  IsaObject* fb = Filters(IsaEdition::Standard, &b);
  // Neither root has saved when the other makes its change, and no webfilters file exists yet. The
  // second save must add {B} to the file the first one wrote instead of writing back the empty
  // state it started from.
  ASSERT_EQ(IsaWebFiltersAdd(fa, "{A}", "a", "/a.so", 1, 0, nullptr), IsaResult::Ok);
  ASSERT_EQ(IsaWebFiltersAdd(fb, "{B}", "b", "/b.so", 0, 0, nullptr), IsaResult::Ok);
  EXPECT_EQ(IsaSave(fa), IsaResult::Ok);
  EXPECT_EQ(IsaSave(fb), IsaResult::Ok);
  std::vector<std::string> guids;
  EXPECT_EQ(IsaWebFiltersList(fa, &guids), IsaResult::Ok);
  EXPECT_EQ(guids, (std::vector<std::string>{"{A}", "{B}"}));
  EXPECT_EQ(IsaWebFiltersRemove(fa, "{B}"), IsaResult::Ok);
  EXPECT_EQ(IsaRefresh(fa), IsaResult::Ok);
  EXPECT_EQ(IsaSave(fa), IsaResult::NothingToSave);
  EXPECT_EQ(IsaWebFiltersList(fa, &guids), IsaResult::Ok);
  EXPECT_EQ(guids.size(), 2u);
  for (IsaObject* o : {fa, a, fb, b}) IsaRelease(o);
}

}  // namespace
