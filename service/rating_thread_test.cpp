// The rating script host: a thread's engine loaded from "SiteJudge.js" in the product folder,
// one posted site answered through the real channel slot.
#include "service/rating_thread.h"

#include <fstream>

#include "service/service_test_env.h"

namespace {

class RatingThreadTest : public ServiceEnvTest {
 protected:
  void TearDown() override {
    ReleaseRatingThread(&t_);
    ServiceEnvTest::TearDown();
  }
  void WriteScript(const std::string& text, const char* name = "SiteJudge.js") {
    std::ofstream(product_ + "/" + name, std::ios::binary) << text;
  }
  // A thread prepared as at service start, and the path the service publishes.
  void Prepare(DWORD limit = 17000) {
    ReleaseRatingThread(&t_);
    s_->ratingTimeLimit = limit;
    t_ = RatingThreadState{};
    t_.slot = 5;
    CopyText(s_->view->RatingScriptPath, (product_ + "/SiteJudge.js").c_str());
    ASSERT_TRUE(PrepareRatingThread(s_.get(), &t_));
  }
  std::string Rate(const char* site) {
    RatingSlot slot = RatingSlotOf(s_->view, 5);
    CopyText(slot.Request, RATING_REQUEST_WIDTH, site);
    CopyText(slot.Result, RATING_RESULT_WIDTH, "0");
    ServeRatingRequest(s_.get(), &t_);
    return slot.Result;
  }
  RatingThreadState t_{};
};

TEST_F(RatingThreadTest, Answers) {
  const std::string longText(200, 'x');
  struct Case {
    const char* why;
    std::string script;
    DWORD limit;
    std::string answer;  // the exact answer, or its beginning when prefix
    bool prefix;
  };
  const Case cases[] = {
      {"code 5, a blank and a short text: exactly that text",
       "function SiteJudge(site, a, b) { return '5 Allowed ' + site; }", 17000,
       "5 Allowed www.example.test", false},
      {"the two other arguments", "function SiteJudge(s, a, b) { return '5 ' + a + '|' + b; }",
       17000, "5 not in use|not in use", false},
      {"a number becomes its digits", "function SiteJudge() { return 5; }", 17000, "5", false},
      {"a '7 ' answer gets the destination-set answer after a separator",
       "function SiteJudge(s) { return '7 [Gambling] ' + s; }", 17000,
       "7 [Gambling] www.example.test. failed to open script.", false},
      {"a long '7 ' answer is only cut",
       "function SiteJudge(s) { return '7 [Malware] " + longText + "'; }", 17000,
       ("7 [Malware] " + longText).substr(0, 124), false},
      {"the slot keeps 124 characters", "function SiteJudge() { return '5 " + longText + "'; }",
       17000, ("5 " + longText).substr(0, 124), false},
      {"a script that loops forever is stopped at the time limit",
       "function SiteJudge() { for (;;) {} }", 300,
       "4 0x800a2329 Line:0.Script execution timed out after 300 ms", false},
      {"a syntax error: its line and description", "var a = 1;\nfunction SiteJudge( {\n}\n",
       17000, "4 0x800a03ea Line:2.SyntaxError: ", true},
      {"an error at run time: its line", "function SiteJudge() {\n\n  return nothing.here;\n}",
       17000, "4 0x800a1391 Line:3.ReferenceError: identifier 'nothing' undefined", false},
      {"no SiteJudge function",
       "function Judge() { return '5'; }", 17000,
       "4 0x800a1391 Line:0.ReferenceError: identifier 'SiteJudge' undefined", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    WriteScript(c.script);
    ASSERT_NO_FATAL_FAILURE(Prepare(c.limit));
    std::string answer = Rate("www.example.test");
    if (c.prefix)
      EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer;
    else
      EXPECT_EQ(answer, c.answer);
  }
  EXPECT_GE(Lines("SiteChecking site:www.example.test"), 1);
  EXPECT_GE(Lines("Script error.", "error"), 1);
}

// The script is read when the thread starts (at most 36,864 bytes); a missing file leaves the
// empty script; a changed path is read again, but only inside the product folder.
TEST_F(RatingThreadTest, ScriptFile) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  EXPECT_FALSE(t_.loaded);
  EXPECT_EQ(Rate("a.test"),
            "4 0x800a1391 Line:0.ReferenceError: identifier 'SiteJudge' undefined");

  // A script whose end lies past the read limit is cut there.
  std::string big = "function SiteJudge() { return '5 big'; }\n" +
                    std::string(RATING_SCRIPT_READ_MAX, ' ') + "\nthis is not script";
  WriteScript(big);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  EXPECT_TRUE(t_.loaded);
  EXPECT_EQ(Rate("a.test"), "5 big");

  // Read once: a change of the file takes effect at the next start.
  WriteScript("function SiteJudge() { return '5 new'; }");
  EXPECT_EQ(Rate("a.test"), "5 big");

  // Another script of the product folder named in the channel is loaded.
  WriteScript("function SiteJudge() { return '8 other'; }", "Other.js");
  CopyText(s_->view->RatingScriptPath, (product_ + "/Other.js").c_str());
  EXPECT_EQ(Rate("a.test"), "8 other");
  EXPECT_EQ(Lines(" SiteJudge path" + product_ + "/Other.js"), 1);

  // One outside the folder, or a missing one, is refused.
  std::ofstream(root_ + "/evil.js") << "function SiteJudge() { return '5 evil'; }";
  for (std::string path : {root_ + "/evil.js", product_ + "/../evil.js", product_ + "/none.js"}) {
    SCOPED_TRACE(path);
    CopyText(s_->view->RatingScriptPath, path.c_str());
    EXPECT_EQ(Rate("a.test"), "4 Failed to read SiteJudge script");
  }
  EXPECT_EQ(Lines("Failed to read SiteJudge script.", "error"), 3);
}

// The shipped SiteJudge.js over category lists in the product folder.
TEST_F(RatingThreadTest, ShippedScript) {
  ASSERT_EQ(std::system(("cp " VENDREL_SOURCE_DIR "/dist/SiteJudge.js '" + product_ +
                         "/' && mkdir -p '" + product_ + "/categories'").c_str()),
            0);
  std::ofstream(product_ + "/categories/Malware.txt")
      << "# bad sites\n\nbad.test\r\n  *.evil.test  \nWWW.UPPER.TEST\n";
  std::ofstream(product_ + "/categories/News.txt") << "news.test\n*.daily.test\nbad.test\n";
  std::ofstream(product_ + "/categories/My Own Gambling.txt") << "cards.test\n";
  std::ofstream(product_ + "/categories/ignored.lst") << "other.test\n";
  ASSERT_NO_FATAL_FAILURE(Prepare());
  struct Case {
    const char* site;
    const char* answer;
  };
  const Case cases[] = {
      {"bad.test", "7 [Malware] blocked category"},
      {"www.upper.test", "7 [Malware] blocked category"},
      {"a.b.evil.test", "7 [Malware] blocked category"},
      {"evil.test", "5 Not listed"},  // "*.domain" is the hosts under it
      {"news.test", "5 [News]"},
      {"www.daily.test", "5 [News]"},
      {"cards.test", "5 [My Own Gambling]"},
      {"other.test", "5 Not listed"},
      {"unknown.example", "5 Not listed"},
  };
  for (const Case& c : cases) {
    std::string answer = Rate(c.site);
    // A "7 " answer also carries the destination-set script's answer.
    EXPECT_EQ(answer.substr(0, strlen(c.answer)), c.answer) << c.site;
    if (c.answer[0] == '5') {
      EXPECT_EQ(answer, c.answer) << c.site;
    } else {
      EXPECT_EQ(answer.substr(strlen(c.answer), 2), ". ") << "the two answers apart: " << answer;
    }
  }
}

TEST(RatingSetName, Table) {
  const std::string name62(62, 'n');
  struct Case {
    std::string answer;
    const char* set;
  };
  const Case cases[] = {
      {"7 [Gambling] casino.test", "Gambling"},
      {"7 [X]", "Adult"},
      {"7 no brackets", "Adult"},
      {"7 [open only", "Adult"},
      {"7 [" + name62 + "]", nullptr},
      {"7 [" + name62 + "n]", "Adult"},
      {"7 ]x[ab] [cd]", "ab"},
      {"[ab]", "Adult"},
      {"7 [Two words]", "Two words"},
  };
  for (const Case& c : cases) {
    char set[RATING_SET_NAME_WIDTH];
    RatingSetName(c.answer.c_str(), set);
    EXPECT_STREQ(set, c.set ? c.set : name62.c_str()) << c.answer;
  }
}

}  // namespace
