// The "VBScript" interpreter: runs the parsed program over variables held in cells (so that an
// argument passed by reference shares its caller's cell), with the time limit checked at every
// statement, the language's Err object and On Error Resume Next.
#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "platform/script/script_engines.h"
#include "platform/script/vbscript_ast.h"

namespace vb {
namespace {

// Error numbers of the language (the Error object adds 0x800A0000).
constexpr uint32_t kInvalidCall = 5;
constexpr uint32_t kOutOfMemory = 7;
constexpr uint32_t kSubscript = 9;
constexpr uint32_t kDivisionByZero = 11;
constexpr uint32_t kTypeMismatch = 13;
constexpr uint32_t kOutOfStack = 28;
constexpr uint32_t kPermissionDenied = 70;
constexpr uint32_t kInvalidNull = 94;
constexpr uint32_t kObjectRequired = 424;
constexpr uint32_t kCannotCreate = 429;
constexpr uint32_t kNoMember = 438;
constexpr uint32_t kWrongArguments = 450;
constexpr uint32_t kUndefinedVariable = 500;
constexpr uint32_t kRedefined = 1041;

constexpr size_t kMaxText = 16u << 20;     // characters of one text
constexpr size_t kMaxArray = 1u << 20;     // elements of one array
constexpr int kMaxDepth = 200;             // procedure calls in progress
// Stack a run may take, measured from where it began: the bounds of one statement (see the
// parser) do not bound the calls in progress, and 200 recursive calls of a statement with some
// dozens of operators took more than 8 MiB in a sanitizer build. 1 MiB is within any thread's
// stack that runs scripts (a thread's default is 2 MiB or more).
constexpr uintptr_t kStackBudget = 1u << 20;
constexpr unsigned kClockEvery = 256;      // statements between looks at the clock

using Cell = std::shared_ptr<Value>;
using Scope = std::map<std::string, Cell>;

// How a block ended, handed back up through RunBlock and RunStatement. A loop consumes its own
// kind of exit and passes the others outward, and Call ends the trip of ExitProcedure. Errors do
// not travel this way; they are thrown as Raised.
enum class Flow { Normal, ExitFor, ExitDo, ExitProcedure };

// State of one procedure call, or of one AddCode top level. Top-level variables do not live in
// locals: Dim, Const, Assign and LoopVariable pick globals_ when procedure is null.
struct Frame {
  Scope locals;
  const Procedure* procedure = nullptr;  // null: the top level
  // Set by Call for each procedure and left null at the top level, so it may be dereferenced only
  // after checking that procedure is a function.
  Cell result;                           // a function's value
  // Kept per frame, so On Error Resume Next in a procedure ends with that call and does not reach
  // its callers or the procedures it calls.
  bool resumeNext = false;
};

// What Err reports. The Runner holds a single one, so an error recorded in a procedure can still
// be read by its caller after the call returns.
struct ErrState {
  uint32_t number = 0;  // the language's number (Err.Number)
  std::string description;
  std::string source;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Text form of a number, used for string conversion and for the result of VbRun. Whole numbers
// lose their decimal point, so 3.0 gives "3"; others get 15 significant digits, so 0.1 + 0.2 gives
// "0.3" and 1e20 gives "1E+20".
std::string NumberText(double n) {
  char buf[64];
  if (std::isnan(n)) return "NaN";
  // The 1e15 bound keeps the cast to long long in range and sends infinities to the other branch.
  if (n == std::floor(n) && std::fabs(n) < 1e15) {
    snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n));
  } else {
    snprintf(buf, sizeof buf, "%.15g", n);
    for (char* c = buf; *c; ++c)
      if (*c == 'e') *c = 'E';
  }
  return buf;
}

}  // namespace

// Holds the parsed programs, the global variables and the Err state between entries, so code added
// by one AddCode call is visible to later ones and to Run. Evaluation walks the syntax tree
// directly: RunBlock calls RunStatement, which calls Eval, which comes back to RunBlock through
// Call.
class Runner {
 public:
  Runner(const ScriptHost& host) : host_(host) {}

  // AddCode: the text's procedures join the program, then its top level runs.
  void AddCode(const std::string& text) {
    // Parsing into a local program first means that a text whose parsing throws adds no procedures
    // and leaves the earlier ones usable.
    auto program = std::make_unique<Program>();
    Parse(text, program.get());
    // Once set it stays set: Option Explicit in one added text also governs code added afterwards
    // and later runs.
    if (program->optionExplicit) explicit_ = true;
    // The map holds bare pointers into the program, which is why programs_ keeps each program for
    // the Runner's lifetime. A later procedure of the same name replaces the earlier entry. Run
    // looks names up in lower case, so the names stored here must be lower case as well.
    for (auto& p : program->procedures) procedures_[p->name] = p.get();
    programs_.push_back(std::move(program));
    Frame top;
    depth_ = 0;
    // The base is taken anew at each entry because the host may call from a different stack depth,
    // or from another thread, than last time.
    stackBase_ = StackHere();
    RunBlock(programs_.back()->statements, &top);
  }

  Value Run(const std::string& name, const std::vector<Value>& args) {
    auto it = procedures_.find(Lower(name));
    if (it == procedures_.end())
      throw Raised{0x800A0000 | kTypeMismatch, 0, "Type mismatch: '" + name + "'", false};
    std::vector<Cell> cells;
    for (const Value& v : args) cells.push_back(std::make_shared<Value>(v));
    depth_ = 0;
    stackBase_ = StackHere();
    return Call(*it->second, cells, 0);
  }

  // Must run before AddCode or Run, as Guarded does. A timeout of 0 or SCRIPT_NO_TIMEOUT gives
  // deadline 0, which Tick reads as no limit; otherwise the limit covers the whole entry,
  // including nested calls.
  void StartClock(DWORD timeout) {
    deadline_ = (timeout == SCRIPT_NO_TIMEOUT || timeout == 0) ? 0 : ScriptClockMs() + timeout;
    timeout_ = timeout;
  }

 private:
  // Raises a language error that On Error Resume Next may catch. It never returns, which is why
  // several functions end in a Fail without a return statement.
  [[noreturn]] void Fail(uint32_t number, int line, const std::string& text) {
    throw Raised{0x800A0000 | number, line, text, false};
  }

  static uintptr_t StackHere() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

  // Compares the current frame address with the one noted at entry. The test assumes a stack that
  // grows downwards; an address at or above the base counts as no use, which also keeps the
  // unsigned subtraction from wrapping.
  void CheckStack(int line) {
    const uintptr_t here = StackHere();
    if (here < stackBase_ && stackBase_ - here > kStackBudget)
      Fail(kOutOfStack, line, "Out of stack space");
  }

