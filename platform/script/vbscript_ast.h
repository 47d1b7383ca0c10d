// The "VBScript" interpreter's program form: values, expressions, statements and procedures,
// as the parser builds them from the text and the runner executes them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/script/script.h"

namespace vb {

// A host object made by CreateObject; its class destroys it with the last reference.
struct HostObject {
  HostObject(const ScriptClass* c, void* o) : cls(c), object(o) {}
  HostObject(const HostObject&) = delete;
  HostObject& operator=(const HostObject&) = delete;
  const ScriptClass* cls;
  void* object;
  ~HostObject() {
    if (cls != nullptr && cls->destroy != nullptr && object != nullptr) cls->destroy(object);
  }
};

struct Value;
using Array = std::vector<Value>;

struct Value {
  enum class Kind { Empty, Null, Boolean, Number, Text, Object, Nothing, Array, ErrObject };
  Kind kind = Kind::Empty;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::shared_ptr<HostObject> object;
  std::shared_ptr<Array> array;

  static Value Bool(bool b) { Value v; v.kind = Kind::Boolean; v.boolean = b; return v; }
  static Value Num(double n) { Value v; v.kind = Kind::Number; v.number = n; return v; }
  static Value Str(std::string s) { Value v; v.kind = Kind::Text; v.text = std::move(s); return v; }
  static Value Of(Kind k) { Value v; v.kind = k; return v; }
};

// A runtime or syntax error raised inside the interpreter; never leaves the engine.
struct Raised {
  uint32_t number;  // the Error object's number (0x800A0000 + the language's error number)
  int line;
  std::string description;
  bool fatal;       // the time limit: On Error Resume Next does not catch it
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  enum class Kind { Literal, Name, Member, Unary, Binary } kind;
  int line = 0;
  Value literal;                 // Literal
  std::string name;              // Name, Member: lower case
  std::string spelling;          // as written (for messages and host members)
  ExprPtr object;                // Member: the object; Unary, Binary: the (left) operand
  ExprPtr right;                 // Binary
  std::vector<ExprPtr> args;     // Name, Member
  bool parens = false;           // Name, Member: an argument list was written
  std::string op;                // Unary, Binary: lower case ("-", "not", "&", "and", "<=" ...)
};

struct Stmt;
using Block = std::vector<std::unique_ptr<Stmt>>;

struct Stmt {
  enum class Kind {
    Assign, Call, If, For, ForEach, Do, Exit, Dim, ReDim, Const, OnError, Select
  } kind;
  int line = 0;
  // Assign: target = value (set: an object assignment). Call: target. Const: name = value.
  ExprPtr target;
  ExprPtr value;
  bool set = false;
  // If: conditions[i] guards blocks[i]; elseBlock when none held. Select: value is the tested
  // expression, caseValues[i] the values of blocks[i].
  std::vector<ExprPtr> conditions;
  std::vector<Block> blocks;
  std::vector<std::vector<ExprPtr>> caseValues;
  Block elseBlock;
  bool hasElse = false;
  // For: name = from To to Step step; ForEach: name In value. Do: pre/post condition.
  std::string name;
  ExprPtr from, to, step;
  Block body;
  int preKind = 0;   // Do: 0 none, 1 While, 2 Until
  int postKind = 0;
  ExprPtr preCondition, postCondition;
  // Exit: "function", "sub", "for", "do". OnError: resume next or goto 0.
  std::string exitWhat;
  bool resumeNext = false;
  // Dim, ReDim: names, each with its upper bound when an array (null: a plain variable).
  std::vector<std::string> names;
  std::vector<ExprPtr> bounds;
  std::vector<bool> isArray;
  bool preserve = false;
};

struct Param {
  std::string name;  // lower case
  bool byVal = false;
};

struct Procedure {
  std::string name;      // lower case
  std::string spelling;
  bool isFunction = false;
  std::vector<Param> params;
  Block body;
  int line = 0;
};

struct Program {
  std::vector<std::unique_ptr<Procedure>> procedures;
  Block statements;  // the top level
  bool optionExplicit = false;
};

// Parses text into program; a syntax error is thrown as Raised.
void Parse(const std::string& text, Program* program);

}  // namespace vb
