// The Script Control as its callers use it: language, options, code, a run with string
// arguments and the Error object.
#include "platform/script/script.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Holds a control for the length of a scope, so it is released even when a failed ASSERT leaves
// the test early. The language is set first, so an engine exists before the options are. For
// VBScript, ScriptSetAllowUI then remakes that engine, which loses nothing because no code was
// added yet.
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

// One row of a table. An Ok row is judged by text alone, an Error row by number, line and
// description, so the fields of the other kind are only filler. The row keeps bare pointers: a
// code built in a std::string needs that string to live until the loop over the table is done.
struct RunCase {
  const char* name;
  const char* code;
  const char* procedure;
  // When this is empty, data() may be null; ScriptRun accepts that because the count is 0.
  std::vector<const char*> args;
  ScriptResult result;
  const char* text;          // Ok: the answer
  // For VBScript run-time errors the rows expect 0x800A0000 plus the number that Err.Number shows
  // inside a script. Err.Raise 1000 is 0x3E8, hence 0x800A03E8; a type mismatch is 13, hence
  // 0x800A000D.
  uint32_t number;           // Error: the Error object's number
  int line;                  //        its line
  const char* description;   //        a part of its description
};

// Runs one row in a control of its own, so no code or global state passes from row to row. The 500
// ms limit keeps the endless loops short. The control already has an engine when the class is
// added, so ScriptAddClass remakes it with the class, still before any code.
void Check(const char* language, const RunCase& c, const ScriptClass* cls = nullptr) {
  SCOPED_TRACE(c.name);
  Control sc(language, 500);
  if (cls != nullptr) {
    ASSERT_EQ(ScriptAddClass(sc.c, cls), ScriptResult::Ok);
  }
  // A failure to add the code is taken as the row's result and the run is skipped. That lets
  // syntax errors share a table with run-time errors.
  ScriptResult added = ScriptAddCode(sc.c, c.code);
  // Filled beforehand so that a row expecting an empty answer fails if ScriptRun succeeds without
  // writing to the buffer.
  char text[64] = "unchanged";
  ScriptResult r = added;
  if (added == ScriptResult::Ok)
    r = ScriptRun(sc.c, c.procedure, c.args.data(), static_cast<int>(c.args.size()), text,
                  sizeof text);
  // The checks below depend on this result, so a mismatch ends the row here. Rows can expect only
  // Ok or Error: another result would go on to the check for an Error object and fail there.
  ASSERT_EQ(r, c.result) << ScriptResultText(r);
  const ScriptError* e = ScriptGetError(sc.c);
  if (r == ScriptResult::Ok) {
    EXPECT_EQ(e, nullptr);
    EXPECT_STREQ(text, c.text);
    return;
  }
  // Must be an ASSERT, since the following lines read through the pointer.
  ASSERT_NE(e, nullptr);
  // std::hex prints the number in a failure message in the same base as the 0x800A constants of
  // the tables.
  EXPECT_EQ(e->number, c.number) << std::hex << e->number << " " << e->description;
  EXPECT_EQ(e->line, c.line) << e->description;
  // Only a part is looked for, so a row can name the telling words and leave out the rest of the
  // engine's message.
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
  // A time-out row lasts until its 500 ms are used up, so each one added makes the test about half
  // a second longer.
  for (const RunCase& c : cases) Check("JScript", c);
}