  void Tick(int line) {
    // The clock is read at one step in 256. The counter is not reset between runs, so the first
    // look may come anywhere within the first 256 steps.
    if (++steps_ % kClockEvery != 0 || deadline_ == 0) return;
    if (ScriptClockMs() >= deadline_) {
      char text[96];
      snprintf(text, sizeof text, "Script execution timed out after %u ms",
               static_cast<unsigned>(timeout_));
      // The last field marks the error as fatal, so RunBlock passes it on even under On Error
      // Resume Next; otherwise a script could go on running past its limit.
      throw Raised{SCRIPT_ERR_TIMEOUT, line, text, true};
    }
  }

  // --- values ---

  double ToNumber(const Value& v, int line) {
    switch (v.kind) {
      case Value::Kind::Empty: return 0;
      case Value::Kind::Boolean: return v.boolean ? -1 : 0;
      case Value::Kind::Number: return v.number;
      case Value::Kind::Text: {
        double n;
        if (TextNumber(v.text, &n)) return n;
        // Only the first 60 characters are quoted, so the message stays short when the text is
        // megabytes long.
        Fail(kTypeMismatch, line, "Type mismatch: '" + v.text.substr(0, 60) + "'");
      }
      case Value::Kind::Null: Fail(kInvalidNull, line, "Invalid use of Null");
      default: Fail(kTypeMismatch, line, "Type mismatch");
    }
  }
  // Accepts a text only when all of it is one number, apart from blanks and tabs around it: " 12 "
  // gives 12 and "&HFF" gives 255, while "12abc" and a blank text are refused. On false, out is
  // left untouched.
  static bool TextNumber(const std::string& text, double* out) {
    const char* s = text.c_str();
    while (*s == ' ' || *s == '\t') ++s;
    if (*s == '\0') return false;
    char* end = nullptr;
    double n;
    if (s[0] == '&' && (s[1] == 'h' || s[1] == 'H'))
      n = static_cast<double>(strtoll(s + 2, &end, 16));
    else
      n = strtod(s, &end);
    // strtod leaves end at the start when it found no digits, which tells "abc" from a real zero.
    if (end == s) return false;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') return false;
    *out = n;
    return true;
  }
  // Empty and Null both become an empty text here, so callers that must keep Null apart, such as
  // the comparisons and Len, test for it before converting.
  std::string ToText(const Value& v, int line) {
    switch (v.kind) {
      case Value::Kind::Empty: case Value::Kind::Null: return "";
      case Value::Kind::Boolean: return v.boolean ? "True" : "False";
      case Value::Kind::Number: return NumberText(v.number);
      case Value::Kind::Text: return v.text;
      default: Fail(kTypeMismatch, line, "Type mismatch");
    }
  }
  // Truth of a value. The words true and false are recognised in any case; any other text must be
  // numeric, so "2" is true and "yes" raises a type mismatch. Null raises too, so conditions check
  // for it first.
  bool ToBool(const Value& v, int line) {
    if (v.kind == Value::Kind::Boolean) return v.boolean;
    if (v.kind == Value::Kind::Text) {
      if (strcasecmp(v.text.c_str(), "true") == 0) return true;
      if (strcasecmp(v.text.c_str(), "false") == 0) return false;
    }
    return ToNumber(v, line) != 0;
  }
  long long ToLong(const Value& v, int line) {
    const double n = ToNumber(v, line);
    // Written as a negated range so that NaN, which fails every comparison, is refused as well.
    // The bounds lie just inside the 64-bit range, about 9.22e18, so llround cannot overflow.
    if (!(n > -9.2e18 && n < 9.2e18)) Fail(6, line, "Overflow");
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. Array subscripts pass through
    // here, so a(1.5) reads element 2.
    return std::llround(n);
  }
  // Applies the text limit after the text has been built, so for a moment both operands and their
  // joined text exist. Operations that can grow a text many times over check inside their loops as
  // well.
  Value Checked(std::string text, int line) {
    if (text.size() > kMaxText) Fail(kOutOfMemory, line, "Out of memory");
    return Value::Str(std::move(text));
  }
  // Tells whether ToNumber would succeed, without raising. Empty counts as numeric here, but the
  // script's IsNumeric function excludes it.
  bool IsNumeric(const Value& v) {
    double n;
    return v.kind == Value::Kind::Number || v.kind == Value::Kind::Boolean ||
           v.kind == Value::Kind::Empty ||
           (v.kind == Value::Kind::Text && TextNumber(v.text, &n));
  }
  static bool IsObjectLike(const Value& v) {
    return v.kind == Value::Kind::Object || v.kind == Value::Kind::Nothing ||
           v.kind == Value::Kind::ErrObject;
  }

