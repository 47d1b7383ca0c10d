// The Script Control as its callers use it: language, options, code, a run with string
// arguments and the Error object.
#include "platform/script/script.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Control {
  Control(const char* language, DWORD timeout = 2000) {
    c = ScriptControlCreate();
    EXPECT_EQ(ScriptSetLanguage(c, language), ScriptResult::Ok);
    EXPECT_EQ(ScriptSetAllowUI(c, false), ScriptResult::Ok);
    EXPECT_EQ(ScriptSetTimeout(c, timeout), ScriptResult::Ok);
  }
  ~Control() { ScriptControlRelease(c); }
  ScriptControl* c;
};

struct RunCase {
  const char* name;
  const char* code;
  const char* procedure;
  std::vector<const char*> args;
  ScriptResult result;
  const char* text;          // Ok: the answer
  uint32_t number;           // Error: the Error object's number
  int line;                  //        its line
  const char* description;   //        a part of its description
};

void Check(const char* language, const RunCase& c) {
  SCOPED_TRACE(c.name);
  Control sc(language, 500);
  ScriptResult added = ScriptAddCode(sc.c, c.code);
  char text[64] = "unchanged";
  ScriptResult r = added;
  if (added == ScriptResult::Ok)
    r = ScriptRun(sc.c, c.procedure, c.args.data(), static_cast<int>(c.args.size()), text,
                  sizeof text);
  ASSERT_EQ(r, c.result) << ScriptResultText(r);
  const ScriptError* e = ScriptGetError(sc.c);
  if (r == ScriptResult::Ok) {
    EXPECT_EQ(e, nullptr);
    EXPECT_STREQ(text, c.text);
    return;
  }
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->number, c.number) << std::hex << e->number << " " << e->description;
  EXPECT_EQ(e->line, c.line) << e->description;
  EXPECT_NE(std::string(e->description).find(c.description), std::string::npos) << e->description;
}

TEST(ScriptControl, JScriptRuns) {
  const RunCase cases[] = {
      {"a text answer", "function SiteJudge(s,a,b){ return '5 ' + s; }", "SiteJudge",
       {"example.test", "not in use", "not in use"}, ScriptResult::Ok, "5 example.test", 0, 0, ""},
      {"a number becomes its digits", "function f(){ return 5; }", "f", {}, ScriptResult::Ok, "5",
       0, 0, ""},
      {"a fraction", "function f(){ return 2.5; }", "f", {}, ScriptResult::Ok, "2.5", 0, 0, ""},
      {"nothing returned is empty", "function f(){ }", "f", {}, ScriptResult::Ok, "", 0, 0, ""},
      {"null is empty", "function f(){ return null; }", "f", {}, ScriptResult::Ok, "", 0, 0, ""},
      {"missing arguments are undefined", "function f(a,b,c){ return typeof c; }", "f", {"x"},
       ScriptResult::Ok, "undefined", 0, 0, ""},
      {"an answer longer than the buffer is cut",
       "function f(){ return new Array(100).join('x'); }", "f", {}, ScriptResult::Ok,
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 0, 0, ""},
      {"global state set by the top level", "var n = 7;\nfunction f(){ return n * 2; }", "f", {},
       ScriptResult::Ok, "14", 0, 0, ""},
      {"a syntax error names its line", "var a = 1;\nfunction f( {\n}", "f", {},
       ScriptResult::Error, "", SCRIPT_ERR_SYNTAX, 2, "SyntaxError"},
      {"an undefined name at run time", "function f(){\n  return x.y;\n}", "f", {},
       ScriptResult::Error, "", SCRIPT_ERR_UNDEFINED, 2, "'x' undefined"},
      {"a type error", "function f(){\n\n  return null.x;\n}", "f", {}, ScriptResult::Error, "",
       SCRIPT_ERR_TYPE, 3, "TypeError"},
      {"a thrown text has no line", "function f(){\n throw 'went wrong';\n}", "f", {},
       ScriptResult::Error, "", SCRIPT_ERR_THROWN, 0, "went wrong"},
      {"an unknown procedure", "function f(){ return 1; }", "SiteJudge", {}, ScriptResult::Error,
       "", SCRIPT_ERR_UNDEFINED, 0, "'SiteJudge' undefined"},
      {"an empty script has no procedure", "", "SiteJudge", {}, ScriptResult::Error, "",
       SCRIPT_ERR_UNDEFINED, 0, "SiteJudge"},
      {"an endless loop is stopped at the limit", "function f(){ for(;;){} }", "f", {},
       ScriptResult::Error, "", SCRIPT_ERR_TIMEOUT, 0, "timed out"},
      {"a loop in the top level is stopped too", "while (true) {}", "f", {}, ScriptResult::Error,
       "", SCRIPT_ERR_TIMEOUT, 0, "timed out"},
      {"a script catching the time-out is still stopped",
       "function f(){ for(;;){ try { for(;;){} } catch (e) {} } }", "f", {}, ScriptResult::Error,
       "", SCRIPT_ERR_TIMEOUT, 0, "timed out"},
      {"a result whose toString loops is stopped",
       "function f(){ return { toString: function(){ for(;;){} } }; }", "f", {},
       ScriptResult::Error, "", SCRIPT_ERR_TIMEOUT, 0, "timed out"},
      {"memory beyond the heap's cap fails the run",
       "function f(){ var s = 'x'; for(;;) s = s + s; }", "f", {}, ScriptResult::Error, "", SCRIPT_ERR_MEMORY, 1, "alloc"},
  };
  for (const RunCase& c : cases) Check("JScript", c);
}

