#include "platform/script/destination_sets.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/base/root.h"
#include "platform/fs/fs.h"

namespace {

constexpr size_t kSetNameMax = 254;
constexpr size_t kEntryMax = 253;

struct SetLine {
  std::string set;
  std::string entry;  // "" for a line that only declares the set
};

struct DestinationSets {
  std::vector<SetLine> lines;   // as read, then with the changes
  std::vector<SetLine> added;   // the changes not saved yet
};

std::string FilePath() { return FsJoin(RootPath("/etc/vendrel-proxy"), "destsets"); }

// The proxy's file: "set<TAB>entry" a line, "set" alone declares an empty set, "#" comments.
// The reading and the locked merge are the two calls to point at the administration layer.
std::vector<SetLine> ParseSets(const std::string& text) {
  std::vector<SetLine> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    from = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    SetLine l{line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)};
    while (!l.entry.empty() && (l.entry.back() == ' ' || l.entry.back() == '\t')) l.entry.pop_back();
    while (!l.entry.empty() && l.entry.front() == ' ') l.entry.erase(0, 1);
    lines.push_back(l);
  }
  return lines;
}

bool ReadSets(std::vector<SetLine>* lines) {
  std::string text;
  if (!FsReadFile(FilePath().c_str(), &text)) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND)
      return false;
    text.clear();
  }
  *lines = ParseSets(text);
  return true;
}

bool Same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool Holds(const std::vector<SetLine>& lines, const SetLine& want) {
  for (const SetLine& l : lines)
    if (Same(l.set, want.set) && Same(l.entry, want.entry)) return true;
  return false;
}

bool HasSet(const std::vector<SetLine>& lines, const std::string& set) {
  for (const SetLine& l : lines)
    if (Same(l.set, set)) return true;
  return false;
}

// Appends the changes others have not made meanwhile, under the file's lock, and replaces the
// file at once. Comments and lines of others stay as they are.
bool MergeAndWrite(const std::vector<SetLine>& added, std::string* why) {
  const std::string path = FilePath();
  int fd = FsLockForUpdate(path.c_str(), 0644);
  if (fd < 0) {
    *why = "cannot open " + path;
    return false;
  }
  std::string text;
  char buf[65536];
  DWORD got = 0;
  while (FsRead(fd, buf, sizeof buf, &got) && got > 0) text.append(buf, got);
  std::vector<SetLine> current = ParseSets(text);
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (const SetLine& l : added) {
    if (l.entry.empty() ? HasSet(current, l.set) : Holds(current, l)) continue;
    text += l.entry.empty() ? l.set + "\n" : l.set + "\t" + l.entry + "\n";
    current.push_back(l);
  }
  const bool ok = FsReplaceFile(path.c_str(), text.data(), text.size());
  FsClose(fd);
  if (!ok) *why = "cannot write " + path;
  return ok;
}

bool GoodSetName(const char* name) {
  const size_t n = strlen(name);
  if (n == 0 || n > kSetNameMax || name[0] == '#' || name[0] == ' ') return false;
  for (const char* c = name; *c; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) return false;
  return true;
}

bool GoodEntry(const char* entry) {
  const size_t n = strlen(entry);
  if (n == 0 || n > kEntryMax) return false;
  const char* c = entry;
  if (c[0] == '*' && c[1] == '.') c += 2;
  if (*c == '\0' || *c == '.') return false;
  for (; *c; ++c)
    if (!isalnum(static_cast<unsigned char>(*c)) && strchr(".-_:", *c) == nullptr) return false;
  return true;
}

void Fail(ScriptCallResult* r, const std::string& text) {
  r->failed = true;
  snprintf(r->description, sizeof r->description, "%s", text.c_str());
}

void Answer(ScriptCallResult* r, bool value) {
  r->value.kind = ScriptValue::Kind::Boolean;
  r->value.boolean = value;
}

// The text arguments of a call, or a failure.
bool Texts(const char* member, const ScriptValue* args, int count, int want,
           ScriptCallResult* r) {
  if (count != want) {
    Fail(r, std::string(member) + ": wrong number of arguments");
    return false;
  }
  for (int i = 0; i < count; ++i)
    if (args[i].kind != ScriptValue::Kind::Text) {
      Fail(r, std::string(member) + ": the arguments are texts");
      return false;
    }
  return true;
}

void Call(void* object, const char* member, const ScriptValue* args, int count,
          ScriptCallResult* r) {
  auto* d = static_cast<DestinationSets*>(object);
  if (strcasecmp(member, "Names") == 0) {
    if (!Texts("Names", args, count, 0, r)) return;
    std::vector<std::string> seen;
    for (const SetLine& l : d->lines) {
      bool known = false;
      for (const std::string& s : seen) known = known || Same(s, l.set);
      if (known) continue;
      seen.push_back(l.set);
      r->text += l.set + "\n";
    }
    r->value.kind = ScriptValue::Kind::Text;
  } else if (strcasecmp(member, "Exists") == 0) {
    if (!Texts("Exists", args, count, 1, r)) return;
    Answer(r, HasSet(d->lines, args[0].text));
  } else if (strcasecmp(member, "Create") == 0) {
    if (!Texts("Create", args, count, 1, r)) return;
    if (!GoodSetName(args[0].text)) return Fail(r, "Create: not a destination set name");
    if (HasSet(d->lines, args[0].text)) return Answer(r, false);
    d->lines.push_back({args[0].text, ""});
    d->added.push_back({args[0].text, ""});
    Answer(r, true);
  } else if (strcasecmp(member, "Contains") == 0) {
    if (!Texts("Contains", args, count, 2, r)) return;
    Answer(r, Holds(d->lines, {args[0].text, args[1].text}));
  } else if (strcasecmp(member, "Add") == 0) {
    if (!Texts("Add", args, count, 2, r)) return;
    if (!HasSet(d->lines, args[0].text))
      return Fail(r, std::string("Add: no destination set '") + args[0].text + "'");
    if (!GoodEntry(args[1].text)) return Fail(r, "Add: not a host name, address or *.domain");
    SetLine l{args[0].text, args[1].text};
    if (Holds(d->lines, l)) return Answer(r, false);
    d->lines.push_back(l);
    d->added.push_back(l);
    Answer(r, true);
  } else if (strcasecmp(member, "Save") == 0) {
    if (!Texts("Save", args, count, 0, r)) return;
    std::string why;
    if (!d->added.empty() && !MergeAndWrite(d->added, &why)) return Fail(r, "Save: " + why);
    d->added.clear();
    Answer(r, true);
  } else {
    Fail(r, std::string("Vendrel.DestinationSets has no member ") + member);
  }
}

void* Create(void*) {
  auto* d = new (std::nothrow) DestinationSets;
  if (d != nullptr && !ReadSets(&d->lines)) {
    delete d;
    return nullptr;
  }
  return d;
}

void Destroy(void* object) { delete static_cast<DestinationSets*>(object); }

const char* const kMembers[] = {"Names", "Exists", "Create", "Contains", "Add", "Save", nullptr};
const ScriptClass kClass = {"Vendrel.DestinationSets", kMembers, Create, Destroy, Call, nullptr};

}  // namespace

const ScriptClass* DestinationSetsClass() { return &kClass; }