  // -1, 0, 1. Two numbers (or a number and a numeric text) compare as numbers, anything else
  // as texts, byte by byte.
  int Compare(const Value& a, const Value& b, int line) {
    if (IsObjectLike(a) || IsObjectLike(b) || a.kind == Value::Kind::Array ||
        b.kind == Value::Kind::Array)
      Fail(kTypeMismatch, line, "Type mismatch");
    const bool aText = a.kind == Value::Kind::Text, bText = b.kind == Value::Kind::Text;
    // Both being texts rules out a numeric comparison: "10" against "9" compares bytes and gives
    // -1, while "10" against 9 compares numbers and gives 1. Empty against a text is compared as
    // an empty text, and Empty against a number as 0.
    if (!(aText && bText) && IsNumeric(a) && IsNumeric(b) &&
        !(aText && b.kind == Value::Kind::Empty) && !(bText && a.kind == Value::Kind::Empty)) {
      const double x = ToNumber(a, line), y = ToNumber(b, line);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    const int c = ToText(a, line).compare(ToText(b, line));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }

  // --- expressions ---

  Value Eval(const Expr& e, Frame* f) {
    CheckStack(e.line);
    switch (e.kind) {
      case Expr::Kind::Literal: return e.literal;
      case Expr::Kind::Name: return EvalName(e, f);
      case Expr::Kind::Member: return EvalMember(e, f);
      case Expr::Kind::Unary: {
        Value v = Eval(*e.object, f);
        if (e.op == "-") return Value::Num(-ToNumber(v, e.line));
        // Not on a Boolean or Empty gives a Boolean; on anything else it flips the bits of the
        // whole number, so Not 5 gives -6.
        if (v.kind == Value::Kind::Boolean || v.kind == Value::Kind::Empty)
          return Value::Bool(!ToBool(v, e.line));
        return Value::Num(static_cast<double>(~ToLong(v, e.line)));
      }
      case Expr::Kind::Binary: return EvalBinary(e, f);
    }
    return Value();
  }

  // Both operands are evaluated, left first, before the operator is looked at. And and Or
  // therefore do not short-circuit: an error or side effect on the right happens even when the
  // left already settles the answer.
  Value EvalBinary(const Expr& e, Frame* f) {
    Value a = Eval(*e.object, f);
    Value b = Eval(*e.right, f);
    const std::string& op = e.op;
    const int line = e.line;
    // Concatenation turns both sides into text, so 1 & 2 gives "12" and Null adds nothing.
    if (op == "&") return Checked(ToText(a, line) + ToText(b, line), line);
    if (op == "is") {
      if (!IsObjectLike(a) || !IsObjectLike(b)) Fail(kObjectRequired, line, "Object required");
      // Identity, not equality: copies of one object value share the same HostObject, so they
      // compare equal here.
      return Value::Bool(a.kind == b.kind && a.object == b.object);
    }
    if (op == "=" || op == "<>" || op == "<" || op == ">" || op == "<=" || op == ">=") {
      // A comparison with Null gives Null instead of a Boolean. If and Do treat that as not true.
      if (a.kind == Value::Kind::Null || b.kind == Value::Kind::Null) return Value::Of(Value::Kind::Null);
      const int c = Compare(a, b, line);
      if (op == "=") return Value::Bool(c == 0);
      if (op == "<>") return Value::Bool(c != 0);
      if (op == "<") return Value::Bool(c < 0);
      if (op == ">") return Value::Bool(c > 0);
      if (op == "<=") return Value::Bool(c <= 0);
      return Value::Bool(c >= 0);
    }
    if (op == "and" || op == "or" || op == "xor") {
      const bool logical = (a.kind == Value::Kind::Boolean || a.kind == Value::Kind::Empty) &&
                           (b.kind == Value::Kind::Boolean || b.kind == Value::Kind::Empty);
      if (logical) {
        const bool x = ToBool(a, line), y = ToBool(b, line);
        return Value::Bool(op == "and" ? (x && y) : op == "or" ? (x || y) : (x != y));
      }
      // Bitwise when either side is not Boolean or Empty. True converts to -1, which has all bits
      // set, so True And 6 gives 6.
      const long long x = ToLong(a, line), y = ToLong(b, line);
      return Value::Num(static_cast<double>(op == "and" ? (x & y) : op == "or" ? (x | y) : (x ^ y)));
    }
    // Plus joins only when both sides are text: "2" + "3" gives "23", but "2" + 3 goes on to the
    // arithmetic below and gives 5.
    if (op == "+" && a.kind == Value::Kind::Text && b.kind == Value::Kind::Text)
      return Checked(a.text + b.text, line);
    const double x = ToNumber(a, line), y = ToNumber(b, line);
    if (op == "+") return Value::Num(x + y);
    if (op == "-") return Value::Num(x - y);
    if (op == "*") return Value::Num(x * y);
    if (op == "^") return Value::Num(std::pow(x, y));
    if (op == "/") {
      if (y == 0) Fail(kDivisionByZero, line, "Division by zero");
      return Value::Num(x / y);
    }
    const long long lx = ToLong(a, line), ly = ToLong(b, line);
    if (ly == 0) Fail(kDivisionByZero, line, "Division by zero");
    if (op == "\\") return Value::Num(static_cast<double>(lx / ly));
    return Value::Num(static_cast<double>(lx % ly));  // mod
  }

  // Looks in the procedure's locals first and then in the globals, so a local hides a global of
  // the same name. It returns the cell itself, so writing through it changes the variable; null
  // means there is no such variable, and nothing is created.
  Cell FindVariable(const std::string& name, Frame* f) {
    auto it = f->locals.find(name);
    if (it != f->locals.end()) return it->second;
    it = globals_.find(name);
    if (it != globals_.end()) return it->second;
    return nullptr;
  }

  // Reads one element of an array. Arrays have a single dimension counted from 0, so any number of
  // subscripts other than one is out of range. The result is a copy of the element, not a way to
  // change it; Assign does the writing.
  Value Index(const Value& v, const Expr& e, Frame* f) {
    if (v.kind != Value::Kind::Array) Fail(kTypeMismatch, e.line, "Type mismatch: '" + e.spelling + "'");
    if (e.args.size() != 1) Fail(kSubscript, e.line, "Subscript out of range");
    const long long i = ToLong(Eval(*e.args[0], f), e.line);
    if (i < 0 || static_cast<size_t>(i) >= v.array->size())
      Fail(kSubscript, e.line, "Subscript out of range: '" + std::to_string(i) + "'");
    return (*v.array)[static_cast<size_t>(i)];
  }

  // Resolves a name in a fixed order: the running function's value, a variable, a procedure, Err,
  // a built-in. A script can thus hide a built-in by declaring a variable or procedure of that
  // name. Names are compared in lower case; spelling keeps the script's own form for messages.
  Value EvalName(const Expr& e, Frame* f) {
    // Inside a function its own name without arguments is its value.
    if (f->procedure != nullptr && f->procedure->isFunction && e.name == f->procedure->name &&
        e.args.empty() && !e.parens)
      return *f->result;
    // A variable followed by parentheses or arguments is an array read, since calls and subscripts
    // are written alike.
    if (Cell c = FindVariable(e.name, f)) {
      if (e.parens || !e.args.empty()) return Index(*c, e, f);
      return *c;
    }
    auto p = procedures_.find(e.name);
    if (p != procedures_.end()) return CallWith(*p->second, e, f);
    if (e.name == "err") {
      if (e.parens) Fail(kTypeMismatch, e.line, "Type mismatch: 'Err'");
      // The value carries only its kind. The details stay in err_, so a variable set to Err shows
      // the state at the time it is read, not when it was stored.
      Value v;
      v.kind = Value::Kind::ErrObject;
      return v;
    }
    Value v;
    if (Builtin(e, f, &v)) return v;
    if (explicit_) Fail(kUndefinedVariable, e.line, "Variable is undefined: '" + e.spelling + "'");
    if (e.parens || !e.args.empty()) Fail(kTypeMismatch, e.line, "Type mismatch: '" + e.spelling + "'");
    // Without Option Explicit, reading an unknown name gives Empty and does not create the
    // variable.
    return Value();
  }

  // The target is evaluated before the arguments, and the arguments from left to right. Err is
  // handled inside the interpreter; other objects go to the host by member spelling.
  Value EvalMember(const Expr& e, Frame* f) {
    Value target = Eval(*e.object, f);
    if (target.kind == Value::Kind::ErrObject) return ErrMember(e, f);
    if (target.kind != Value::Kind::Object)
      Fail(kObjectRequired, e.line, "Object required: '" + e.object->spelling + "'");
    std::vector<Value> args;
    for (const auto& a : e.args) args.push_back(Eval(*a, f));
    return CallHost(*target.object, e.spelling, args, e.line);
  }

  // Converts the arguments to the host's form, makes the call and converts the answer back. Empty
  // and Null are sent as a default ScriptValue, and arrays, Nothing and Err cannot be passed.
  Value CallHost(const HostObject& h, const std::string& member, const std::vector<Value>& args,
                 int line) {
    std::vector<ScriptValue> in(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      switch (v.kind) {
        case Value::Kind::Boolean: in[i].kind = ScriptValue::Kind::Boolean; in[i].boolean = v.boolean; break;
        case Value::Kind::Number: in[i].kind = ScriptValue::Kind::Number; in[i].number = v.number; break;
        // Only a pointer is handed over, so args must stay alive and unchanged until the host call
        // returns.
        case Value::Kind::Text: in[i].kind = ScriptValue::Kind::Text; in[i].text = v.text.c_str(); break;
        case Value::Kind::Object:
          in[i].kind = ScriptValue::Kind::Object;
          in[i].object = v.object->object;
          in[i].objectClass = v.object->cls;
          break;
        case Value::Kind::Empty: case Value::Kind::Null: break;
        default: Fail(kTypeMismatch, line, "Type mismatch");
      }
    }
    ScriptCallResult r;
    h.cls->call(h.object, member.c_str(), in.data(), static_cast<int>(in.size()), &r);
    if (r.failed) {
      // Terminates the description in case the host filled the whole buffer, as Fail reads it as a
      // C string.
      r.description[sizeof r.description - 1] = '\0';
      Fail(kNoMember, line, r.description);
    }
    switch (r.value.kind) {
      case ScriptValue::Kind::Boolean: return Value::Bool(r.value.boolean);
      case ScriptValue::Kind::Number: return Value::Num(r.value.number);
      case ScriptValue::Kind::Text: return Checked(std::move(r.text), line);
      case ScriptValue::Kind::Object: {
        Value v;
        v.kind = Value::Kind::Object;
        // A returned object gets its own HostObject, shared from then on by every copy of this
        // value.
        v.object = std::make_shared<HostObject>(r.value.objectClass, r.value.object);
        return v;
      }
      default: return Value();
    }
  }

  Value ErrMember(const Expr& e, Frame* f) {
    const std::string& m = e.name;
    if (m == "number") return Value::Num(err_.number);
    if (m == "description") return Value::Str(err_.description);
    if (m == "source") return Value::Str(err_.source);
    if (m == "clear") {
      // Clearing resets number, description and source together; On Error does the same.
      err_ = ErrState{};
      return Value();
    }
    if (m == "raise") {
      if (e.args.empty()) Fail(kWrongArguments, e.line, "Wrong number of arguments: 'Raise'");
      const long long n = ToLong(Eval(*e.args[0], f), e.line);
      std::string source = e.args.size() > 1 ? ToText(Eval(*e.args[1], f), e.line) : "";
      std::string text = e.args.size() > 2 ? ToText(Eval(*e.args[2], f), e.line) : "";
      // The number must fit the low 16 bits that RunBlock takes back out. Err.Raise 1000 throws
      // 0x800A03E8, and masking that with 0xFFFF gives 1000 again.
      if (n <= 0 || n > 65535) Fail(kInvalidCall, e.line, "Invalid procedure call or argument");
      if (text.empty()) text = "Unknown runtime error";
      Raised r{0x800A0000 | static_cast<uint32_t>(n), e.line, text, false};
      // Raised is built here without a source, so the text travels beside the exception until
      // RunBlock copies it to Err.
      raisedSource_ = source;
      throw r;
    }
    Fail(kNoMember, e.line, "Object doesn't support this property or method: 'Err." + e.spelling + "'");
  }

  // --- procedures ---

  Value CallWith(const Procedure& p, const Expr& e, Frame* f) {
    std::vector<Cell> cells;
    for (size_t i = 0; i < e.args.size(); ++i) {
      const Expr& a = *e.args[i];
      const bool byVal = i < p.params.size() && p.params[i].byVal;
      // A bare variable is passed by reference unless the parameter says ByVal.
      if (!byVal && a.kind == Expr::Kind::Name && a.args.empty() && !a.parens) {
        // An undeclared name has no cell to share, so it falls through to Eval, which may find a
        // function to call or raise an error under Option Explicit.
        if (Cell c = FindVariable(a.name, f)) {
          cells.push_back(c);
          continue;
        }
      }
      cells.push_back(std::make_shared<Value>(Eval(a, f)));
    }
    return Call(p, cells, e.line);
  }

  // Runs a procedure in a fresh frame. There are no optional parameters, so the counts must match
  // exactly. A Sub never sets its result and therefore returns Empty.
  Value Call(const Procedure& p, std::vector<Cell>& args, int line) {
    if (args.size() != p.params.size())
      Fail(kWrongArguments, line, "Wrong number of arguments or invalid property assignment: '" +
                                      p.spelling + "'");
    if (depth_ >= kMaxDepth) Fail(kOutOfStack, line, "Out of stack space");
    // The call count alone is not enough, because frames differ in size: a few calls made from
    // deeply nested expressions can use as much stack as many plain ones.
    CheckStack(line);
    struct Depth {
      int& d;
      explicit Depth(int& depth) : d(depth) { ++d; }
      // The destructor also runs when an error unwinds the call, so the count stays right after On
      // Error Resume Next has caught it in a caller.
      ~Depth() { --d; }
    } depth(depth_);
    Frame frame;
    frame.procedure = &p;
    frame.result = std::make_shared<Value>();
    // The cells themselves become the locals. If x is 4 and Inc(x) does n = n + 1, n is x's cell
    // and the caller sees 5.
    for (size_t i = 0; i < args.size(); ++i) frame.locals[p.params[i].name] = args[i];
    RunBlock(p.body, &frame);
    return *frame.result;
  }

  // --- statements ---

  Flow RunBlock(const Block& block, Frame* f) {
    for (const auto& s : block) {
      Flow flow;
      // The guard covers a whole statement. An error in an If condition skips the entire If, while
      // an error inside its block is caught by the inner RunBlock and goes on there, since both
      // share the frame.
      try {
        flow = RunStatement(*s, f);
      } catch (Raised& r) {
        // A called procedure starts with resumeNext off, so its error leaves it at once and is
        // caught in the caller's block, which goes on after the calling statement. The rest of the
        // procedure does not run.
        if (r.fatal || !f->resumeNext) throw;
        // On Error Resume Next: the error goes to Err and the next statement runs.
        err_.number = r.number & 0xFFFF;
        err_.description = r.description;
        err_.source = raisedSource_.empty() ? "Microsoft VBScript runtime error" : raisedSource_;
        raisedSource_.clear();
        continue;
      }
      if (flow != Flow::Normal) return flow;
    }
    return Flow::Normal;
  }

  Flow RunStatement(const Stmt& s, Frame* f) {
    CheckStack(s.line);
    Tick(s.line);
    switch (s.kind) {
      case Stmt::Kind::Assign: Assign(s, f); return Flow::Normal;
      case Stmt::Kind::Call: {
        // The value is dropped; a statement call is evaluated only for its effects.
        Value ignored = Eval(*s.target, f);
        return Flow::Normal;
      }
      case Stmt::Kind::If:
        // Conditions are tested in order and only until one holds, so later ElseIf conditions are
        // not evaluated. Null counts as false.
        for (size_t i = 0; i < s.conditions.size(); ++i) {
          Value c = Eval(*s.conditions[i], f);
          if (c.kind != Value::Kind::Null && ToBool(c, s.line)) return RunBlock(s.blocks[i], f);
        }
        return s.hasElse ? RunBlock(s.elseBlock, f) : Flow::Normal;
      case Stmt::Kind::Select: return RunSelect(s, f);
      case Stmt::Kind::For: return RunFor(s, f);
      case Stmt::Kind::ForEach: return RunForEach(s, f);
      case Stmt::Kind::Do: return RunDo(s, f);
      case Stmt::Kind::Exit:
        if (s.exitWhat == "for") return Flow::ExitFor;
        if (s.exitWhat == "do") return Flow::ExitDo;
        // Exit Function is valid only in a function and Exit Sub only in a Sub; at the top level
        // both are errors.
        if (f->procedure == nullptr ||
            (s.exitWhat == "function") != f->procedure->isFunction)
          Fail(kInvalidCall, s.line, "Invalid 'exit' statement");
        return Flow::ExitProcedure;
      case Stmt::Kind::Dim:
      case Stmt::Kind::ReDim: Dim(s, f); return Flow::Normal;
      case Stmt::Kind::Const: {
        Scope& scope = f->procedure ? f->locals : globals_;
        if (scope.count(s.name)) Fail(kRedefined, s.line, "Name redefined: '" + s.name + "'");
        scope[s.name] = std::make_shared<Value>(Eval(*s.value, f));
        return Flow::Normal;
      }
      case Stmt::Kind::OnError:
        f->resumeNext = s.resumeNext;
        // Both forms of On Error clear Err, so a script must read Err before switching handling
        // off.
        err_ = ErrState{};
        return Flow::Normal;
    }
    return Flow::Normal;
  }

  // Declares or resizes the listed variables. Dim in a procedure refuses a name already in its
  // locals, parameters included. At the top level, a plain Dim of an existing variable keeps its
  // value, while an array Dim gives the name a new cell.
  void Dim(const Stmt& s, Frame* f) {
    Scope& scope = f->procedure ? f->locals : globals_;
    for (size_t i = 0; i < s.names.size(); ++i) {
      Cell existing = scope.count(s.names[i]) ? scope[s.names[i]] : nullptr;
      if (s.kind == Stmt::Kind::Dim && existing && f->procedure)
        Fail(kRedefined, s.line, "Name redefined: '" + s.names[i] + "'");
      Value v;
      if (s.isArray[i]) {
        v.kind = Value::Kind::Array;
        v.array = std::make_shared<Array>();
        if (s.bounds[i]) {
          // The bound is the last index, not the count: Dim a(3) makes 4 elements and a bound of
          // -1 makes an empty array. The largest bound accepted is 1048575, which gives kMaxArray
          // elements.
          const long long upper = ToLong(Eval(*s.bounds[i], f), s.line);
          if (upper < -1 || static_cast<unsigned long long>(upper + 1) > kMaxArray)
            Fail(kOutOfMemory, s.line, "Out of memory");
          v.array->resize(static_cast<size_t>(upper + 1));
          // Preserve copies as many elements as both arrays have. Going from 3 to 5 elements
          // leaves the last two Empty, and going from 5 to 3 drops two.
          if (s.preserve && existing && existing->kind == Value::Kind::Array)
            for (size_t k = 0; k < v.array->size() && k < existing->array->size(); ++k)
              (*v.array)[k] = (*existing->array)[k];
        }
      }
      // ReDim writes through the existing cell, so a caller that passed the array by reference
      // sees the new one.
      if (existing && s.kind == Stmt::Kind::ReDim)
        *existing = v;
      else if (!existing || s.isArray[i])
        scope[s.names[i]] = std::make_shared<Value>(v);
    }
  }

  // The right side is evaluated before the target is looked up, so its side effects come first.
  // Set demands an object value, and a host object or Nothing without Set is refused.
  void Assign(const Stmt& s, Frame* f) {
    Value v = Eval(*s.value, f);
    const int line = s.line;
    if (s.set && !IsObjectLike(v)) Fail(kObjectRequired, line, "Object required");
    if (!s.set && (v.kind == Value::Kind::Object || v.kind == Value::Kind::Nothing))
      Fail(kWrongArguments, line, "Wrong number of arguments or invalid property assignment");
    // Copying a Value copies only the pointer to its elements. Without this step, b = a followed
    // by b(0) = 1 would change a as well.
    if (v.kind == Value::Kind::Array) v.array = std::make_shared<Array>(*v.array);  // a copy
    const Expr& t = *s.target;
    if (t.kind == Expr::Kind::Member)
      Fail(kNoMember, line, "Object doesn't support this property or method: '" + t.spelling + "'");
    // Assigning to the function's own name sets its return value and does not end the function.
    if (f->procedure != nullptr && f->procedure->isFunction && t.name == f->procedure->name &&
        t.args.empty()) {
      *f->result = std::move(v);
      return;
    }
    Cell c = FindVariable(t.name, f);
    if (!t.args.empty()) {
      if (!c || c->kind != Value::Kind::Array)
        Fail(kTypeMismatch, line, "Type mismatch: '" + t.spelling + "'");
      const long long i = ToLong(Eval(*t.args[0], f), line);
      if (t.args.size() != 1 || i < 0 || static_cast<size_t>(i) >= c->array->size())
        Fail(kSubscript, line, "Subscript out of range");
      (*c->array)[static_cast<size_t>(i)] = std::move(v);
      return;
    }
    if (!c) {
      // An unknown target is created on first use, in the locals of a procedure or in the globals,
      // unless it names a procedure or Option Explicit is on.
      if (procedures_.count(t.name)) Fail(kTypeMismatch, line, "Illegal assignment: '" + t.spelling + "'");
      if (explicit_) Fail(kUndefinedVariable, line, "Variable is undefined: '" + t.spelling + "'");
      c = std::make_shared<Value>();
      (f->procedure ? f->locals : globals_)[t.name] = c;
    }
    *c = std::move(v);
  }

  // Finds or creates the control variable by the same scope rule as Assign. It is an ordinary
  // variable, so it keeps its value after the loop.
  Cell LoopVariable(const Stmt& s, Frame* f) {
    Cell c = FindVariable(s.name, f);
    if (c) return c;
    if (explicit_) Fail(kUndefinedVariable, s.line, "Variable is undefined: '" + s.name + "'");
    c = std::make_shared<Value>();
    (f->procedure ? f->locals : globals_)[s.name] = c;
    return c;
  }

  // Start, end and step are evaluated once, before the loop, so changing the variables they came
  // from has no effect on it.
  Flow RunFor(const Stmt& s, Frame* f) {
    const double from = ToNumber(Eval(*s.from, f), s.line);
    const double to = ToNumber(Eval(*s.to, f), s.line);
    const double step = s.step ? ToNumber(Eval(*s.step, f), s.line) : 1;
    Cell c = LoopVariable(s, f);
    *c = Value::Num(from);
    for (;;) {
      // The counter is read back from its cell on every pass, so the body may change it. After For
      // i = 1 To 3 has run out, i is 4, because the step is added before the test that ends the
      // loop.
      const double i = ToNumber(*c, s.line);
      if ((step >= 0 && i > to) || (step < 0 && i < to)) break;
      // Counts the pass itself, so that a loop with an empty body still reaches the time limit.
      Tick(s.line);
      Flow flow = RunBlock(s.body, f);
      if (flow == Flow::ExitFor) break;
      // Exit Do inside a For loop ends this loop too and goes on to the enclosing Do.
      if (flow == Flow::ExitProcedure || flow == Flow::ExitDo) return flow;
      *c = Value::Num(ToNumber(*c, s.line) + step);
    }
    return Flow::Normal;
  }

  Flow RunForEach(const Stmt& s, Frame* f) {
    Value coll = Eval(*s.value, f);
    if (coll.kind != Value::Kind::Array)
      Fail(kObjectRequired, s.line, "Object not a collection");
    Cell c = LoopVariable(s, f);
    // The loop walks a copy of the elements, so the body can assign to the array or resize it
    // without disturbing the iteration.
    const Array items = *coll.array;
    for (const Value& item : items) {
      Tick(s.line);
      *c = item;
      Flow flow = RunBlock(s.body, f);
      if (flow == Flow::ExitFor) break;
      if (flow == Flow::ExitProcedure || flow == Flow::ExitDo) return flow;
    }
    return Flow::Normal;
  }

  // Kind 0 means no condition, 1 goes on while the condition holds, and any other kind goes on
  // until it holds. Null counts as false, so a While stops on it and an Until goes on.
  bool LoopGoesOn(int kind, const ExprPtr& condition, Frame* f, int line) {
    if (kind == 0) return true;
    const Value v = Eval(*condition, f);
    const bool b = v.kind != Value::Kind::Null && ToBool(v, line);
    return kind == 1 ? b : !b;
  }

  // The condition before the body may prevent even the first pass; the one after it is tested only
  // once the body has run.
  Flow RunDo(const Stmt& s, Frame* f) {
    for (;;) {
      Tick(s.line);
      if (!LoopGoesOn(s.preKind, s.preCondition, f, s.line)) break;
      Flow flow = RunBlock(s.body, f);
      if (flow == Flow::ExitDo) break;
      if (flow == Flow::ExitProcedure || flow == Flow::ExitFor) return flow;
      if (s.postKind != 0 && !LoopGoesOn(s.postKind, s.postCondition, f, s.line)) break;
    }
    return Flow::Normal;
  }

  // Case values are evaluated in order until one equals the subject, and only the first match
  // runs. The subject itself is evaluated once.
  Flow RunSelect(const Stmt& s, Frame* f) {
    const Value v = Eval(*s.value, f);
    for (size_t i = 0; i < s.caseValues.size(); ++i)
      for (const auto& e : s.caseValues[i])
        if (Compare(v, Eval(*e, f), s.line) == 0) return RunBlock(s.blocks[i], f);
    return s.hasElse ? RunBlock(s.elseBlock, f) : Flow::Normal;
  }

  // --- built-in functions and constants ---

  std::vector<Value> Args(const Expr& e, Frame* f, size_t least, size_t most) {
    if (e.args.size() < least || e.args.size() > most)
      Fail(kWrongArguments, e.line, "Wrong number of arguments or invalid property assignment: '" +
                                        e.spelling + "'");
    std::vector<Value> out;
    for (const auto& a : e.args) out.push_back(Eval(*a, f));
    return out;
  }

  // Returns false only for a name it does not know, before evaluating any argument, so EvalName
  // can then treat the name as undefined. Bad arguments to a known function raise an error
  // instead.
  bool Builtin(const Expr& e, Frame* f, Value* out);

  // The struct is copied, but the ScriptClass entries it points to are not, so they must outlive
  // the engine and its objects.
  const ScriptHost host_;
  std::vector<std::unique_ptr<Program>> programs_;
  // Points into programs_, so a program must not be removed while its procedures are listed here.
  std::map<std::string, const Procedure*> procedures_;
  Scope globals_;
  bool explicit_ = false;
  ErrState err_;
  // Source text given to Err.Raise, held until RunBlock moves it into err_. When it is empty, the
  // default runtime source is reported.
  std::string raisedSource_;
  int depth_ = 0;
  unsigned steps_ = 0;
  uint64_t deadline_ = 0;
  uintptr_t stackBase_ = 0;  // where the current AddCode or Run began
  DWORD timeout_ = 0;
};

bool Runner::Builtin(const Expr& e, Frame* f, Value* out) {
  const std::string& n = e.name;
  const int line = e.line;
  // Constants.
  static const std::map<std::string, std::string> kTexts = {
      {"vbcrlf", "\r\n"}, {"vbcr", "\r"}, {"vblf", "\n"}, {"vbtab", "\t"},
      {"vbnewline", "\r\n"}, {"vbnullstring", ""}, {"vbnullchar", std::string(1, '\0')}};
  auto t = kTexts.find(n);
  if (t != kTexts.end()) {
    *out = Value::Str(t->second);
    return true;
  }
  if (n == "vbbinarycompare" || n == "vbtextcompare") {
    *out = Value::Num(n == "vbtextcompare" ? 1 : 0);
    return true;
  }
  auto text = [&](const Value& v) { return ToText(v, line); };
  auto num = [&](const Value& v) { return ToLong(v, line); };
  std::vector<Value> a;
  if (n == "len") {
    a = Args(e, f, 1, 1);
    *out = a[0].kind == Value::Kind::Null ? Value::Of(Value::Kind::Null)
                                          : Value::Num(static_cast<double>(text(a[0]).size()));
  } else if (n == "left" || n == "right") {
    a = Args(e, f, 2, 2);
    std::string s = text(a[0]);
    const long long k = num(a[1]);
    if (k < 0) Fail(kInvalidCall, line, "Invalid procedure call or argument: '" + e.spelling + "'");
    // A length beyond the text is cut to its size, so Left("abc", 9) gives "abc". Without this,
    // the subtraction for Right would wrap around.
    const size_t m = std::min(static_cast<size_t>(k), s.size());
    *out = Value::Str(n == "left" ? s.substr(0, m) : s.substr(s.size() - m));
  } else if (n == "mid") {
    a = Args(e, f, 2, 3);
    std::string s = text(a[0]);
    const long long start = num(a[1]);
    const long long count = a.size() > 2 ? num(a[2]) : static_cast<long long>(s.size());
    // Positions count from 1: Mid("hello", 3, 2) takes substr(2, 2) and gives "ll". A start past
    // the end gives an empty text, not an error, and a count that is too long is cut by substr.
    if (start < 1 || count < 0) Fail(kInvalidCall, line, "Invalid procedure call or argument: 'Mid'");
    *out = Value::Str(static_cast<size_t>(start) > s.size()
                          ? ""
                          : s.substr(static_cast<size_t>(start - 1), static_cast<size_t>(count)));
  } else if (n == "instr" || n == "instrrev") {
    a = Args(e, f, 2, 4);
    // InStr([start,] text, find [, compare]); InStrRev(text, find [, start [, compare]]).
    size_t at = 0;
    std::string s, find;
    bool ignoreCase = false;
    if (n == "instr") {
      size_t k = 0;
      long long start = 1;
      // With three or more arguments the first is the start, so a compare mode can be given only
      // together with a start.
      if (a.size() >= 3) start = num(a[k++]);
      s = text(a[k++]);
      find = text(a[k++]);
      if (k < a.size()) ignoreCase = num(a[k]) == 1;
      if (start < 1) Fail(kInvalidCall, line, "Invalid procedure call or argument: 'InStr'");
      if (ignoreCase) {
        s = Lower(s);
        find = Lower(find);
      }
      // find works from 0 and the script from 1: InStr("abc", "b") finds index 1 and returns 2,
      // and 0 is left free to mean not found.
      size_t p = static_cast<size_t>(start - 1) <= s.size() ? s.find(find, static_cast<size_t>(start - 1))
                                                            : std::string::npos;
      at = p == std::string::npos ? 0 : p + 1;
    } else {
      s = text(a[0]);
      find = text(a[1]);
      long long start = a.size() > 2 ? num(a[2]) : -1;
      if (a.size() > 3) ignoreCase = num(a[3]) == 1;
      if (ignoreCase) {
        s = Lower(s);
        find = Lower(find);
      }
      size_t from = start < 0 ? std::string::npos : static_cast<size_t>(start - 1);
      size_t p = s.rfind(find, from);
      at = p == std::string::npos ? 0 : p + 1;
    }
    *out = Value::Num(static_cast<double>(at));
  } else if (n == "lcase" || n == "ucase") {
    a = Args(e, f, 1, 1);
    std::string s = text(a[0]);
    for (char& c : s)
      c = static_cast<char>(n == "lcase" ? tolower(static_cast<unsigned char>(c))
                                         : toupper(static_cast<unsigned char>(c)));
    *out = Value::Str(s);
  } else if (n == "trim" || n == "ltrim" || n == "rtrim") {
    a = Args(e, f, 1, 1);
    std::string s = text(a[0]);
    size_t b = 0, z = s.size();
    // Only the space character is trimmed; tabs and line ends stay. Stopping at b keeps an
    // all-space text from being trimmed twice.
    if (n != "rtrim")
      while (b < z && s[b] == ' ') ++b;
    if (n != "ltrim")
      while (z > b && s[z - 1] == ' ') --z;
    *out = Value::Str(s.substr(b, z - b));
  } else if (n == "replace") {
    a = Args(e, f, 3, 3);
    std::string s = text(a[0]), find = text(a[1]), with = text(a[2]), r;
    // An empty search text would match at every position without moving forward, so the loop would
    // not end; the text is returned unchanged instead.
    if (find.empty()) {
      r = s;
    } else {
      size_t from = 0;
      for (size_t p; (p = s.find(find, from)) != std::string::npos; from = p + find.size()) {
        r += s.substr(from, p - from) + with;
        // Tested on every replacement, as a short search text and a long replacement can multiply
        // the size well before the final check.
        if (r.size() > kMaxText) Fail(kOutOfMemory, line, "Out of memory");
      }
      r += s.substr(from);
    }
    *out = Checked(std::move(r), line);
  } else if (n == "space") {
    a = Args(e, f, 1, 1);
    const long long k = num(a[0]);
    // Tested before the text is built, so a huge count costs no memory.
    if (k < 0 || static_cast<size_t>(k) > kMaxText) Fail(kInvalidCall, line, "Invalid procedure call or argument: 'Space'");
    *out = Value::Str(std::string(static_cast<size_t>(k), ' '));
  } else if (n == "chr") {
    a = Args(e, f, 1, 1);
    const long long k = num(a[0]);
    if (k < 0 || k > 255) Fail(kInvalidCall, line, "Invalid procedure call or argument: 'Chr'");
    *out = Value::Str(std::string(1, static_cast<char>(k)));
  } else if (n == "asc") {
    a = Args(e, f, 1, 1);
    std::string s = text(a[0]);
    if (s.empty()) Fail(kInvalidCall, line, "Invalid procedure call or argument: 'Asc'");
    *out = Value::Num(static_cast<unsigned char>(s[0]));
  } else if (n == "strcomp") {
    a = Args(e, f, 2, 3);
    std::string x = text(a[0]), y = text(a[1]);
    if (a.size() > 2 && num(a[2]) == 1) {
      x = Lower(x);
      y = Lower(y);
    }
    const int c = x.compare(y);
    *out = Value::Num(c < 0 ? -1 : c > 0 ? 1 : 0);
  } else if (n == "cstr") {
    a = Args(e, f, 1, 1);
    *out = Value::Str(text(a[0]));
  } else if (n == "cint" || n == "clng") {
    a = Args(e, f, 1, 1);
    *out = Value::Num(static_cast<double>(num(a[0])));
  } else if (n == "cdbl") {
    a = Args(e, f, 1, 1);
    *out = Value::Num(ToNumber(a[0], line));
  } else if (n == "cbool") {
    a = Args(e, f, 1, 1);
    *out = Value::Bool(ToBool(a[0], line));
  } else if (n == "int" || n == "fix" || n == "abs") {
    a = Args(e, f, 1, 1);
    const double x = ToNumber(a[0], line);
    *out = Value::Num(n == "int" ? std::floor(x) : n == "fix" ? std::trunc(x) : std::fabs(x));
  } else if (n == "isempty" || n == "isnull" || n == "isobject" || n == "isarray" ||
             n == "isnumeric") {
    a = Args(e, f, 1, 1);
    const Value& v = a[0];
    bool r = false;
    if (n == "isempty") r = v.kind == Value::Kind::Empty;
    if (n == "isnull") r = v.kind == Value::Kind::Null;
    if (n == "isobject") r = IsObjectLike(v);
    if (n == "isarray") r = v.kind == Value::Kind::Array;
    if (n == "isnumeric") r = v.kind != Value::Kind::Empty && IsNumeric(v);
    *out = Value::Bool(r);
  } else if (n == "array") {
    a = Args(e, f, 0, kMaxArray);
    out->kind = Value::Kind::Array;
    out->array = std::make_shared<Array>(std::move(a));
  } else if (n == "split") {
    a = Args(e, f, 1, 2);
    std::string s = text(a[0]), sep = a.size() > 1 ? text(a[1]) : " ";
    auto parts = std::make_shared<Array>();
    // An empty text gives an array with no elements, whose UBound is -1. Otherwise there is one
    // more part than there are separators: "a,,b" split at "," gives "a", an empty text and "b".
    if (!s.empty()) {
      size_t from = 0;
      for (size_t p; !sep.empty() && (p = s.find(sep, from)) != std::string::npos; from = p + sep.size()) {
        parts->push_back(Value::Str(s.substr(from, p - from)));
        if (parts->size() > kMaxArray) Fail(kOutOfMemory, line, "Out of memory");
      }
      parts->push_back(Value::Str(s.substr(from)));
    }
    out->kind = Value::Kind::Array;
    out->array = parts;
  } else if (n == "join") {
    a = Args(e, f, 1, 2);
    if (a[0].kind != Value::Kind::Array) Fail(kTypeMismatch, line, "Type mismatch: 'Join'");
    std::string sep = a.size() > 1 ? text(a[1]) : " ", r;
    for (size_t i = 0; i < a[0].array->size(); ++i) {
      if (i) r += sep;
      r += text((*a[0].array)[i]);
      // Checked after each element, because one long text repeated through an array would pass the
      // limit long before the loop ends.
      if (r.size() > kMaxText) Fail(kOutOfMemory, line, "Out of memory");
    }
    *out = Value::Str(r);
  } else if (n == "ubound" || n == "lbound") {
    a = Args(e, f, 1, 1);
    if (a[0].kind != Value::Kind::Array) Fail(kTypeMismatch, line, "Type mismatch: '" + e.spelling + "'");
    *out = Value::Num(n == "lbound" ? 0 : static_cast<double>(a[0].array->size()) - 1);
  } else if (n == "createobject") {
    a = Args(e, f, 1, 1);
    const std::string name = text(a[0]);
    // Only classes listed by the host can be created, matched in any letter case. A class without
    // a create function, or one whose create returns null, ends in the same error as an unknown
    // name.
    for (int i = 0; i < host_.classCount; ++i) {
      const ScriptClass* cls = host_.classes[i];
      if (strcasecmp(cls->name, name.c_str()) != 0) continue;
      void* object = cls->create ? cls->create(cls->context) : nullptr;
      if (object == nullptr) break;
      out->kind = Value::Kind::Object;
      out->object = std::make_shared<HostObject>(cls, object);
      return true;
    }
    Fail(kCannotCreate, line, "ActiveX component can't create object: '" + name + "'");
  } else if (n == "msgbox" || n == "inputbox") {
    a = Args(e, f, 1, 5);
    // The arguments have already been evaluated at this point, so their side effects happen even
    // when the host does not allow UI.
    if (!host_.allowUI) Fail(kPermissionDenied, line, "Permission denied: '" + e.spelling + "'");
    // No window is shown and nothing waits for the user: the prompt goes to stderr and a fixed
    // answer is returned.
    fprintf(stderr, "%s\n", text(a[0]).c_str());
    *out = n == "msgbox" ? Value::Num(1) : Value::Str("");
  } else {
    return false;
  }
  return true;
}

}  // namespace vb

