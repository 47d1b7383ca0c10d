#include "platform/profile/profile.h"

#include <atomic>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/fs.h"

namespace {

const char kBom[] = "\xEF\xBB\xBF";

struct Line {
  std::string text;  // without its line end
  std::string eol;   // "\r\n", "\n" or "" (last line without one)
};

enum class Kind { kSection, kKey, kOther };

struct Parsed {
  Kind kind;
  std::string name;   // section or key name, trimmed
  std::string value;  // key value, trimmed and unquoted
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

Parsed Classify(const std::string& text) {
  const std::string t = Trim(text);
  if (!t.empty() && t[0] == '[') {
    const size_t close = t.find(']');
    return {Kind::kSection, Trim(t.substr(1, close == std::string::npos ? std::string::npos
                                                                          : close - 1)),
            ""};
  }
  const size_t eq = t.find('=');
  if (eq == std::string::npos) return {Kind::kOther, "", ""};
  std::string value = Trim(t.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return {Kind::kKey, Trim(t.substr(0, eq)), value};
}

std::vector<Line> SplitLines(const std::string& content, bool* bom) {
  std::vector<Line> lines;
  size_t at = 0;
  *bom = content.compare(0, 3, kBom) == 0;
  if (*bom) at = 3;
  while (at < content.size()) {
    const size_t nl = content.find('\n', at);
    Line line;
    if (nl == std::string::npos) {
      line.text = content.substr(at);
      at = content.size();
    } else {
      const bool cr = nl > at && content[nl - 1] == '\r';
      line.text = content.substr(at, nl - at - (cr ? 1 : 0));
      line.eol = cr ? "\r\n" : "\n";
      at = nl + 1;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string JoinLines(const std::vector<Line>& lines, bool bom) {
  std::string out = bom ? kBom : "";
  for (const auto& l : lines) out += l.text + l.eol;
  return out;
}

bool Same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Index of the first header of section, or -1; *end gets the line after its last line.
long FindSection(const std::vector<Line>& lines, const char* section, size_t* end) {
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

bool ReadLines(const char* file, std::vector<Line>* lines) {
  std::string content;
  bool bom;
  if (!file || !FsReadFile(file, &content)) return false;
  *lines = SplitLines(content, &bom);
  return true;
}

bool LookUp(const char* section, const char* key, const char* file, std::string* value) {
  std::vector<Line> lines;
  if (!ReadLines(file, &lines)) return false;
  size_t end;
  const long start = FindSection(lines, section, &end);
  if (start < 0) return false;
  for (size_t i = static_cast<size_t>(start) + 1; i < end; ++i) {
    Parsed p = Classify(lines[i].text);
    if (p.kind == Kind::kKey && Same(p.name, key)) {
      *value = std::move(p.value);
      return true;
    }
  }
  return false;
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
  const long start = FindSection(*lines, section, &end);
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
      (*lines)[i].text = p.name + "=" + value;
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
    std::vector<Line> lines;
    std::vector<std::string> names;
    if (ReadLines(file, &lines)) {
      size_t end = lines.size();
      long start = -1;
      if (section) start = FindSection(lines, section, &end);
      if (!section || start >= 0) {
        for (size_t i = section ? static_cast<size_t>(start) + 1 : 0; i < end; ++i) {
          const Parsed p = Classify(lines[i].text);
          if (p.kind == (section ? Kind::kKey : Kind::kSection) && !p.name.empty())
            names.push_back(p.name);
        }
      }
    }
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
    return TRUE;  // nothing is cached, so there is nothing to flush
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
  SetLastError(error);
  return ok;
}