TEST(ScriptControl, OptionsAndLifecycle) {
  ScriptControl* c = ScriptControlCreate();
  char text[32];
  // No language: nothing runs, and there is no Error object.
  EXPECT_EQ(ScriptAddCode(c, "var a;"), ScriptResult::Unexpected);
  EXPECT_EQ(ScriptRun(c, "f", nullptr, 0, text, sizeof text), ScriptResult::Unexpected);
  EXPECT_EQ(ScriptGetError(c), nullptr);
  EXPECT_EQ(ScriptSetLanguage(c, "Perl"), ScriptResult::NotSupported);
  EXPECT_EQ(ScriptSetLanguage(c, "jscript"), ScriptResult::Ok);
  EXPECT_EQ(ScriptAddCode(c, nullptr), ScriptResult::InvalidArg);

  // A failed call leaves the Error object; the next good call clears it.
  EXPECT_EQ(ScriptAddCode(c, "function f(){ return 'one'; }\n}"), ScriptResult::Error);
  ASSERT_NE(ScriptGetError(c), nullptr);
  EXPECT_EQ(ScriptAddCode(c, "function f(){ return 'one'; }"), ScriptResult::Ok);
  EXPECT_EQ(ScriptGetError(c), nullptr);
  EXPECT_EQ(ScriptRun(c, "f", nullptr, 0, text, sizeof text), ScriptResult::Ok);
  EXPECT_STREQ(text, "one");

  // Later code replaces a definition; Reset forgets everything.
  EXPECT_EQ(ScriptAddCode(c, "function f(){ return 'two'; }"), ScriptResult::Ok);
  EXPECT_EQ(ScriptRun(c, "f", nullptr, 0, text, sizeof text), ScriptResult::Ok);
  EXPECT_STREQ(text, "two");
  EXPECT_EQ(ScriptReset(c), ScriptResult::Ok);
  EXPECT_EQ(ScriptRun(c, "f", nullptr, 0, text, sizeof text), ScriptResult::Error);

  // After a time-out the same engine runs again.
  EXPECT_EQ(ScriptSetTimeout(c, 200), ScriptResult::Ok);
  EXPECT_EQ(ScriptAddCode(c, "function loop(){ for(;;){} }\nfunction g(){ return 'g'; }"),
            ScriptResult::Ok);
  EXPECT_EQ(ScriptRun(c, "loop", nullptr, 0, text, sizeof text), ScriptResult::Error);
  EXPECT_EQ(ScriptGetError(c)->number, SCRIPT_ERR_TIMEOUT);
  EXPECT_EQ(ScriptRun(c, "g", nullptr, 0, text, sizeof text), ScriptResult::Ok);
  EXPECT_STREQ(text, "g");
  ScriptControlRelease(c);
}

}  // namespace