// The handle type used by the Vb functions below; it wraps the Runner, which stays in its own
// namespace.
struct VbEngine {
  explicit VbEngine(const ScriptHost& host) : runner(host) {}
  vb::Runner runner;
};

namespace {

// Runs step inside the engine's guard: an error raised by the script, or memory that ran out,
// becomes the Error object.
template <typename Step>
ScriptResult Guarded(VbEngine* e, DWORD timeout, ScriptError* error, Step step) {
  try {
    // The clock restarts for each entry, so time spent in an earlier AddCode does not count
    // against a later Run.
    e->runner.StartClock(timeout);
    step();
    return ScriptResult::Ok;
  } catch (const vb::Raised& r) {
    SetScriptError(error, r.number, r.line, r.description.c_str());
  } catch (const std::bad_alloc&) {
    // Running out of memory is not a Raised, so On Error Resume Next does not catch it and it
    // always ends the run. No script line is known, hence 0.
    SetScriptError(error, SCRIPT_ERR_MEMORY, 0, "Out of memory");
  }
  return ScriptResult::Error;
}

}  // namespace

// Returns null when the engine itself cannot be allocated. The host must not be null, as it is
// copied at once.
VbEngine* VbCreate(const ScriptHost* host) { return new (std::nothrow) VbEngine(*host); }