// Takes one control through its whole life, so the order of the steps matters: most of them rely
// on the language, code or error left by the step before.
TEST(ScriptControl, OptionsAndLifecycle) {
  ScriptControl* c = ScriptControlCreate();
  char text[32];
  // No language: nothing runs, and there is no Error object.
  EXPECT_EQ(ScriptAddCode(c, "var a;"), ScriptResult::Unexpected);
  // Having no engine gives Unexpected and not Error, and Answer sets the flag only for Error. That
  // is why the next line finds no Error object.
  EXPECT_EQ(ScriptRun(c, "f", nullptr, 0, text, sizeof text), ScriptResult::Unexpected);
  EXPECT_EQ(ScriptGetError(c), nullptr);
  // The refused name leaves the control without a language; the lower-case name after it is
  // accepted because the comparison ignores case.
  EXPECT_EQ(ScriptSetLanguage(c, "Perl"), ScriptResult::NotSupported);
  EXPECT_EQ(ScriptSetLanguage(c, "jscript"), ScriptResult::Ok);
  EXPECT_EQ(ScriptAddCode(c, nullptr), ScriptResult::InvalidArg);

  // A failed call leaves the Error object; the next good call clears it.
  EXPECT_EQ(ScriptAddCode(c, "function f(){ return 'one'; }\n}"), ScriptResult::Error);
  // The error came from the extra closing brace after the function. An ASSERT is used so that the
  // clearing checked below is known to start from a real Error object.
  ASSERT_NE(ScriptGetError(c), nullptr);
  EXPECT_EQ(ScriptAddCode(c, "function f(){ return 'one'; }"), ScriptResult::Ok);
  EXPECT_EQ(ScriptGetError(c), nullptr);
  EXPECT_EQ(ScriptRun(c, "f", nullptr, 0, text, sizeof text), ScriptResult::Ok);
  EXPECT_STREQ(text, "one");

  // Later code replaces a definition; Reset forgets everything.
  EXPECT_EQ(ScriptAddCode(c, "function f(){ return 'two'; }"), ScriptResult::Ok);
  // The engine was not remade between the two additions, so this run shows the second f taking the
  // place of the first inside one engine.
  EXPECT_EQ(ScriptRun(c, "f", nullptr, 0, text, sizeof text), ScriptResult::Ok);
  EXPECT_STREQ(text, "two");
  EXPECT_EQ(ScriptReset(c), ScriptResult::Ok);
  // Error and not Unexpected: ScriptReset made a new JScript engine, which is there to answer but
  // no longer knows f.
  EXPECT_EQ(ScriptRun(c, "f", nullptr, 0, text, sizeof text), ScriptResult::Error);

  // After a time-out the same engine runs again.
  EXPECT_EQ(ScriptSetTimeout(c, 200), ScriptResult::Ok);
  // Both functions are added together and before the time-out, so the later run of g shows that
  // the engine kept its code after being stopped. The shorter limit needs no new engine, because
  // the control passes its timeout with each call.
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
  // The sum of the numbers given to Add, kept per object, so a script that makes a new Counter
  // starts from 0 again.
  double total = 0;
};
// Counts objects made, and g_destroyed those deleted, across all rows of a host test. Both are
// globals because the functions of kCounter capture nothing, and each host test sets them to 0
// before its first row.
int g_made = 0;
int g_destroyed = 0;
// The null ends the list, as no length goes with it. Fail is listed so that scripts can reach it,
// though CounterCall has no branch for it and lets it fall through to the refusal.
const char* const kCounterMembers[] = {"Add", "Total", "Fail", "Echo", nullptr};
// Picks the branch by member name, argument count and argument kind together. An Add with a text
// or with two arguments therefore matches nothing and is refused just as Fail is. The names are
// compared with exact case, in the spelling of kCounterMembers.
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
    // The answer is put in result->text, a string that outlives this call's locals; the value
    // itself is only marked as Text.
    result->text = std::string("<") + args[0].text + ">";
    result->value.kind = ScriptValue::Kind::Text;
  } else {
    // A refusal is reported through the result and not by a C++ exception. For Fail the
    // description becomes "Fail refused", which the tables look for in the script's error; the
    // size given to snprintf keeps a long member name within the field.
    result->failed = true;
    snprintf(result->description, sizeof result->description, "%s refused", member);
  }
}
// The make and destroy functions count before they act. Objects travel as void*, so the destroy
// function must cast back to Counter for delete to be correct.
const ScriptClass kCounter = {
    "Test.Counter", kCounterMembers,
    [](void*) -> void* { ++g_made; return new Counter; },
    [](void* o) { ++g_destroyed; delete static_cast<Counter*>(o); }, CounterCall, nullptr};

void CheckHost(const char* language, const RunCase& c) { Check(language, c, &kCounter); }

