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

// A host class as the service gives one: made by CreateObject, members called with the
// script's values, failures raised as script errors, objects destroyed with the engine.
struct Counter {
  double total = 0;
};
int g_made = 0;
int g_destroyed = 0;
const char* const kCounterMembers[] = {"Add", "Total", "Fail", "Echo", nullptr};
void CounterCall(void* object, const char* member, const ScriptValue* args, int count,
                 ScriptCallResult* result) {
  auto* c = static_cast<Counter*>(object);
  std::string m = member;
  if (m == "Add" && count == 1 && args[0].kind == ScriptValue::Kind::Number) {
    c->total += args[0].number;
    result->value.kind = ScriptValue::Kind::Boolean;
    result->value.boolean = true;
  } else if (m == "Total") {
    result->value.kind = ScriptValue::Kind::Number;
    result->value.number = c->total;
  } else if (m == "Echo" && count == 1 && args[0].kind == ScriptValue::Kind::Text) {
    result->text = std::string("<") + args[0].text + ">";
    result->value.kind = ScriptValue::Kind::Text;
  } else {
    result->failed = true;
    snprintf(result->description, sizeof result->description, "%s refused", member);
  }
}
const ScriptClass kCounter = {
    "Test.Counter", kCounterMembers,
    [](void*) -> void* { ++g_made; return new Counter; },
    [](void* o) { ++g_destroyed; delete static_cast<Counter*>(o); }, CounterCall, nullptr};

TEST(ScriptControl, JScriptHostObjects) {
  g_made = g_destroyed = 0;
  const RunCase cases[] = {
      {"members with numbers", "function f(){ var c = CreateObject('test.counter'); c.Add(2); "
       "c.Add(3.5); return c.Total(); }", "f", {}, ScriptResult::Ok, "5.5", 0, 0, ""},
      {"a text goes there and back", "function f(s){ return CreateObject('Test.Counter').Echo(s); }",
       "f", {"site"}, ScriptResult::Ok, "<site>", 0, 0, ""},
      {"a refusal is a script error", "function f(){\n  CreateObject('Test.Counter').Fail();\n}",
       "f", {}, ScriptResult::Error, "", SCRIPT_ERR_THROWN, 2, "Fail refused"},
      {"an unknown class", "function f(){ return CreateObject('Other.Thing'); }", "f", {},
       ScriptResult::Error, "", SCRIPT_ERR_TYPE, 1, "cannot create object 'Other.Thing'"},
      {"a member taken off its object", "function f(){ var t = CreateObject('Test.Counter').Total;"
       " return t(); }", "f", {}, ScriptResult::Error, "", SCRIPT_ERR_TYPE, 1, "not a host object"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    Control sc("JScript");
    ASSERT_EQ(ScriptAddClass(sc.c, &kCounter), ScriptResult::Ok);
    ASSERT_EQ(ScriptAddCode(sc.c, c.code), ScriptResult::Ok);
    char text[64] = "";
    ScriptResult r = ScriptRun(sc.c, c.procedure, c.args.data(), static_cast<int>(c.args.size()),
                               text, sizeof text);
    ASSERT_EQ(r, c.result);
    if (r == ScriptResult::Ok) {
      EXPECT_STREQ(text, c.text);
    } else {
      const ScriptError* e = ScriptGetError(sc.c);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->number, c.number) << std::hex << e->number;
      EXPECT_EQ(e->line, c.line);
      EXPECT_NE(std::string(e->description).find(c.description), std::string::npos)
          << e->description;
    }
  }
  EXPECT_EQ(g_made, 4);
  EXPECT_EQ(g_destroyed, g_made);
  // Without classes there is no CreateObject at all.
  Control plain("JScript");
  ASSERT_EQ(ScriptAddCode(plain.c, "function f(){ return typeof CreateObject; }"), ScriptResult::Ok);
  char text[32];
  ASSERT_EQ(ScriptRun(plain.c, "f", nullptr, 0, text, sizeof text), ScriptResult::Ok);
  EXPECT_STREQ(text, "undefined");
}

}  // namespace