void VbDestroy(VbEngine* engine) { delete engine; }

// The code must be a terminated string and not null, since it is turned into a std::string.
// Globals set before an error keep their values.
ScriptResult VbAddCode(VbEngine* e, const char* code, DWORD timeout, ScriptError* error) {
  return Guarded(e, timeout, error, [&] { e->runner.AddCode(code); });
}

ScriptResult VbRun(VbEngine* e, const char* procedure, const char* const* args, int count,
                   DWORD timeout, std::string* result, ScriptError* error) {
  return Guarded(e, timeout, error, [&] {
    std::vector<vb::Value> values;
    // Every argument reaches the script as text, with a null pointer passed as an empty one. A
    // procedure that adds two of them with + therefore joins them unless it converts them first.
    for (int i = 0; i < count; ++i) values.push_back(vb::Value::Str(args[i] ? args[i] : ""));
    vb::Value v = e->runner.Run(procedure, values);
    // Reached only when the procedure finished without an error, so on failure result keeps what
    // it held. Empty, Null, objects and arrays have no text form here and give an empty result.
    switch (v.kind) {
      case vb::Value::Kind::Boolean: *result = v.boolean ? "True" : "False"; break;
      case vb::Value::Kind::Number: *result = vb::NumberText(v.number); break;
      case vb::Value::Kind::Text: *result = v.text; break;
      default: result->clear(); break;
    }
  });
}