TEST(ScriptControl, JScriptHostObjects) {
  // Zeroed here because the VBScript host test uses the same counters and the tests may run in
  // either order.
  g_made = g_destroyed = 0;
  // The first row asks for 'test.counter' although the class is named Test.Counter, so the lookup
  // must ignore case; 2 and 3.5 then add up to 5.5. The last row calls Total without its object,
  // which must end in a type error and never reach CounterCall.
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
  for (const RunCase& c : cases) CheckHost("JScript", c);
  // Four of the five rows make one object each; the unknown class makes none. A row added with a
  // CreateObject that succeeds changes this number.
  EXPECT_EQ(g_made, 4);
  // Check has released each row's control by now, so objects still held by a script, or left
  // behind by an error, must be gone as well.
  EXPECT_EQ(g_destroyed, g_made);
  // Without classes there is no CreateObject at all.
  Control plain("JScript");
  // typeof is used because it answers "undefined" for a name that does not exist, where reading
  // the name would be a script error.
  ASSERT_EQ(ScriptAddCode(plain.c, "function f(){ return typeof CreateObject; }"), ScriptResult::Ok);
  char text[32];
  ASSERT_EQ(ScriptRun(plain.c, "f", nullptr, 0, text, sizeof text), ScriptResult::Ok);
  EXPECT_STREQ(text, "undefined");
}

