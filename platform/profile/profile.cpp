#include "platform/profile/profile.h"

#include <atomic>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fs.h"

namespace {

const char kBom[] = "\xEF\xBB\xBF";

struct Line {
  std::string text;  // without its line end
  std::string eol;   // "\r\n", "\n" or "" (last line without one)
};

enum class Kind { kSection, kKey, kOther };

// A line's meaning, as views into the line's text: reads classify every line of the file for
// every key, so nothing is copied until a value is found.
struct Parsed {
  Kind kind;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed and unquoted
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

Parsed Classify(std::string_view text) {
  const std::string_view t = Trim(text);
  if (!t.empty() && t[0] == '[') {
    const size_t close = t.find(']');
    return {Kind::kSection,
            Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)),
            {}};
  }
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return {Kind::kOther, {}, {}};
  std::string_view value = Trim(t.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return {Kind::kKey, Trim(t.substr(0, eq)), value};
}

// The file's lines in order, after a leading byte-order mark: each without its line end
// ("\r\n" or "\n"; the last line may have none).
class LineCursor {
 public:
  explicit LineCursor(std::string_view content) : content_(content) {
    bom_ = content_.substr(0, 3) == kBom;
    if (bom_) at_ = 3;
  }
  bool bom() const { return bom_; }
  bool Next(std::string_view* text, std::string_view* eol) {
    if (at_ >= content_.size()) return false;
    const size_t nl = content_.find('\n', at_);
    if (nl == std::string_view::npos) {
      *text = content_.substr(at_);
      *eol = {};
      at_ = content_.size();
      return true;
    }
    const bool cr = nl > at_ && content_[nl - 1] == '\r';
    *text = content_.substr(at_, nl - at_ - (cr ? 1 : 0));
    *eol = cr ? "\r\n" : "\n";
    at_ = nl + 1;
    return true;
  }

 private:
  std::string_view content_;
  size_t at_ = 0;
  bool bom_ = false;
};

std::vector<Line> SplitLines(const std::string& content, bool* bom) {
  std::vector<Line> lines;
  LineCursor cursor(content);
  *bom = cursor.bom();
  std::string_view text, eol;
  while (cursor.Next(&text, &eol)) lines.push_back({std::string(text), std::string(eol)});
  return lines;
}

std::string JoinLines(const std::vector<Line>& lines, bool bom) {
  std::string out = bom ? kBom : "";
  for (const auto& l : lines) out += l.text + l.eol;
  return out;
}

// Compares as strcasecmp on the name's C text would: up to a NUL the name may hold.
bool Same(std::string_view a, const char* b) {
  a = a.substr(0, a.find('\0'));
  return strlen(b) == a.size() && strncasecmp(a.data(), b, a.size()) == 0;
}

// Index of the first header of section, or -1; *end gets the line after its last line.
long FindSectionLine(const std::vector<Line>& lines, const char* section, size_t* end) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const Parsed p = Classify(lines[i].text);
    if (p.kind != Kind::kSection || !Same(p.name, section)) continue;
    size_t j = i + 1;
    while (j < lines.size() && Classify(lines[j].text).kind != Kind::kSection) ++j;
    *end = j;
    return static_cast<long>(i);
  }
  return -1;
}

// A file's section headers and keys in file order (other lines dropped), as views into its
// text; not copyable, since the views point into content.
struct ParsedFile {
  bool read = false;  // false: the file could not be read, every read gives its default
  std::string content;
  std::vector<Parsed> entries;
  ParsedFile() = default;
  ParsedFile(const ParsedFile&) = delete;
  ParsedFile& operator=(const ParsedFile&) = delete;
};

void ReadParsed(const char* file, ParsedFile* p) {
  p->entries.clear();
  p->read = file && FsReadFile(file, &p->content);
  if (!p->read) return;
  LineCursor cursor(p->content);
  std::string_view text, eol;
  while (cursor.Next(&text, &eol)) {
    const Parsed entry = Classify(text);
    if (entry.kind != Kind::kOther) p->entries.push_back(entry);
  }
}

