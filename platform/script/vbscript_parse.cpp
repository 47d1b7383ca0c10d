// The "VBScript" parser: the text as tokens, then statements and procedures.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/script/vbscript_ast.h"

namespace vb {
namespace {

// One token of the text. Only Name fills spelling, and only Number gives number a value; a
// Number's text is empty. The line is where the token stands and ends up in the line of
// statements, expressions and error messages.
struct Token {
  enum class Kind { Name, Number, Text, Symbol, Newline, End } kind;
  std::string text;   // Name: lower case; Symbol: the symbol; Text: the characters
  std::string spelling;
  double number = 0;
  int line = 0;
};

// Throws Raised with fatal false. Because it is declared noreturn, callers such as ParsePrimary
// can end a switch case with it and fall through nowhere.
[[noreturn]] void SyntaxError(int line, const std::string& what) {
  throw Raised{SCRIPT_ERR_SYNTAX, line, what, false};
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text as tokens. Lines end statements; "_" at a line's end continues it; "'" and "Rem"
// start comments; ":" separates statements on one line (a Newline token).
std::vector<Token> Tokenize(const std::string& s) {
  std::vector<Token> out;
  int line = 1;
  size_t i = 0;
  // Captures line by reference, so each token gets the line current at the time of the push. The
  // number is pushed as 0 and the two numeric branches set it afterwards through out.back().
  auto push = [&](Token::Kind kind, std::string text, std::string spelling = "") {
    Token t{kind, std::move(text), std::move(spelling), 0, line};
    out.push_back(std::move(t));
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '\n' || c == ':') {
      // Pushed before the line count goes up, so a Newline token from a line break carries the
      // line it ends and the following token a later one. After ":" both have the same line.
      // ParseIf tells the two apart by this.
      push(Token::Kind::Newline, "");
      if (c == '\n') ++line;
      ++i;
    } else if (c == '\'') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '_' && (i + 1 >= s.size() || s[i + 1] == '\r' || s[i + 1] == '\n' ||
                            s[i + 1] == ' ' || s[i + 1] == '\t') &&
               (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) {
      // A continuation: skip to the next line.
      size_t j = i + 1;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\r')) ++j;
      // Only blanks may stand between the "_" and the line break, so "_ x" is an error.
      if (j < s.size() && s[j] != '\n') SyntaxError(line, "Invalid character");
      // No Newline token is pushed, so the statement goes on with the next line. When the text
      // ends right after the "_", i becomes s.size() + 1, which still ends the outer loop.
      i = j + 1;
      ++line;
    } else if (c == '"') {
      std::string text;
      ++i;
      for (;;) {
        // A string cannot span lines; the line break is tested before the character is taken, so
        // the error names the line where the string was opened.
        if (i >= s.size() || s[i] == '\n') SyntaxError(line, "Unterminated string constant");
        if (s[i] == '"') {
          // A doubled quote stands for one quote and does not end the string: "a""b" yields the
          // four source characters between the outer quotes as the three characters a, quote, b.
          if (i + 1 < s.size() && s[i + 1] == '"') {
            text += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        text += s[i++];
      }
      push(Token::Kind::Text, text);
    } else if (isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && i + 1 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1])) &&
                (out.empty() || out.back().kind != Token::Kind::Name))) {
      const char* start = s.c_str() + i;
      char* end = nullptr;
      // strtod also takes a fraction and an exponent, so 1.5e3 is one token worth 1500; end tells
      // how many characters it used.
      const double n = strtod(start, &end);
      push(Token::Kind::Number, "");
      out.back().number = n;
      i += static_cast<size_t>(end - start);
      // A number must not run into a word: in 12ab strtod stops at the "a", and without this test
      // the text would split into a number and a name.
      if (i < s.size() && (isalpha(static_cast<unsigned char>(s[i])) || s[i] == '_'))
        SyntaxError(line, "Expected end of statement");
    } else if (c == '&' && i + 1 < s.size() && (s[i + 1] == 'h' || s[i + 1] == 'H')) {
      size_t j = i + 2;
      unsigned long long n = 0;
      // The limit is tested before each digit. Ten significant digits always stay below 2^40, so
      // at most eleven enter n; it stays below 2^44, which neither overflows the integer nor loses
      // digits as a double. &HFF gives 15, then 15 * 16 + 15 = 255.
      while (j < s.size() && isxdigit(static_cast<unsigned char>(s[j])) && n < (1ull << 40))
        n = n * 16 + static_cast<unsigned long long>(
                         isdigit(static_cast<unsigned char>(s[j])) ? s[j] - '0'
                                                                   : (tolower(s[j]) - 'a' + 10)),
        ++j;
      // j has not moved past the prefix, so no hexadecimal digit followed "&H".
      if (j == i + 2) SyntaxError(line, "Syntax error");
      push(Token::Kind::Number, "");
      out.back().number = static_cast<double>(n);
      i = j;
    } else if (isalpha(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (j < s.size() && (isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      std::string spelling = s.substr(i, j - i);
      std::string name = Lower(spelling);
      i = j;
      // Compared as a whole word, so "remark" remains an ordinary name. The skip stops before the
      // line break, which then still produces the Newline that ends the statement.
      if (name == "rem") {
        while (i < s.size() && s[i] != '\n') ++i;
        continue;
      }
      push(Token::Kind::Name, name, spelling);
    } else {
      static const char* const kTwo[] = {"<=", ">=", "<>"};
      // Starts as the single character and is replaced when a two-character symbol begins here, so
      // "<=" is one token and not "<" followed by "=". Near the end of the text compare sees a
      // shorter piece and does not match.
      std::string sym(1, c);
      for (const char* two : kTwo)
        if (s.compare(i, 2, two) == 0) sym = two;
      if (strchr("()+-*/\\^&=<>,.", c) == nullptr) SyntaxError(line, "Invalid character");
      push(Token::Kind::Symbol, sym);
      i += sym.size();
    }
  }
  // The extra Newline ends a last statement that has no line break after it. End is the sentinel
  // that Peek, PeekAt and Next rely on, so the vector is never empty, even for an empty text.
  push(Token::Kind::Newline, "");
  push(Token::Kind::End, "");
  return out;
}

// A recursive descent parser over the finished token vector. Methods look at the current token,
// consume it with Next and throw through SyntaxError at the first mistake; there is no recovery.
// The vector does not change after construction, so references returned by Peek stay valid while
// the position moves on.
class Parser {
 public:
  Parser(std::vector<Token> tokens, Program* program)
      : t_(std::move(tokens)), program_(program) {}

  // Reads the top level until End. Procedures go into their own list wherever they stand in the
  // text, while the other statements keep their order. Procedures are recognized only here, since
  // ParseBlock rejects them inside a block.
  void ParseProgram() {
    for (;;) {
      SkipNewlines();
      if (Peek().kind == Token::Kind::End) break;
      if (IsName("option")) {
        Next();
        ExpectName("explicit");
        program_->optionExplicit = true;
        EndOfStatement();
        continue;
      }
      if (IsName("public") || IsName("private")) {
        // The modifier itself is dropped. Before a procedure it is skipped and the procedure is
        // read by the test below; otherwise the words after it are read as a Dim, so "Private a,
        // b" equals "Dim a, b".
        if (PeekAt(1).kind == Token::Kind::Name &&
            (PeekAt(1).text == "function" || PeekAt(1).text == "sub")) {
          Next();
        } else {
          Next();
          program_->statements.push_back(ParseDim(false));
          continue;
        }
      }
      if (IsName("function") || IsName("sub")) {
        program_->procedures.push_back(ParseProcedure());
        continue;
      }
      program_->statements.push_back(ParseStatement());
    }
  }

 private:
  const Token& Peek() const { return t_[pos_]; }
  // Looks ahead without consuming. Past the end it returns the last token, which is End, so
  // callers need no range check.
  const Token& PeekAt(size_t k) const {
    return pos_ + k < t_.size() ? t_[pos_ + k] : t_.back();
  }
  // Never moves past End, so pos_ stays a valid index however often this is called.
  Token Next() {
    Token t = t_[pos_];
    if (pos_ + 1 < t_.size()) ++pos_;
    return t;
  }
  // The name must be given in lower case, as Name tokens store their text that way. A string
  // literal with the same characters does not match, because its kind is Text.
  bool IsName(const char* name) const {
    return Peek().kind == Token::Kind::Name && Peek().text == name;
  }
  bool IsSymbol(const char* sym) const {
    return Peek().kind == Token::Kind::Symbol && Peek().text == sym;
  }
  // Inside a one-line If, "Else" ends a statement just as a line break does: in "If c Then f Else
  // g" the call of f has no arguments.
  bool IsEndOfStatement() const {
    return Peek().kind == Token::Kind::Newline || Peek().kind == Token::Kind::End ||
           (singleLineIf_ > 0 && IsName("else"));
  }
  void ExpectName(const char* name) {
    if (!IsName(name)) SyntaxError(Peek().line, std::string("Expected '") + name + "'");
    Next();
  }
  void ExpectSymbol(const char* sym) {
    if (!IsSymbol(sym)) SyntaxError(Peek().line, std::string("Expected '") + sym + "'");
    Next();
  }
  // Returns the lower-case name. A caller that also needs the name as written must copy the
  // spelling from Peek first, as ParseProcedure and ParseChain do.
  std::string ExpectIdentifier() {
    if (Peek().kind != Token::Kind::Name || IsReserved(Peek().text))
      SyntaxError(Peek().line, "Expected identifier");
    return Next().text;
  }
  // Only checks; the Newline is left in place. ParseIf needs to see it to decide whether its line
  // goes on, and the other loops drop it with SkipNewlines.
  void EndOfStatement() {
    if (Peek().kind == Token::Kind::Newline || Peek().kind == Token::Kind::End) return;
    if (singleLineIf_ > 0 && IsName("else")) return;
    SyntaxError(Peek().line, "Expected end of statement");
  }
  void SkipNewlines() {
    while (Peek().kind == Token::Kind::Newline) Next();
  }
  // Words that cannot name a variable or procedure. Words such as "error", "explicit", "preserve"
  // and "goto" are not listed: they mean something only in their places and can serve as names
  // elsewhere. Member names after "." are not checked against this list.
  static bool IsReserved(const std::string& n) {
    static const char* const kWords[] = {
        "and", "or", "not", "xor", "mod", "is", "if", "then", "else", "elseif", "end", "for",
        "each", "in", "to", "step", "next", "do", "loop", "while", "until", "wend", "dim",
        "redim", "set", "call", "function", "sub", "exit", "const", "on", "select", "case",
        "true", "false", "empty", "null", "nothing", "byval", "byref", "public", "private"};
    for (const char* w : kWords)
      if (n == w) return true;
    return false;
  }

  std::unique_ptr<Procedure> ParseProcedure() {
    auto p = std::make_unique<Procedure>();
    p->line = Peek().line;
    p->isFunction = Next().text == "function";
    p->spelling = Peek().spelling;
    p->name = ExpectIdentifier();
    if (IsSymbol("(")) {
      Next();
      while (!IsSymbol(")")) {
        Param param;
        if (IsName("byval")) {
          Next();
          param.byVal = true;
        } else if (IsName("byref")) {
          Next();
        }
        param.name = ExpectIdentifier();
        p->params.push_back(param);
        if (!IsSymbol(",")) break;
        Next();
      }
      ExpectSymbol(")");
    }
    EndOfStatement();
    // The body must be closed by the word that opened it, so a Function ended by "End Sub" is a
    // syntax error.
    const char* closing = p->isFunction ? "function" : "sub";
    p->body = ParseBlock({}, closing);
    ExpectName("end");
    ExpectName(closing);
    EndOfStatement();
    return p;
  }

  // Statements up to one of the stop words (or "end <endWord>"), which is left for the caller.
  static std::string Capitalized(const char* word) {
    std::string w = word;
    if (!w.empty()) w[0] = static_cast<char>(toupper(static_cast<unsigned char>(w[0])));
    return w;
  }

  // Returns with the closing word still current, so the caller can see which one it was. With the
  // stops "elseif" and "else" and the end word "if", it returns at ElseIf, Else or End If. Without
  // an end word, as in loops, an "end" is always an error.
  Block ParseBlock(std::vector<const char*> stops, const char* endWord = nullptr) {
    Nest nest(this);
    Block block;
    // Built once from the end word or else the first stop, so a missing end and a wrong one give
    // the same message, such as "Expected 'End If'" or "Expected 'Next'".
    const std::string expected =
        std::string("Expected '") +
        (endWord ? "End " + Capitalized(endWord) : Capitalized(stops.empty() ? "end" : stops[0])) +
        "'";
    for (;;) {
      SkipNewlines();
      if (Peek().kind == Token::Kind::End) SyntaxError(Peek().line, expected);
      if (IsName("end")) {
        if (endWord != nullptr && PeekAt(1).kind == Token::Kind::Name && PeekAt(1).text == endWord)
          return block;
        SyntaxError(Peek().line, expected);
      }
      // Must come before ParseStatement, which would reject these words because they are reserved
      // and begin no statement.
      for (const char* stop : stops)
        if (IsName(stop)) return block;
      if (IsName("function") || IsName("sub"))
        SyntaxError(Peek().line, "Syntax error: procedures cannot be nested");
      block.push_back(ParseStatement());
    }
  }

  // Takes the line of the current token, so callers use it before consuming the keyword. ParseDim
  // runs after its keyword is consumed and records the line of the token that follows.
  std::unique_ptr<Stmt> NewStmt(Stmt::Kind kind) {
    auto s = std::make_unique<Stmt>();
    s->kind = kind;
    s->line = Peek().line;
    return s;
  }

  std::unique_ptr<Stmt> ParseStatement() {
    operators_ = 0;  // counted per statement
    // t and w refer into the token vector and keep naming the first word of the statement even
    // after Next.
    const Token& t = Peek();
    if (t.kind != Token::Kind::Name) SyntaxError(t.line, "Expected statement");
    const std::string& w = t.text;
    if (w == "dim") {
      Next();
      return ParseDim(false);
    }
    if (w == "redim") {
      Next();
      return ParseDim(true);
    }
    if (w == "const") return ParseConst();
    if (w == "set") {
      auto s = NewStmt(Stmt::Kind::Assign);
      Next();
      s->set = true;
      s->target = ParseChain();
      ExpectSymbol("=");
      s->value = ParseExpression();
      EndOfStatement();
      return s;
    }
    if (w == "if") return ParseIf();
    if (w == "for") return ParseFor();
    if (w == "do") return ParseDo();
    if (w == "while") return ParseWhile();
    if (w == "select") return ParseSelect();
    if (w == "exit") {
      auto s = NewStmt(Stmt::Kind::Exit);
      Next();
      if (!(IsName("function") || IsName("sub") || IsName("for") || IsName("do")))
        SyntaxError(Peek().line, "Expected 'Function', 'Sub', 'For' or 'Do'");
      s->exitWhat = Next().text;
      EndOfStatement();
      return s;
    }
    if (w == "on") {
      auto s = NewStmt(Stmt::Kind::OnError);
      Next();
      ExpectName("error");
      if (IsName("resume")) {
        Next();
        ExpectName("next");
        s->resumeNext = true;
      } else {
        ExpectName("goto");
        if (Peek().kind != Token::Kind::Number || Peek().number != 0)
          SyntaxError(Peek().line, "Expected '0'");
        Next();
      }
      EndOfStatement();
      return s;
    }
    if (w == "call") {
      auto s = NewStmt(Stmt::Kind::Call);
      Next();
      s->target = ParseChain();
      EndOfStatement();
      return s;
    }
    // What remains here are reserved words that begin no statement, such as a stray "Next" or
    // "Loop".
    if (IsReserved(w)) SyntaxError(t.line, "Expected statement");
    // An assignment, or a call with or without parentheses.
    auto s = NewStmt(Stmt::Kind::Assign);
    s->target = ParseChain();
    // The first "=" after the chain is the assignment and any later one compares: "x = y = 2"
    // assigns the result of y = 2 to x. An indexed target such as a(1) keeps its index in the args
    // of the target.
    if (IsSymbol("=")) {
      Next();
      s->value = ParseExpression();
      EndOfStatement();
      return s;
    }
    s->kind = Stmt::Kind::Call;
    if (!IsEndOfStatement()) {
      // "Name arg, arg": the arguments without parentheses. A chain that took "(x)" as its
      // arguments and is followed by ", y" was "Name (x), y".
      if (s->target->parens && s->target->args.size() == 1 && IsSymbol(","))
        Next();
      else if (s->target->parens)
        SyntaxError(Peek().line, "Expected end of statement");
      // Adds to any argument the chain already took. "f (x), y" arrives with x in args and its
      // comma consumed, and ends with x and y; "f x, y" starts from an empty list.
      for (;;) {
        s->target->args.push_back(ParseExpression());
        if (!IsSymbol(",")) break;
        Next();
      }
    }
    // Set even for a bare name, so the statements "f" and "f()" give the same tree.
    s->target->parens = true;
    EndOfStatement();
    return s;
  }

  // Each round adds one entry to names, isArray and bounds, which must stay the same length
  // because they are matched by index. "Dim a, b(), c(3)" gives isArray false, true, true and
  // bounds null, null, 3. Both a plain variable and an array without a size have a null bound, so
  // isArray must be asked first.
  std::unique_ptr<Stmt> ParseDim(bool redim) {
    auto s = NewStmt(redim ? Stmt::Kind::ReDim : Stmt::Kind::Dim);
    if (redim && IsName("preserve")) {
      Next();
      s->preserve = true;
    }
    for (;;) {
      s->names.push_back(ExpectIdentifier());
      if (IsSymbol("(")) {
        Next();
        s->isArray.push_back(true);
        if (IsSymbol(")")) {
          if (redim) SyntaxError(Peek().line, "Expected expression");
          s->bounds.push_back(nullptr);
        } else {
          s->bounds.push_back(ParseExpression());
        }
        if (IsSymbol(",")) SyntaxError(Peek().line, "Arrays have one dimension here");
        ExpectSymbol(")");
      } else {
        if (redim) SyntaxError(Peek().line, "Expected '('");
        s->isArray.push_back(false);
        s->bounds.push_back(nullptr);
      }
      if (!IsSymbol(",")) break;
      Next();
    }
    EndOfStatement();
    return s;
  }

  std::unique_ptr<Stmt> ParseConst() {
    auto s = NewStmt(Stmt::Kind::Const);
    Next();
    s->name = ExpectIdentifier();
    ExpectSymbol("=");
    s->value = ParseExpression();
    EndOfStatement();
    return s;
  }

  std::unique_ptr<Stmt> ParseIf() {
    auto s = NewStmt(Stmt::Kind::If);
    Next();
    s->conditions.push_back(ParseExpression());
    ExpectName("then");
    // What follows Then chooses the form: a Newline means a block closed by End If, anything else
    // the one-line form. A comment after Then still leaves the Newline and so the block form.
    if (Peek().kind != Token::Kind::Newline) {
      // One line: "If c Then a : b Else d".
      ++singleLineIf_;
      Block then;
      while (!IsEndOfStatement()) {
        then.push_back(ParseStatement());
        // A Newline followed by a token of the same line came from ":", so the If goes on with the
        // next statement. At a real line break the next token has a later line, the Newline stays
        // and ends the branch.
        if (Peek().kind == Token::Kind::Newline && PeekAt(0).line == PeekAt(1).line &&
            PeekAt(1).kind != Token::Kind::End && PeekAt(1).kind != Token::Kind::Newline)
          Next();  // ":" between statements of the line
      }
      s->blocks.push_back(std::move(then));
      if (IsName("else")) {
        Next();
        s->hasElse = true;
        while (Peek().kind != Token::Kind::Newline && Peek().kind != Token::Kind::End) {
          s->elseBlock.push_back(ParseStatement());
          if (Peek().kind == Token::Kind::Newline && PeekAt(0).line == PeekAt(1).line &&
              PeekAt(1).kind != Token::Kind::End && PeekAt(1).kind != Token::Kind::Newline)
            Next();
        }
      }
      // Lowered before EndOfStatement, so that an "Else" is accepted there only if another
      // one-line If is still open around this one.
      --singleLineIf_;
      if (IsName("end") && PeekAt(1).kind == Token::Kind::Name && PeekAt(1).text == "if") {
        Next();
        Next();
      }
      EndOfStatement();
      return s;
    }
    // Each condition is pushed just before its block, which keeps conditions[i] and blocks[i]
    // paired through any number of ElseIf parts.
    s->blocks.push_back(ParseBlock({"elseif", "else"}, "if"));
    for (;;) {
      if (IsName("elseif")) {
        Next();
        s->conditions.push_back(ParseExpression());
        ExpectName("then");
        EndOfStatement();
        s->blocks.push_back(ParseBlock({"elseif", "else"}, "if"));
      } else if (IsName("else")) {
        Next();
        EndOfStatement();
        s->hasElse = true;
        // Has no stop words, so after Else only End If closes the block; a second Else or an
        // ElseIf is rejected as a statement.
        s->elseBlock = ParseBlock({}, "if");
      } else {
        break;
      }
    }
    ExpectName("end");
    ExpectName("if");
    EndOfStatement();
    return s;
  }

  std::unique_ptr<Stmt> ParseFor() {
    auto s = NewStmt(Stmt::Kind::For);
    Next();
    if (IsName("each")) {
      Next();
      s->kind = Stmt::Kind::ForEach;
      s->name = ExpectIdentifier();
      ExpectName("in");
      s->value = ParseExpression();
    } else {
      s->name = ExpectIdentifier();
      ExpectSymbol("=");
      s->from = ParseExpression();
      ExpectName("to");
      s->to = ParseExpression();
      if (IsName("step")) {
        Next();
        s->step = ParseExpression();
      }
    }
    EndOfStatement();
    s->body = ParseBlock({"next"});
    ExpectName("next");
    // The variable after Next is optional. Another name is not consumed and then fails in
    // EndOfStatement. Both sides are lower case, so "For I" matches "Next i".
    if (Peek().kind == Token::Kind::Name && Peek().text == s->name) Next();
    EndOfStatement();
    return s;
  }

  // Reads an optional While or Until with its expression and returns 1 or 2, the codes kept in
  // preKind and postKind. With neither word it returns 0, consumes nothing and leaves the
  // condition null.
  int LoopCondition(ExprPtr* condition) {
    if (IsName("while") || IsName("until")) {
      const int kind = Next().text == "while" ? 1 : 2;
      *condition = ParseExpression();
      return kind;
    }
    return 0;
  }

  std::unique_ptr<Stmt> ParseDo() {
    auto s = NewStmt(Stmt::Kind::Do);
    Next();
    s->preKind = LoopCondition(&s->preCondition);
    EndOfStatement();
    s->body = ParseBlock({"loop"});
    ExpectName("loop");
    s->postKind = LoopCondition(&s->postCondition);
    if (s->preKind != 0 && s->postKind != 0) SyntaxError(s->line, "Loop with two conditions");
    EndOfStatement();
    return s;
  }

  // Stored as a Do loop with a While condition in front, so While ... Wend needs no statement kind
  // of its own.
  std::unique_ptr<Stmt> ParseWhile() {
    auto s = NewStmt(Stmt::Kind::Do);
    Next();
    s->preKind = 1;
    s->preCondition = ParseExpression();
    EndOfStatement();
    s->body = ParseBlock({"wend"});
    ExpectName("wend");
    EndOfStatement();
    return s;
  }

  std::unique_ptr<Stmt> ParseSelect() {
    auto s = NewStmt(Stmt::Kind::Select);
    Next();
    ExpectName("case");
    s->value = ParseExpression();
    EndOfStatement();
    // Blank lines and comment lines may stand between the head and the first Case.
    SkipNewlines();
    while (IsName("case")) {
      Next();
      if (IsName("else")) {
        Next();
        EndOfStatement();
        s->hasElse = true;
        s->elseBlock = ParseBlock({"case"}, "select");
        // Case Else must come last: a further Case fails at the expected "End" below.
        break;
      }
      std::vector<ExprPtr> values;
      for (;;) {
        values.push_back(ParseExpression());
        if (!IsSymbol(",")) break;
        Next();
      }
      EndOfStatement();
      // Pushed together with the block that follows, so caseValues[i] belongs to blocks[i]. "Case
      // 1, 2" gives one entry with two values.
      s->caseValues.push_back(std::move(values));
      s->blocks.push_back(ParseBlock({"case"}, "select"));
    }
    ExpectName("end");
    ExpectName("select");
    EndOfStatement();
    return s;
  }

  // A name with members and argument lists: a.b(1).c
  ExprPtr ParseChain() {
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::Name;
    e->line = Peek().line;
    e->spelling = Peek().spelling;
    e->name = ExpectIdentifier();
    // The tree grows outward: for a.b(1).c the name a becomes the object of b, which takes the
    // argument 1, and b becomes the object of c. The node returned is the last member.
    for (;;) {
      if (IsSymbol("(")) {
        // One node holds one argument list, so "a(1)(2)" is an error, while "a(1).b(2)" passes
        // because the member is a new node.
        if (e->parens) SyntaxError(Peek().line, "Expected end of statement");
        Next();
        e->parens = true;
        while (!IsSymbol(")")) {
          e->args.push_back(ParseExpression());
          if (!IsSymbol(",")) break;
          Next();
        }
        ExpectSymbol(")");
      } else if (IsSymbol(".")) {
        // A member chains to the left as an operator does.
        if (++operators_ > kMaxOperators) SyntaxError(Peek().line, "Expression too complex");
        Next();
        auto m = std::make_unique<Expr>();
        m->kind = Expr::Kind::Member;
        m->line = Peek().line;
        if (Peek().kind != Token::Kind::Name) SyntaxError(Peek().line, "Expected identifier");
        m->spelling = Peek().spelling;
        m->name = Next().text;
        m->object = std::move(e);
        e = std::move(m);
      } else {
        return e;
      }
    }
  }

  ExprPtr Binary(const std::string& op, ExprPtr l, ExprPtr r, int line) {
    // Operators chain to the left: their number bounds the depth of the tree as well.
    if (++operators_ > kMaxOperators) SyntaxError(line, "Expression too complex");
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::Binary;
    e->op = op;
    e->line = line;
    e->object = std::move(l);
    e->right = std::move(r);
    return e;
  }
  ExprPtr Unary(const std::string& op, ExprPtr operand, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::Unary;
    e->op = op;
    e->line = line;
    e->object = std::move(operand);
    return e;
  }

  // Precedence, lowest first: Xor, Or, And, Not, comparisons and Is, &, + -, Mod, \, * /,
  // unary -, ^.
  // Nesting is bounded, so that no text can exhaust the stack of the parser or the runner.
  struct Nest {
    // Counts one level for as long as it lives, so each return path gives the level back. If the
    // constructor throws, the destructor does not run and the count stays raised, but the
    // exception also ends the parse.
    Parser* p;
    explicit Nest(Parser* parser) : p(parser) {
      if (++p->depth_ > kMaxNesting) SyntaxError(p->Peek().line, "Nesting too deep");
    }
    ~Nest() { --p->depth_; }
  };

  ExprPtr ParseExpression() {
    Nest nest(this);
    return ParseXor();
  }
  // The loosest level. Here and below, each level reads its operands with the next tighter one, so
  // "a Or b Xor c" groups as (a Or b) Xor c. The operator's line is saved as it is consumed,
  // before the right operand moves the position on.
  ExprPtr ParseXor() {
    ExprPtr l = ParseOr();
    while (IsName("xor")) {
      const int line = Next().line;
      l = Binary("xor", std::move(l), ParseOr(), line);
    }
    return l;
  }
  ExprPtr ParseOr() {
    ExprPtr l = ParseAnd();
    while (IsName("or")) {
      const int line = Next().line;
      l = Binary("or", std::move(l), ParseAnd(), line);
    }
    return l;
  }
  ExprPtr ParseAnd() {
    ExprPtr l = ParseNot();
    while (IsName("and")) {
      const int line = Next().line;
      l = Binary("and", std::move(l), ParseNot(), line);
    }
    return l;
  }
  // Looser than comparisons, so "Not a = b" means Not (a = b). "Not Not a" recurses without
  // passing through ParseExpression, hence its own Nest.
  ExprPtr ParseNot() {
    if (IsName("not")) {
      Nest nest(this);
      const int line = Next().line;
      return Unary("not", ParseNot(), line);
    }
    return ParseCompare();
  }
  ExprPtr ParseCompare() {
    ExprPtr l = ParseConcat();
    for (;;) {
      static const char* const kOps[] = {"=", "<>", "<", ">", "<=", ">="};
      std::string op;
      // IsSymbol compares the whole symbol, so "<" does not match a "<=" token and the order of
      // the list does not matter.
      for (const char* o : kOps)
        if (IsSymbol(o)) op = o;
      if (op.empty() && IsName("is")) op = "is";
      if (op.empty()) return l;
      const int line = Next().line;
      l = Binary(op, std::move(l), ParseConcat(), line);
    }
  }
  // Looser than "+", so "a & 1 + 2" groups as a & (1 + 2).
  ExprPtr ParseConcat() {
    ExprPtr l = ParseAdd();
    while (IsSymbol("&")) {
      const int line = Next().line;
      l = Binary("&", std::move(l), ParseAdd(), line);
    }
    return l;
  }
  // The loop groups to the left: 8 - 3 - 2 becomes (8 - 3) - 2 = 3. Recursing for the right
  // operand would give 8 - (3 - 2) = 7.
  ExprPtr ParseAdd() {
    ExprPtr l = ParseMod();
    while (IsSymbol("+") || IsSymbol("-")) {
      Token t = Next();
      l = Binary(t.text, std::move(l), ParseMod(), t.line);
    }
    return l;
  }
  ExprPtr ParseMod() {
    ExprPtr l = ParseIntDiv();
    while (IsName("mod")) {
      const int line = Next().line;
      l = Binary("mod", std::move(l), ParseIntDiv(), line);
    }
    return l;
  }
  ExprPtr ParseIntDiv() {
    ExprPtr l = ParseMul();
    while (IsSymbol("\\")) {
      const int line = Next().line;
      l = Binary("\\", std::move(l), ParseMul(), line);
    }
    return l;
  }
  ExprPtr ParseMul() {
    ExprPtr l = ParseNegate();
    while (IsSymbol("*") || IsSymbol("/")) {
      Token t = Next();
      l = Binary(t.text, std::move(l), ParseNegate(), t.line);
    }
    return l;
  }
  // The sign applies to the whole power, so -2 ^ 2 is -(2 ^ 2) = -4. A unary plus is consumed and
  // leaves no node. Repeated signs recurse here, so each one counts as a nesting level.
  ExprPtr ParseNegate() {
    if (IsSymbol("-") || IsSymbol("+")) {
      Nest nest(this);
      Token t = Next();
      ExprPtr operand = ParseNegate();
      return t.text == "-" ? Unary("-", std::move(operand), t.line) : std::move(operand);
    }
    return ParsePower();
  }
  // Groups to the left as well: 2 ^ 3 ^ 2 is (2 ^ 3) ^ 2 = 64, not 512.
  ExprPtr ParsePower() {
    ExprPtr l = ParsePrimary();
    while (IsSymbol("^")) {
      const int line = Next().line;
      l = Binary("^", std::move(l), ParsePrimary(), line);
    }
    return l;
  }
  ExprPtr Literal(Value v, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::Literal;
    e->literal = std::move(v);
    e->line = line;
    return e;
  }
  ExprPtr ParsePrimary() {
    const Token& t = Peek();
    const int line = t.line;
    switch (t.kind) {
      case Token::Kind::Number: {
        const double n = t.number;
        Next();
        return Literal(Value::Num(n), line);
      }
      case Token::Kind::Text: {
        std::string text = t.text;
        Next();
        return Literal(Value::Str(std::move(text)), line);
      }
      case Token::Kind::Symbol:
        // Parentheses leave no node of their own; the grouping shows only in the shape of the
        // tree.
        if (t.text == "(") {
          Next();
          ExprPtr e = ParseExpression();
          ExpectSymbol(")");
          return e;
        }
        SyntaxError(line, "Expected expression");
      case Token::Kind::Name: {
        // A new Value is already Empty, which is why the branch for "empty" has nothing to do.
        Value v;
        if (t.text == "true" || t.text == "false") {
          v = Value::Bool(t.text == "true");
        } else if (t.text == "empty") {
        } else if (t.text == "null") {
          v.kind = Value::Kind::Null;
        } else if (t.text == "nothing") {
          v.kind = Value::Kind::Nothing;
        } else {
          // Any other word starts a chain. A reserved word, as in "x = Then", fails there with
          // "Expected identifier".
          return ParseChain();
        }
        Next();
        return Literal(std::move(v), line);
      }
      // Newline or End: the operand is missing, as in "x =" at the end of a line.
      default:
        SyntaxError(line, "Expected expression");
    }
  }

  // Both bound the recursion of the parser and the runner; with these a statement runs on a
  // 512 KiB thread stack (vendrel-proxy's), also in a sanitizer build.
  static constexpr int kMaxNesting = 64;
  static constexpr int kMaxOperators = 500;  // operators and members in one statement
  std::vector<Token> t_;
  size_t pos_ = 0;
  // How many one-line Ifs are open; a count and not a flag, because they can nest.
  int singleLineIf_ = 0;
  // Shared by blocks and expressions: inside 60 nested blocks an expression has 4 levels left.
  int depth_ = 0;
  int operators_ = 0;
  // Not owned; it must outlive the parser.
  Program* program_;
};

}  // namespace

// Tokenize goes through the whole text first, so a bad character anywhere raises before program is
// touched. An error found by the parser leaves in program what the earlier statements added.
// Nothing is cleared at the start, so the results are appended to whatever program already holds.
void Parse(const std::string& text, Program* program) {
  Parser parser(Tokenize(text), program);
  parser.ParseProgram();
}

}  // namespace vb