TEST(ScriptControl, VBScriptRuns) {
  // 5000 open parentheses around a 1: the parser must stop with an error of its own and not follow
  // them all down. This string and the three built below must outlive the table, which keeps only
  // their c_str().
  const std::string deep =
      "Function F()\n F = " + std::string(5000, '(') + "1" + std::string(5000, ')') + "\nEnd Function";
  // One statement with 6000 additions, which must be refused as too complex.
  std::string sum = "Function F()\n F = 0";
  for (int i = 0; i < 6000; ++i) sum += " + 1";
  sum += "\nEnd Function";
  // Many statements of many operators each are fine.
  std::string many = "Function F()\n If True Then\n";
  // 100 statements of 100 additions each. F begins empty and counts as 0, so the answer is 10000.
  // That is more operators in all than the 6000 refused above, so the row shows that the bound is
  // not on the whole function.
  for (int i = 0; i < 100; ++i) {
    many += "  F = F";
    for (int k = 0; k < 100; ++k) many += " + 1";
    many += "\n";
  }
  many += " End If\nEnd Function";
  // Each call's statement is within the bounds, but 200 calls in progress of one whose first
  // operand is the call took more stack than any thread has.
  std::string recursive = "Function F()\n F = F()";
  for (int i = 0; i < 300; ++i) recursive += " + 1";
  recursive += "\nEnd Function";
  // Some answers traced: the loop from 10 by -3 meets 10, 7 and 4, adds each and leaves at 4, as
  // that is below 5. In the Do row i climbs to 3 and goes back to 0 while n reaches 3, two passes
  // of 10 make n 23, and i ends at 2, giving "2,23". The text row on "hello" joins 5, he, lo, ll,
  // 3, 4, 4, HELLO, 0 and 65. In the row on references x goes from 1 to 3 by the two calls of Inc,
  // while Keep changes only its own copy.
  const RunCase cases[] = {
      {"return by assignment to the function name",
       "Function F(a, b)\n  F = a & \"-\" & b\nEnd Function", "F", {"x", "y"}, ScriptResult::Ok,
       "x-y", 0, 0, ""},
      {"arithmetic", "Function F()\n F = 7 \\ 2 & \",\" & 7 Mod 3 & \",\" & 2 ^ 3 & \",\" & 7 / 2 & \",\" & -3 + 10 * 2\nEnd Function",
       "F", {}, ScriptResult::Ok, "3,1,8,3.5,17", 0, 0, ""},
      {"a number result", "Function F()\n F = 40 + 2\nEnd Function", "F", {}, ScriptResult::Ok,
       "42", 0, 0, ""},
      {"a boolean result", "Function F(a)\n F = (a = \"x\") And Not False\nEnd Function", "F",
       {"x"}, ScriptResult::Ok, "True", 0, 0, ""},
      {"a Sub answers nothing", "Sub S(a)\nEnd Sub", "S", {"x"}, ScriptResult::Ok, "", 0, 0, ""},
      {"If, ElseIf, Else", "Function F(n)\n If n < 0 Then\n  F = \"neg\"\n ElseIf n = 0 Then\n"
       "  F = \"zero\"\n Else\n  F = \"pos\"\n End If\nEnd Function", "F", {"0"},
       ScriptResult::Ok, "zero", 0, 0, ""},
      {"one-line If with Else and two statements",
       "Function F(n)\n If n > 1 Then F = \"big\" : F = F & \"!\" Else F = \"small\"\nEnd Function",
       "F", {"5"}, ScriptResult::Ok, "big!", 0, 0, ""},
      {"For with Step and Exit For",
       "Function F()\n Dim i, s\n For i = 10 To 1 Step -3\n  s = s & i & \" \"\n  If i < 5 Then Exit For\n Next\n F = s\nEnd Function",
       "F", {}, ScriptResult::Ok, "10 7 4 ", 0, 0, ""},
      {"For Each over Split, Join and UBound",
       "Function F(t)\n Dim p, parts, r\n parts = Split(t, \",\")\n For Each p In parts\n  r = r & \"[\" & Trim(p) & \"]\"\n Next\n F = r & UBound(parts) & Join(Array(1, 2), \"+\")\nEnd Function",
       "F", {"a, b,c"}, ScriptResult::Ok, "[a][b][c]21+2", 0, 0, ""},
      {"Do While, Do Until, Loop Until, While Wend",
       "Function F()\n Dim i, n\n Do While i < 3\n  i = i + 1\n Loop\n Do Until i = 0\n  i = i - 1 : n = n + 1\n Loop\n"
       " Do\n  n = n + 10\n Loop Until n > 20\n While i < 2\n  i = i + 1\n Wend\n F = i & \",\" & n\nEnd Function",
       "F", {}, ScriptResult::Ok, "2,23", 0, 0, ""},
      {"Exit Do and Exit Function", "Function F()\n Do\n  Exit Do\n Loop\n F = 1\n Exit Function\n F = 2\nEnd Function",
       "F", {}, ScriptResult::Ok, "1", 0, 0, ""},
      {"Select Case", "Function F(s)\n Select Case LCase(s)\n  Case \"a\", \"b\"\n   F = 1\n  Case \"c\"\n   F = 2\n  Case Else\n   F = 3\n End Select\nEnd Function",
       "F", {"B"}, ScriptResult::Ok, "1", 0, 0, ""},
      {"text functions",
       "Function F(s)\n F = Len(s) & Left(s, 2) & Right(s, 2) & Mid(s, 3, 2) & InStr(s, \"l\") & InStr(4, s, \"l\") & "
       "InStrRev(s, \"l\") & UCase(Replace(s, \"l\", \"L\")) & StrComp(\"A\", \"a\", 1) & Asc(Chr(65))\nEnd Function",
       "F", {"hello"}, ScriptResult::Ok, "5heloll344HELLO065", 0, 0, ""},
      {"arrays: Dim, ReDim Preserve, an index out of range caught",
       "Function F()\n Dim a(2)\n a(0) = \"x\" : a(2) = \"z\"\n ReDim Preserve a(3)\n a(3) = \"w\"\n On Error Resume Next\n a(9) = 1\n"
       " F = a(0) & a(1) & a(2) & a(3) & UBound(a) & \" \" & Err.Number\nEnd Function",
       "F", {}, ScriptResult::Ok, "xzw3 9", 0, 0, ""},
      {"arguments by reference and by value",
       "Sub Inc(n)\n n = n + 1\nEnd Sub\nSub Keep(ByVal n)\n n = n + 1\nEnd Sub\nFunction F()\n Dim x\n x = 1\n Inc x\n Call Inc(x)\n Keep x\n F = x\nEnd Function",
       "F", {}, ScriptResult::Ok, "3", 0, 0, ""},
      {"recursion", "Function Fact(n)\n If n <= 1 Then\n  Fact = 1\n Else\n  Fact = n * Fact(n - 1)\n End If\nEnd Function",
       "Fact", {"10"}, ScriptResult::Ok, "3628800", 0, 0, ""},
      {"globals, Const and the top level", "Const Prefix = \"site:\"\nDim count\ncount = 5\nFunction F(s)\n count = count + 1\n F = Prefix & s & count\nEnd Function",
       "F", {"a"}, ScriptResult::Ok, "site:a6", 0, 0, ""},
      {"On Error Resume Next fills Err, Clear empties it",
       "Function F()\n On Error Resume Next\n Dim x\n x = 1 / 0\n F = Err.Number & \" \" & Err.Description\n Err.Clear\n F = F & \" \" & Err.Number\nEnd Function",
       "F", {}, ScriptResult::Ok, "11 Division by zero 0", 0, 0, ""},
      {"Err.Raise with a number and a description",
       "Function F()\n On Error Resume Next\n Err.Raise 1000, \"mine\", \"custom failure\"\n F = Err.Number & \" \" & Err.Source & \" \" & Err.Description\nEnd Function",
       "F", {}, ScriptResult::Ok, "1000 mine custom failure", 0, 0, ""},
      {"an error in a callee resumes in the caller",
       "Sub Bad()\n Dim x\n x = \"a\" * 2\n x = \"never\"\nEnd Sub\nFunction F()\n On Error Resume Next\n Bad\n F = \"after \" & Err.Number\nEnd Function",
       "F", {}, ScriptResult::Ok, "after 13", 0, 0, ""},
      {"comments, Rem and continued lines",
       "' a comment\nRem another\nFunction F() ' trailing\n F = \"a\" & _\n     \"b\"\nEnd Function", "F",
       {}, ScriptResult::Ok, "ab", 0, 0, ""},
      {"Is Nothing", "Function F()\n Dim o\n Set o = Nothing\n F = o Is Nothing\nEnd Function", "F",
       {}, ScriptResult::Ok, "True", 0, 0, ""},
      {"names in any case", "FUNCTION f(A)\n F = a & LEN(a)\nEND function", "F", {"xy"},
       ScriptResult::Ok, "xy2", 0, 0, ""},
      // Errors: number, line, description.
      {"a syntax error names its line", "Function F()\n If True Then\n  F = 1\nEnd Function", "F",
       {}, ScriptResult::Error, "", SCRIPT_ERR_SYNTAX, 4, "Expected 'End If'"},
      {"a missing Then", "Function F()\n\n If 1 = 1\n End If\nEnd Function", "F", {},
       ScriptResult::Error, "", SCRIPT_ERR_SYNTAX, 3, "Expected 'then'"},
      {"an unterminated string", "Function F()\n F = \"abc\nEnd Function", "F", {},
       ScriptResult::Error, "", SCRIPT_ERR_SYNTAX, 2, "Unterminated string"},
      {"a type mismatch at run time", "Function F()\n Dim x\n\n x = \"a\" * 2\nEnd Function", "F",
       {}, ScriptResult::Error, "", 0x800A000D, 4, "Type mismatch"},
      {"Option Explicit: an undeclared variable", "Option Explicit\nFunction F()\n y = 1\nEnd Function",
       "F", {}, ScriptResult::Error, "", 0x800A01F4, 3, "Variable is undefined: 'y'"},
      {"an unknown procedure", "Function F()\nEnd Function", "Nope", {}, ScriptResult::Error, "",
       0x800A000D, 0, "Type mismatch: 'Nope'"},
      {"wrong number of arguments", "Function G(a)\nEnd Function\nFunction F()\n F = G(1, 2)\nEnd Function",
       "F", {}, ScriptResult::Error, "", 0x800A01C2, 4, "Wrong number of arguments"},
      {"Err.Raise without a handler", "Function F()\n Err.Raise 1000, \"x\", \"custom failure\"\nEnd Function",
       "F", {}, ScriptResult::Error, "", 0x800A03E8, 2, "custom failure"},
      {"endless recursion", "Function F()\n F = F()\nEnd Function", "F", {}, ScriptResult::Error,
       "", 0x800A001C, 2, "Out of stack space"},
      {"recursion of a long expression stops at the stack bound", recursive.c_str(), "F", {},
       ScriptResult::Error, "", 0x800A001C, 2, "Out of stack space"},
      {"MsgBox while the user interface is off", "Function F()\n MsgBox \"hi\"\nEnd Function", "F",
       {}, ScriptResult::Error, "", SCRIPT_ERR_UI, 2, "Permission denied"},
      {"an endless loop is stopped at the limit", "Function F()\n Do\n Loop\nEnd Function", "F",
       {}, ScriptResult::Error, "", SCRIPT_ERR_TIMEOUT, 2, "timed out after 500 ms"},
      {"On Error Resume Next does not catch the time-out",
       "Function F()\n On Error Resume Next\n Do\n  Dim x : x = 1 / 0\n Loop\nEnd Function", "F", {},
       ScriptResult::Error, "", SCRIPT_ERR_TIMEOUT, 0, "timed out"},
      {"nesting too deep for the parser",
       deep.c_str(), "F", {}, ScriptResult::Error, "", SCRIPT_ERR_SYNTAX, 2, "Nesting too deep"},
      {"many statements of many operators", many.c_str(), "F", {}, ScriptResult::Ok, "10000", 0, 0,
       ""},
      {"an expression of too many operators", sum.c_str(), "F", {}, ScriptResult::Error, "",
       SCRIPT_ERR_SYNTAX, 2, "Expression too complex"},
      {"a text too long for memory",
       "Function F()\n Dim s\n s = \"xxxxxxxxxxxxxxxx\"\n Do\n  s = s & s\n Loop\nEnd Function", "F", {},
       ScriptResult::Error, "", 0x800A0007, 5, "Out of memory"},
  };
  for (const RunCase& c : cases) {
    // The time-out line depends on where the loop was when the clock was looked at.
    if (c.number == SCRIPT_ERR_TIMEOUT) {
      // This path checks number and description but not the line, so the line written in a
      // time-out row has no effect. It also calls F without arguments and needs the code to be
      // added without error, so such a row must loop inside F and not in the top level.
      SCOPED_TRACE(c.name);
      // One row expects "timed out after 500 ms", so this limit and that text must change
      // together.
      Control sc("VBScript", 500);
      ASSERT_EQ(ScriptAddCode(sc.c, c.code), ScriptResult::Ok);
      char text[16];
      ASSERT_EQ(ScriptRun(sc.c, "F", nullptr, 0, text, sizeof text), ScriptResult::Error);
      EXPECT_EQ(ScriptGetError(sc.c)->number, SCRIPT_ERR_TIMEOUT);
      EXPECT_NE(std::string(ScriptGetError(sc.c)->description).find(c.description),
                std::string::npos);
      // Skips Check, which would run the slow loop again and compare the line.
      continue;
    }
    Check("VBScript", c);
  }
}