// A file held by this thread (ProfileHoldBegin), innermost first.
struct Hold {
  std::string file;
  ParsedFile parsed;
  Hold* outer;
};
thread_local Hold* t_hold = nullptr;

// The file as this thread's innermost hold of it has it, or as read now into *scratch.
const ParsedFile& Source(const char* file, ParsedFile* scratch) {
  for (const Hold* h = t_hold; h != nullptr && file != nullptr; h = h->outer)
    if (h->file == file) return h->parsed;
  ReadParsed(file, scratch);
  return *scratch;
}

// Indexes of the first header of the section and of the next header (or the end).
bool FindSection(const ParsedFile& f, const char* section, size_t* begin, size_t* end) {
  for (size_t i = 0; i < f.entries.size(); ++i) {
    if (f.entries[i].kind != Kind::kSection || !Same(f.entries[i].name, section)) continue;
    size_t j = i + 1;
    while (j < f.entries.size() && f.entries[j].kind != Kind::kSection) ++j;
    *begin = i;
    *end = j;
    return true;
  }
  return false;
}

// The first key of the name in the first section of the name.
bool LookUp(const char* section, const char* key, const char* file, std::string* value) {
  ParsedFile scratch;
  const ParsedFile& f = Source(file, &scratch);
  size_t begin, end;
  if (!FindSection(f, section, &begin, &end)) return false;
  for (size_t i = begin + 1; i < end; ++i)
    if (Same(f.entries[i].name, key)) {
      value->assign(f.entries[i].value);
      return true;
    }
  return false;
}

// The section names (section null) or the key names of the first section of the name, in file
// order; empty names are left out.
void ListNames(const char* section, const char* file, std::vector<std::string>* names) {
  ParsedFile scratch;
  const ParsedFile& f = Source(file, &scratch);
  size_t begin = 0, end = f.entries.size();
  if (section) {
    if (!FindSection(f, section, &begin, &end)) return;
    ++begin;
  }
  for (size_t i = begin; i < end; ++i)
    if (f.entries[i].kind == (section ? Kind::kKey : Kind::kSection) &&
        !f.entries[i].name.empty())
      names->emplace_back(f.entries[i].name);
}

// Names, each terminated, plus a final zero; when cut, the list still ends in two zeros
// and the result is size - 2, as Windows does.
DWORD CopyList(const std::vector<std::string>& names, char* out, DWORD size) {
  std::string all;
  for (const auto& n : names) all += n + '\0';
  if (all.size() + 1 <= size) {
    memcpy(out, all.data(), all.size());
    out[all.size()] = '\0';
    return static_cast<DWORD>(all.size());
  }
  if (size < 2) {
    out[0] = '\0';
    return 0;
  }
  memcpy(out, all.data(), size - 2);
  out[size - 2] = '\0';
  out[size - 1] = '\0';
  return size - 2;
}

bool HasLineBreak(const char* s) { return s && strpbrk(s, "\r\n") != nullptr; }

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Applies the write to the lines; returns false when nothing changes.
bool Apply(std::vector<Line>* lines, const char* section, const char* key, const char* value) {
  size_t end = 0;
  const long start = FindSectionLine(*lines, section, &end);
  if (start < 0) {
    if (!key || !value) return false;
    if (!lines->empty() && lines->back().eol.empty()) lines->back().eol = "\r\n";
    lines->push_back({std::string("[") + section + "]", "\r\n"});
    lines->push_back({std::string(key) + "=" + value, "\r\n"});
    return true;
  }
  const size_t first = static_cast<size_t>(start);
  if (!key) {
    lines->erase(lines->begin() + static_cast<long>(first), lines->begin() + static_cast<long>(end));
    return true;
  }
  for (size_t i = first + 1; i < end; ++i) {
    const Parsed p = Classify((*lines)[i].text);
    if (p.kind != Kind::kKey || !Same(p.name, key)) continue;
    if (!value) {
      lines->erase(lines->begin() + static_cast<long>(i));
    } else {
      (*lines)[i].text = std::string(p.name) + "=" + value;
      if ((*lines)[i].eol.empty()) (*lines)[i].eol = "\r\n";
    }
    return true;
  }
  if (!value) return false;
  // A new key goes after the section's last non-blank line.
  size_t at = end;
  while (at > first + 1 && Trim((*lines)[at - 1].text).empty()) --at;
  if ((*lines)[at - 1].eol.empty()) (*lines)[at - 1].eol = "\r\n";
  lines->insert(lines->begin() + static_cast<long>(at), {std::string(key) + "=" + value, "\r\n"});
  return true;
}

