// The download page template: its size limits and the two interface addresses it may set.
#include "filter/state/download_page.h"

#include <gtest/gtest.h>

#include <string>

#include "filter/state/state_test_env.h"
#include "platform/fs/fs.h"

namespace {

// Gives each test a page holding the defaults and the path of a template that does not exist until
// Load() writes it.
class DownloadPageTest : public StateEnvTest {
 protected:
  void SetUp() override {
    // The base goes first because it prepares product_, from which the path is built.
    StateEnvTest::SetUp();
    file_ = product_ + "/DownloadingPage.html";
    ResetDownloadPage(&page_);
  }
  void TearDown() override {
    FreeDownloadPage(&page_);
    StateEnvTest::TearDown();
  }
  void Load(const std::string& text) {
    ASSERT_TRUE(FsReplaceFile(file_.c_str(), text.data(), text.size()));
    // Without the reset, an address taken by an earlier call would stay: after the 57-character
    // case, the 58-character one would still show the old value instead of the default.
    ResetDownloadPage(&page_);
    LoadDownloadPage(&page_, file_.c_str());
  }
  // A template of exactly size bytes.
  static std::string Padded(const std::string& text, size_t size) {
    // size must not be below the text's length, or the unsigned subtraction wraps to a huge count.
    return text + std::string(size - text.size(), ' ');
  }

  DownloadPage page_;
  std::string file_;
};

TEST_F(DownloadPageTest, TemplateUpTo16383BytesIsLoaded) {
  Load(Padded("<html>", 16383));
  ASSERT_NE(page_.text, nullptr);
  EXPECT_EQ(page_.size, 16383u);
  EXPECT_EQ(std::string(page_.text, 6), "<html>");

  Load(Padded("<html>", 16384));
  EXPECT_EQ(page_.text, nullptr) << "too big";
  EXPECT_EQ(page_.size, 0u);
}

TEST_F(DownloadPageTest, MissingTemplateKeepsTheDefaults) {
  // Calls the loader directly, since Load() would create the file.
  LoadDownloadPage(&page_, file_.c_str());
  EXPECT_EQ(page_.text, nullptr);
  EXPECT_STREQ(page_.interfaceAddress, DEFAULT_INTERFACE_ADDRESS);
  EXPECT_STREQ(page_.linkBackAddress, DEFAULT_LINK_BACK_ADDRESS);
}

TEST_F(DownloadPageTest, AddressesOf5To57CharactersReplaceTheDefaults) {
  // Both sides of each bound are tried: 4 and 58 are refused, 5 and 57 taken. The two addresses
  // use different letters, so mixing them up would show.
  const struct {
    size_t length;
    bool taken;
  } cases[] = {{4, false}, {5, true}, {57, true}, {58, false}};
  for (const auto& c : cases) {
    const std::string first(c.length, 'a');
    const std::string second(c.length, 'b');
    Load("<script>var ThisISAServerAddress=\"" + first + "\";\nvar SecondISAServerAddress=\"" +
         second + "\";</script>");
    EXPECT_STREQ(page_.interfaceAddress, c.taken ? first.c_str() : DEFAULT_INTERFACE_ADDRESS)
        << c.length;
    EXPECT_STREQ(page_.linkBackAddress, c.taken ? second.c_str() : DEFAULT_LINK_BACK_ADDRESS)
        << c.length;
  }
}

TEST_F(DownloadPageTest, AddressWithoutItsQuotesKeepsTheDefault) {
  // The first address lacks its opening quote and the second its closing one. Refusing the first
  // does not end the search for the second, so one template covers both cases.
  Load("ThisISAServerAddress=http://no.quote.test SecondISAServerAddress=\"http://open.test");
  EXPECT_STREQ(page_.interfaceAddress, DEFAULT_INTERFACE_ADDRESS);
  EXPECT_STREQ(page_.linkBackAddress, DEFAULT_LINK_BACK_ADDRESS);
}

}  // namespace