TEST(ScriptControl, VBScriptHostObjects) {
  g_made = g_destroyed = 0;
  // Add is called once without and once with parentheses, and both must reach CounterCall for the
  // total of 5.5. A refusal carries 438 inside the script, which is 0x1B6, so the same refusal
  // left unhandled is expected as 0x800A01B6.
  const RunCase cases[] = {
      {"methods and properties", "Function F()\n Dim c\n Set c = CreateObject(\"test.counter\")\n"
       " c.Add 2\n c.Add(3.5)\n F = c.Total & c.Echo(\"site\")\nEnd Function", "F", {},
       ScriptResult::Ok, "5.5<site>", 0, 0, ""},
      {"a refusal is a script error", "Function F()\n Set c = CreateObject(\"Test.Counter\")\n\n c.Fail\nEnd Function",
       "F", {}, ScriptResult::Error, "", 0x800A01B6, 4, "Fail refused"},
      {"a refusal under On Error Resume Next", "Function F()\n On Error Resume Next\n Set c = CreateObject(\"Test.Counter\")\n"
       " c.Fail\n F = Err.Number & \" \" & Err.Description\nEnd Function", "F", {}, ScriptResult::Ok,
       "438 Fail refused", 0, 0, ""},
      {"an unknown class", "Function F()\n Set c = CreateObject(\"Other.Thing\")\nEnd Function", "F", {},
       ScriptResult::Error, "", 0x800A01AD, 2, "can't create object: 'Other.Thing'"},
      {"an object without Set", "Function F()\n c = CreateObject(\"Test.Counter\")\nEnd Function", "F",
       {}, ScriptResult::Error, "", 0x800A01C2, 2, "invalid property assignment"},
      {"a member of something that is no object", "Function F()\n Dim c\n F = c.Total\nEnd Function",
       "F", {}, ScriptResult::Error, "", 0x800A01A8, 3, "Object required"},
  };
  for (const RunCase& c : cases) CheckHost("VBScript", c);
  // The first three rows make one object each, and so does the row without Set: CreateObject has
  // run by the time the assignment is refused. The unknown class and the last row make none.
  EXPECT_EQ(g_made, 4);
  // Holds for the refused assignment too, whose object never reached a variable.
  EXPECT_EQ(g_destroyed, g_made);
}

}  // namespace