std::atomic<ProfileWriteHook> g_writeHook{nullptr};

}  // namespace

void SetProfileWriteHook(ProfileWriteHook hook) { g_writeHook.store(hook); }

DWORD GetPrivateProfileString(const char* section, const char* key, const char* def, char* out,
                              DWORD size, const char* file) {
  if (!out || size == 0) return 0;
  if (!section || !key) {
    std::vector<std::string> names;
    ListNames(section, file, &names);
    return CopyList(names, out, size);
  }
  std::string value;
  if (!LookUp(section, key, file, &value)) {
    value = def ? def : "";
    while (!value.empty() && IsBlank(value.back())) value.pop_back();
  }
  const size_t n = value.size() < size - 1 ? value.size() : size - 1;
  memcpy(out, value.data(), n);
  out[n] = '\0';
  return static_cast<DWORD>(n);
}

int GetPrivateProfileInt(const char* section, const char* key, int def, const char* file) {
  std::string value;
  if (!section || !key || !LookUp(section, key, file, &value) || value.empty()) return def;
  size_t at = 0;
  const bool negative = value[0] == '-';
  if (negative) ++at;
  // Digits accumulate modulo 2^32, as the Windows call does, so "%u" text reads back.
  uint32_t n = 0;
  for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at)
    n = n * 10 + static_cast<uint32_t>(value[at] - '0');
  if (negative) n = 0u - n;
  return static_cast<int>(n);
}

BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file) {
  if (!file) return Fail(ERROR_INVALID_PARAMETER);
  if (!section) {
    if (key || value) return Fail(ERROR_INVALID_PARAMETER);
    return TRUE;  // writes are never cached, so there is nothing to flush
  }
  // A line break or a bracket in a name would let the text write other keys or sections.
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) || strchr(section, ']') ||
      (key && (strchr(key, '=') || Trim(key).empty() || Trim(key)[0] == '[')))
    return Fail(ERROR_INVALID_PARAMETER);
  // The hook may take a while (a network round trip): what is written is the value as it was
  // when the call began, even when the caller's buffer changes meanwhile.
  std::string held;
  if (const ProfileWriteHook hook = g_writeHook.load(); hook != nullptr) {
    if (value != nullptr) {
      held = value;
      value = held.c_str();
    }
    if (!hook(file, section, key, value)) return FALSE;
  }
  if (FsExists(file)) {
    if (faccessat(AT_FDCWD, file, W_OK, AT_EACCESS) != 0) return Fail(ERROR_ACCESS_DENIED);
  } else if (!key || !value) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;  // deleting from a file that is not there
  }
  int fd = FsLockForUpdate(file);
  if (fd < 0) return FALSE;
  std::string content;
  char buf[65536];
  DWORD got;
  while (FsRead(fd, buf, sizeof buf, &got) && got > 0) content.append(buf, got);
  bool bom;
  std::vector<Line> lines = SplitLines(content, &bom);
  BOOL ok = TRUE;
  if (Apply(&lines, section, key, value)) {
    const std::string next = JoinLines(lines, bom);
    ok = FsReplaceFile(file, next.data(), next.size());
  }
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  FsClose(fd);
  // This thread's holds of the file see its own writes.
  for (Hold* h = t_hold; h != nullptr; h = h->outer)
    if (h->file == file) ReadParsed(file, &h->parsed);
  SetLastError(error);
  return ok;
}

void ProfileHoldBegin(const char* file) {
  Hold* h = new Hold{file ? file : "", {}, t_hold};
  ReadParsed(file, &h->parsed);
  t_hold = h;
}

void ProfileHoldEnd() {
  Hold* h = t_hold;
  if (h == nullptr) return;
  t_hold = h->outer;
  delete h;
}
