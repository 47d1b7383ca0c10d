// RunDestinationSetScript with the shipped zivadiextension.vbs and with scripts of the test's
// own, over the proxy's destsets file of a temporary root.
#include "service/destination_set.h"

#include <fstream>
#include <thread>

#include "platform/script/script_file.h"
#include "service/service_test_env.h"

namespace {

// Gives each test a destsets file in which News has one site and Malware has none. A line with a
// name alone declares a set; a name, a tab and a site make an entry.
class DestinationSetTest : public ServiceEnvTest {
 protected:
  void SetUp() override {
    ServiceEnvTest::SetUp();
    // The folder must exist before the write below, as ofstream creates a file but no folders.
    ASSERT_EQ(std::system(("mkdir -p '" + root_ + "/etc/vendrel-proxy'").c_str()), 0);
    std::ofstream(Sets()) << "# the proxy's sets\nNews\tnews.test\nMalware\n";
  }
  std::string Sets() { return root_ + "/etc/vendrel-proxy/destsets"; }
  std::string SetsText() {
    std::ifstream in(Sets(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A failed ASSERT here leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  void ShippedScript() {
    ASSERT_EQ(std::system(("cp " VENDREL_SOURCE_DIR "/dist/zivadiextension.vbs '" + product_ +
                           "/'").c_str()),
              0);
  }
};

TEST_F(DestinationSetTest, ShippedScript) {
  ASSERT_NO_FATAL_FAILURE(ShippedScript());
  const std::string set62(62, 'S');
  struct Case {
    std::string input;
    int result;
    std::string answer;
  };
  // The order matters, since all cases share one destsets file: the second finds the bad.test
  // entry of the first, although its letters differ in case.
  const Case cases[] = {
      {"bad.test Malware", 1, "Added to Malware."},
      {"BAD.test Malware", 1, "Already in Malware."},
      {"*.evil.test Malware", 1, "Added to Malware."},
      // The set name is everything after the first blank; a missing set is made.
      {"cards.test Gambling Sites", 1, "Added to Gambling Sites."},
      {"x.test " + set62, 1, "Added to " + set62 + "."},
      {"bad/site Malware", 1, "Error: Add: not a host name, address or *.domain"},
      {"no-blank-here", 0, "Error: wrong parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    char text[1024];
    // The buffer holds the last answer after a call, so it is filled again for every case.
    CopyText(text, c.input.c_str());
    EXPECT_EQ(RunDestinationSetScript(s_.get(), text), c.result);
    EXPECT_EQ(std::string(text), c.answer);
  }
  // Comparing the whole file shows that additions go to the end, a new set gets its own line
  // before its first site, and the duplicate and the two rejected inputs leave nothing behind.
  EXPECT_EQ(SetsText(),
            "# the proxy's sets\nNews\tnews.test\nMalware\nMalware\tbad.test\n"
            "Malware\t*.evil.test\nGambling Sites\nGambling Sites\tcards.test\n" +
                set62 + "\n" + set62 + "\tx.test\n");

  // The form lists the sets, with the site and the names made safe for the page.
  std::ofstream(Sets(), std::ios::app) << "A<b>&\"Set\"\n";
  // The form is another function of the same script, which RunDestinationSetScript never calls, so
  // the script is run directly.
  const char* args[3] = {"it's.test", "not in use", "not in use"};
  ScriptFileRun run;
  RunScriptFile((product_ + "/zivadiextension.vbs").c_str(), "VBScript",
                "GetSiteToDestinationSetsForm", args, 3, 60000, &run);
  ASSERT_EQ(run.outcome, ScriptFileOutcome::Ran) << run.error.description;
  // The quote in it's.test is escaped twice inside the onclick-style script text: a backslash for
  // the script string, then &#39; for the page, which decodes the latter before the script runs.
  // In plain page text &#39; alone is enough.
  for (const char* part : {"location.href='/8r8f898URLS' + 'it\\&#39;s.test/' + "
                           "encodeURIComponent(this.ds.value)",
                           "<option>News</option><option>Malware</option>",
                           "<option>A&lt;b&gt;&amp;&quot;Set&quot;</option>",
                           "Add <b>it&#39;s.test</b> to the destination set"})
    EXPECT_NE(run.text.find(part), std::string::npos) << part << "\n" << run.text;
}

// Rating threads add sites at once: every one of them is saved.
TEST_F(DestinationSetTest, ConcurrentAdditions) {
  ASSERT_NO_FATAL_FAILURE(ShippedScript());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector never moves its
  // storage.
  std::vector<std::string> answers(12);
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&, i] {
      char text[1024];
      snprintf(text, sizeof text, "site%d.test Malware", i);
      RunDestinationSetScript(s_.get(), text);
      answers[i] = text;
    });
  // Answers and file are complete only once every thread has ended.
  for (std::thread& t : threads) t.join();
  const std::string sets = SetsText();
  for (int i = 0; i < 12; ++i) {
    // Both checks are needed: a thread whose line was overwritten by another's save could still
    // have been answered "Added".
    EXPECT_EQ(answers[i], "Added to Malware.") << i;
    EXPECT_NE(sets.find("Malware\tsite" + std::to_string(i) + ".test\n"), std::string::npos) << i;
  }
}

TEST_F(DestinationSetTest, ScriptFailures) {
  const std::string longAnswer(150, 'a');
  struct Case {
    const char* why;
    const char* script;  // null: no script file
    int result;
    std::string answer;
  };
  const Case cases[] = {
      {"no script", nullptr, 0, "failed to open script.\r\n"},
      {"a syntax error", "Function AddSiteToDestinationSet(a, b, c)\n If a Then\nEnd Function\n", 1,
       "Error: 0x800a03ea Line:3.Expected 'End If'"},
      {"no such function", "Function Other(a, b, c)\nEnd Function\n", 1,
       "Error: 0x800a000d Line:0.Type mismatch: 'AddSiteToDestinationSet'"},
      {"a run-time error", "Function AddSiteToDestinationSet(a, b, c)\n\n x = 1 / 0\nEnd Function\n",
       1, "Error: 0x800a000b Line:3.Division by zero"},
      {"the arguments", "Function AddSiteToDestinationSet(a, b, c)\n AddSiteToDestinationSet = a & \"|\" & b & \"|\" & c\nEnd Function\n",
       1, "site.test|Two Words|not in use"},
      {"an answer is cut to 100 characters",
       "Function AddSiteToDestinationSet(a, b, c)\n AddSiteToDestinationSet = String150()\nEnd Function\n"
       "Function String150()\n String150 = Replace(Space(150), \" \", \"a\")\nEnd Function\n",
       1, longAnswer.substr(0, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Removes the script of the case before, so that a null script really means no file.
    std::remove((product_ + "/zivadiextension.vbs").c_str());
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before it is run.
    if (c.script) std::ofstream(product_ + "/zivadiextension.vbs") << c.script;
    char text[1024];
    CopyText(text, "site.test Two Words");
    EXPECT_EQ(RunDestinationSetScript(s_.get(), text), c.result);
    EXPECT_EQ(std::string(text), c.answer);
  }
}

}  // namespace
