/*
 * Turns a folder of YARA rule files into one compiled set and shares it by counting references.
 * Acquiring lists the files, makes a fingerprint of them and, under one lock, looks for a set with
 * the same folder and fingerprint; only if there is none are the files compiled and the result
 * added to the list. A folder whose fingerprint has changed gets a second set, while the old one
 * lives on until its last user releases it. Each successful acquire needs one release, and the
 * rules may be used only in between.
 */
#include "engines/bdcore/rule_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yara.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engines/bdcore/bdcore.h"

struct BdRuleSet {
  std::string Folder;
  std::string Fingerprint;  // names, sizes and times of the rule files it was compiled from
  // Owned by the set and destroyed with the last release; null until the compilation has
  // succeeded.
  YR_RULES* Rules = nullptr;
  uint32_t Count = 0;
  // Changed only under g_setsLock, once the set is in the list.
  int References = 0;
};

namespace {

// A larger file is not read at all: as a rule file it fails the load, as an include it is refused.
constexpr off_t kMaxRuleFile = 64 * 1024 * 1024;

std::mutex g_setsLock;
std::vector<BdRuleSet*> g_sets;

bool IsRuleFileName(const std::string& name) {
  auto endsWith = [&](const char* suffix) {
    size_t n = strlen(suffix);
    // The name must be longer than the suffix, and hidden files are left out below: "a.yara"
    // counts, ".a.yar" does not.
    return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
  };
  return name[0] != '.' && (endsWith(".yar") || endsWith(".yara"));
}

// The rule files of the folder in name order, and their fingerprint. False when the folder
// cannot be read.
bool ListRuleFiles(const std::string& folder, std::vector<std::string>* names,
                   std::string* fingerprint) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (IsRuleFileName(name)) names->push_back(name);
  }
  closedir(dir);
  // readdir promises no order. Without the sort the same folder could give different fingerprints
  // and be compiled twice.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    struct stat st;
    std::string path = folder + "/" + name;
    if (stat(path.c_str(), &st) != 0) continue;
    // Large enough: three separators, three numbers of at most 20 characters and the terminator
    // make 64 bytes.
    char line[96];
    // A file a.yar of 120 bytes adds "a.yar/120/" and its time. The nanoseconds tell apart two
    // writes of the same size within one second.
    snprintf(line, sizeof line, "/%lld/%lld.%ld", static_cast<long long>(st.st_size),
             static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    *fingerprint += name + line;
  }
  return true;
}

// A whole file as a malloc'd text, or null.
char* ReadText(const std::string& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; the check for a regular file
  // then turns it away.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  char* text = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxRuleFile) {
    // One byte more for the terminator, so an empty file gives an empty text and not null.
    text = static_cast<char*>(malloc(static_cast<size_t>(st.st_size) + 1));
    size_t done = 0;
    while (text && done < static_cast<size_t>(st.st_size)) {
      ssize_t n = read(fd, text + done, static_cast<size_t>(st.st_size) - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (text) text[done] = '\0';
  }
  close(fd);
  return text;
}

// Includes name a file of the rule folder itself, never a path: a set cannot read other files.
const char* IncludeFromFolder(const char* includeName, const char*, const char*, void* folder) {
  // "sub/b.inc" fails on the slash and ".." on the leading dot. Null makes YARA report an error,
  // so the whole set fails to compile.
  if (!includeName || !*includeName || strchr(includeName, '/') || includeName[0] == '.')
    return nullptr;
  return ReadText(*static_cast<std::string*>(folder) + "/" + includeName);
}

// The counterpart of the malloc in ReadText; YARA calls it when it is done with an include.
void FreeInclude(const char* text, void*) { free(const_cast<char*>(text)); }

struct CompileReport {
  const char* Current = "";  // the rule file being added
  bool Reported = false;
};

void CompilerMessage(int level, const char* file, int line, const YR_RULE*, const char* message,
                     void* context) {
  auto* report = static_cast<CompileReport*>(context);
  // Warnings are dropped and only the first error is printed, as later ones often just follow from
  // it.
  if (level != YARA_ERROR_LEVEL_ERROR || report->Reported) return;
  report->Reported = true;
  fprintf(stderr, "bdcore: %s(%d): %s\n", file ? file : report->Current, line,
          message ? message : "");
}

// On failure set->Rules is left null, so the caller only has to delete the set.
int Compile(const std::string& folder, const std::vector<std::string>& names, BdRuleSet* set) {
  YR_COMPILER* compiler = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return BDCORE_E_MEMORY;
  CompileReport report;
  // A copy, because the callback context is a plain void pointer and folder is const. It has to
  // live as long as the compiler uses it.
  std::string includeFolder = folder;
  yr_compiler_set_callback(compiler, CompilerMessage, &report);
  yr_compiler_set_include_callback(compiler, IncludeFromFolder, FreeInclude, &includeFolder);
  int result = BDCORE_OK;
  for (const std::string& name : names) {
    char* text = ReadText(folder + "/" + name);
    if (!text) {
      fprintf(stderr, "bdcore: %s/%s: cannot be read\n", folder.c_str(), name.c_str());
      result = BDCORE_E_COMPILE;
      break;
    }
    // yr_compiler_add_* answers the number of errors; after one the compiler takes no more.
    report.Current = name.c_str();
    // The file name serves as the namespace, which lets two files define rules of the same name.
    int errors = yr_compiler_add_string(compiler, text, name.c_str());
    free(text);
    if (errors != 0) {
      result = BDCORE_E_COMPILE;
      break;
    }
  }
  if (result == BDCORE_OK) {
    if (yr_compiler_get_rules(compiler, &set->Rules) != ERROR_SUCCESS) {
      result = BDCORE_E_MEMORY;
    } else {
      YR_RULE* rule;
      yr_rules_foreach(set->Rules, rule) {
        if (!RULE_IS_PRIVATE(rule)) ++set->Count;
      }
      // Private rules alone could never report anything, so such a set is refused instead of
      // finding every file clean.
      if (set->Count == 0) {
        yr_rules_destroy(set->Rules);
        set->Rules = nullptr;
        result = BDCORE_E_NO_RULES;
      }
    }
  }
  yr_compiler_destroy(compiler);
  return result;
}

}  // namespace

int AcquireRuleSet(const char* folder, BdRuleSet** out) {
  *out = nullptr;
  struct stat st;
  if (!folder || stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return BDCORE_E_FOLDER;
  // Trailing slashes go, so "/a/rules/" and "/a/rules" share one set; a lone "/" stays.
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::vector<std::string> names;
  std::string fingerprint;
  // Taken before compiling: if a listed file changes in between, the set keeps the older
  // fingerprint and the next acquire compiles anew.
  if (!ListRuleFiles(path, &names, &fingerprint)) return BDCORE_E_FOLDER;
  if (names.empty()) return BDCORE_E_NO_RULES;

  // Held during the compilation too, so a second core loading the same folder waits and then finds
  // the finished set.
  std::lock_guard<std::mutex> hold(g_setsLock);
  for (BdRuleSet* set : g_sets) {
    if (set->Folder == path && set->Fingerprint == fingerprint) {
      ++set->References;
      *out = set;
      return BDCORE_OK;
    }
  }
  auto* set = new BdRuleSet();
  set->Folder = path;
  set->Fingerprint = fingerprint;
  int result = Compile(path, names, set);
  // A failed set never enters the list, so the next load tries again from the files.
  if (result != BDCORE_OK) {
    delete set;
    return result;
  }
  set->References = 1;
  g_sets.push_back(set);
  *out = set;
  return BDCORE_OK;
}

// Null is accepted because ReleaseCore also passes the empty pointer of a core that has no rules.
// A scanner made from the rules must be destroyed before this call, as it may be the one that
// frees them.
void ReleaseRuleSet(BdRuleSet* set) {
  if (!set) return;
  std::lock_guard<std::mutex> hold(g_setsLock);
  if (--set->References > 0) return;
  g_sets.erase(std::remove(g_sets.begin(), g_sets.end(), set), g_sets.end());
  yr_rules_destroy(set->Rules);
  delete set;
}

// Neither getter takes the lock: a set no longer changes these fields once acquired, and the
// caller's reference keeps it alive.
YR_RULES* RuleSetRules(const BdRuleSet* set) { return set->Rules; }
uint32_t RuleSetCount(const BdRuleSet* set) { return set->Count; }
