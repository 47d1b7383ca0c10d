/*
 * Looks for settings that are there but do not act as written, and adds one line of text for each
 * to the caller's list; it changes no setting. The registry comes first, then the file: its
 * sections, the keys of each, and each value by its kind in kKnownKeys. The raw texts are read
 * again here, while what they amount to comes largely from the Settings, which must therefore be
 * loaded before. Keys that are missing altogether are looked for last.
 */
#include "filter/state/config_check.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fs/fs.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"

namespace {

// What a key's reader does with its value.
enum class KeyKind {
  kList,    // a list, cut at its limit
  kText,    // a text, cut at its limit
  kSwitch,  // an integer, 0 off, above 0 on, below 0 read as 0
  kNumber,  // an integer
  kAction,  // an integer, a ScannerAction
};

// One key of the file. A name ending in "#" stands for the name followed by a number from
// first to last (written as "%d" writes it).
struct KnownKey {
  // Sections and names are compared without regard to case.
  const char* section;
  const char* name;
  KeyKind kind;
  size_t limit;  // characters for lists and texts
  // Used only for names ending in "#"; the others leave both at 0.
  int first, last;
};

// A constant because the table, CheckKey and the row checks must all mean the same section.
constexpr char kRealTypes[] = "SCANNER_ACTION_FOR_RealTypes";
constexpr char kContentTypes[] = "SCANNER_ACTION_FOR_ContentTypes";

// The table decides what counts as known: a key without a row here is reported as "unknown key,
// not read", and a section without one as unknown. A new setting needs its row. The same name may
// stand under several sections with different limits, as "ContentType#" does.
const KnownKey kKnownKeys[] = {
    {"Allowed", "IPs", KeyKind::kList, ADDRESS_LIST_CHARS, 0, 0},
    {"Category", "ExcludedIPs", KeyKind::kList, ADDRESS_LIST_CHARS, 0, 0},
    {"Category", "ExcludedURLs", KeyKind::kList, URL_LIST_CHARS, 0, 0},
    {"Category", "BlockRatedSites", KeyKind::kSwitch, 0, 0, 0},
    {"Scan", "ScanExcludedIPs", KeyKind::kList, ADDRESS_LIST_CHARS, 0, 0},
    {"Scan", "ScanExcludedURLs", KeyKind::kList, URL_LIST_CHARS, 0, 0},
    {"AvSCANNER", "ScanOn", KeyKind::kSwitch, 0, 0, 0},
    {"AvKSCANNER", "ScanOn", KeyKind::kSwitch, 0, 0, 0},
    {"TrafficScan", "ScanOn", KeyKind::kSwitch, 0, 0, 0},
    {"TrafficScan", "HoldLimitMB", KeyKind::kNumber, 0, 0, 0},
    {"TrafficScan", "PassTooLarge", KeyKind::kSwitch, 0, 0, 0},
    {"TrafficScan", "HeadAfterSeconds", KeyKind::kNumber, 0, 0, 0},
    {kRealTypes, "RealType#", KeyKind::kAction, 0, 0, REAL_TYPE_COUNT - 1},
    {kRealTypes, "ContentType#", KeyKind::kText, REAL_TYPE_LIST_CHARS, 0, REAL_TYPE_COUNT - 1},
    {kRealTypes, "ConTypeEnough#", KeyKind::kNumber, 0, 0, REAL_TYPE_COUNT - 1},
    {kContentTypes, "ContentType#", KeyKind::kText, 127, 0, INT_MAX},
    {kContentTypes, "Action#", KeyKind::kAction, 0, 0, INT_MAX},
    {"AvSCANNER", "UpdateEvery", KeyKind::kNumber, 0, 0, 0},
    {"AvKSCANNER", "UpdateEvery", KeyKind::kNumber, 0, 0, 0},
    {"Notifications", "AdminEmailAddress", KeyKind::kText, 254, 0, 0},
    {"Notifications", "MailFromAddress", KeyKind::kText, 254, 0, 0},
    {"Notifications", "SMTPServer", KeyKind::kText, 254, 0, 0},
    {"Notifications", "SendNotificationWhenUpdateFails", KeyKind::kNumber, 0, 0, 0},
    {"Notifications", "SendNotificationWhenUpdated", KeyKind::kNumber, 0, 0, 0},
    {"Notifications", "SMTPPort", KeyKind::kNumber, 0, 0, 0},
    {BLOCKED_LOG_SECTION, "AntivirusRefusals", KeyKind::kSwitch, 0, 0, 0},
};

// What the whole set of defaults means, for a file that gives nothing.
constexpr char kDefaultsMean[] =
    "every setting has its default: traffic scanning is OFF, both engines are OFF, the web "
    "interface is open to every client";

bool Same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// A value as a warning shows it: cut, with control characters as "?".
std::string Shown(const std::string& value) {
  std::string out;
  // At most 80 characters are shown, so one long list cannot fill the log; a value of 81 gets
  // "..." after the first 80. The unsigned cast below lets UTF-8 bytes through unchanged.
  for (size_t i = 0; i < value.size() && i < 80; ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
  }
  if (value.size() > 80) out += "...";
  return out;
}

// The number of a key named prefix + digits (as "%d" writes it), or -1.
long KeyNumber(const std::string& key, const char* prefix) {
  const size_t n = strlen(prefix);
  // A key that is no longer than the prefix has no number.
  if (key.size() <= n || strncasecmp(key.c_str(), prefix, n) != 0) return -1;
  const char* digits = key.c_str() + n;
  // "%d" writes no leading zeros, so "RealType07" is not the key of row 7; a single "0" is valid.
  if (digits[0] == '0' && digits[1] != '\0') return -1;
  long v = 0;
  for (const char* p = digits; *p; ++p) {
    // Tested before the multiplication, which bounds v whatever the number of digits. Values a
    // little above INT_MAX can still come out; the upper bound in FindKey turns them down.
    if (!isdigit(static_cast<unsigned char>(*p)) || v > INT_MAX / 10) return -1;
    v = v * 10 + (*p - '0');
  }
  return v;
}

// Returns the table row for a key, or null, in which case number is left as it was. On a match
// number is the key's own number, or -1 for a name without one.
const KnownKey* FindKey(const char* section, const std::string& key, long* number) {
  for (const KnownKey& k : kKnownKeys) {
    if (strcasecmp(k.section, section) != 0) continue;
    const size_t len = strlen(k.name);
    if (k.name[len - 1] != '#') {
      if (Same(key, k.name)) {
        *number = -1;
        return &k;
      }
      continue;
    }
    const std::string prefix(k.name, len - 1);
    const long n = KeyNumber(key, prefix.c_str());
    // Also drops the -1 of a key that does not fit, as first is never below 0 in the table.
    if (n >= k.first && n <= k.last) {
      *number = n;
      return &k;
    }
  }
  return nullptr;
}

bool KnownSection(const std::string& name) {
  for (const KnownKey& k : kKnownKeys)
    if (Same(name, k.section)) return true;
  return false;
}

// A whole decimal integer in int range: an optional "-" and digits, nothing else.
bool IsWholeNumber(const std::string& v) {
  // An empty text is turned down by the next test, and so is a lone "-".
  size_t i = v[0] == '-' ? 1 : 0;
  if (i >= v.size()) return false;
  long long n = 0;
  for (; i < v.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(v[i]))) return false;
    n = n * 10 + (v[i] - '0');
    // Tested at each digit, so n cannot overflow however long the text is.
    if (n > static_cast<long long>(INT_MAX) + 1) return false;
  }
  // The negative range reaches one further: -2147483648 is accepted, 2147483648 is not.
  return v[0] == '-' ? n <= static_cast<long long>(INT_MAX) + 1 : n <= INT_MAX;
}

// Lives for one call of CheckConfiguration and owns nothing: the settings, the file name and the
// list belong to the caller.
struct Checker {
  const Settings& s;
  const char* file;
  std::vector<std::string>* out;

  void Warn(const std::string& where, const std::string& what) {
    out->push_back(where + ": " + what);
  }

  std::string Where(const char* section, const std::string& key, const std::string& value) {
    return std::string(file) + " [" + section + "] " + key + "=" + Shown(value);
  }

  // What a switch's effective value means.
  std::string SwitchMeaning(const char* section) {
    if (!strcasecmp(section, "TrafficScan"))
      return s.trafficScanOn ? "traffic scanning is on" : "traffic scanning is OFF";
    if (!strcasecmp(section, "AvKSCANNER"))
      return s.avkScanOn ? "the Kaspersky engine is on" : "the Kaspersky engine is OFF";
    if (!strcasecmp(section, "AvSCANNER"))
      return s.avScanOn ? "the BitDefender engine is on" : "the BitDefender engine is OFF";
    return s.logAntivirusRefusals ? "antivirus refusals are logged"
                                  : "antivirus refusals are NOT logged";
  }

  std::string ActionMeaning(int action) {
    switch (action) {
      case SCANNER_PASS: return "pass";
      case SCANNER_SCAN: return "scan, holding the download";
      case SCANNER_STATUS_WINDOW: return "download status window";
      case SCANNER_BLOCK: return "block";
      // Reached with numbers outside the four actions, which CheckNumber reports with this text.
      default: return "unknown action: such downloads pass UNSCANNED";
    }
  }

  void CheckNumber(const KnownKey& k, const char* section, const std::string& key,
                   const std::string& value) {
    // The number the profile reader makes of the text, so the warning can show the value that
    // results and not just the one written.
    const int read = GetPrivateProfileInt(section, key.c_str(), 0, file);
    const std::string readAs = "read as " + std::to_string(read);
    std::string meaning;
    if (k.kind == KeyKind::kSwitch) meaning = ": " + SwitchMeaning(section);
    if (k.kind == KeyKind::kAction) meaning = ": " + ActionMeaning(read);
    // The order matters: an empty value would also fail IsWholeNumber and be called "not a
    // number", and the range tests below make sense only for a real number.
    if (value.empty()) {
      Warn(Where(section, key, value), "no value, " + readAs + meaning);
    } else if (!IsWholeNumber(value)) {
      Warn(Where(section, key, value), "not a number, " + readAs + meaning);
    } else if (k.kind == KeyKind::kSwitch && read < 0) {
      // Only the sign is worth a warning: any value above 0 means on, so 5 passes without one.
      Warn(Where(section, key, value), "below 0, read as 0" + meaning);
    } else if (k.kind == KeyKind::kAction && (read < SCANNER_PASS || read > SCANNER_BLOCK)) {
      // With the actions 0 to 3, a 4 or a -1 ends up here.
      Warn(Where(section, key, value),
           "not an action (0 pass, 1 scan, 2 status window, 3 block)" + meaning);
    } else if (Same(key, "SMTPPort") && read > 65535) {
      Warn(Where(section, key, value), "not a port number (0 to 65535)");
    }
  }

  void CheckKey(const char* section, const std::string& key, const std::string& value) {
    long number = -1;
    const KnownKey* k = FindKey(section, key, &number);
    if (!k) {
      Warn(Where(section, key, value), "unknown key, not read");
      return;
    }
    // These two checks come before the value is looked at: a key that is not read gets that one
    // finding and no second one about its value.
    if (!strcasecmp(section, kContentTypes) && RuleNotRead(key, number, value)) return;
    if (!strcasecmp(section, kRealTypes) && RowKeyNotRead(key, number, value)) return;
    switch (k->kind) {
      case KeyKind::kList:
      case KeyKind::kText:
        // A value exactly at the limit passes: with 127, a text of 127 characters is whole and one
        // of 128 is cut.
        if (value.size() > k->limit)
          Warn(Where(section, key, value), std::to_string(value.size()) +
                                               " characters, cut to " + std::to_string(k->limit));
        break;
      default:
        CheckNumber(*k, section, key, value);
    }
  }

  // Content-type rules are read from 0 up to the first absent or empty "ContentType%d": one
  // beyond a missing number is never read. (Beyond an empty one they are the remains of a
  // longer table that the web interface ended there: not a fault.)
  bool RuleNotRead(const std::string& key, long number, const std::string& value) {
    // The number of rules loaded is also the number at which reading stopped: with 3, the rules 0
    // to 2 are in use and "Action5" is not.
    const int stop = s.actions.contentTypeCount;
    if (number < stop) return false;
    // A full table is a reason of its own; the rule at the stop may well be there, so the search
    // for a missing one would mislead.
    if (stop >= CONTENT_TYPE_RULE_CAPACITY) {
      Warn(Where(kContentTypes, key, value),
           "not read: the table holds " + std::to_string(CONTENT_TYPE_RULE_CAPACITY) + " rules");
      return true;
    }
    char end[32];
    snprintf(end, sizeof end, "ContentType%d", stop);
    // Room for 3 characters is enough, as only presence matters. The default "\x01" marks absence:
    // it comes back as that single character when the key is missing, while an empty value gives
    // length 0 and counts as present.
    char buf[4];
    const bool present =
        GetPrivateProfileString(kContentTypes, end, "\x01", buf, sizeof buf, file) != 1 ||
        buf[0] != '\x01';
    if (present) return true;  // ended by an empty rule
    Warn(Where(kContentTypes, key, value),
         std::string("not read: the rules end at the missing ") + end);
    return true;
  }

  // A real-type row's other keys count only when its "RealType%d" key is there.
  bool RowKeyNotRead(const std::string& key, long number, const std::string& value) {
    // True for the "RealType" key itself, which makes its row count. Only the lack of a content
    // type list is reported for it, and false lets CheckKey go on to test its action.
    if (KeyNumber(key, "RealType") == number) {
      char list[32];
      snprintf(list, sizeof list, "ContentType%ld", number);
      char buf[4];
      if (GetPrivateProfileString(kRealTypes, list, "\x01", buf, sizeof buf, file) == 1 &&
          buf[0] == '\x01')
        Warn(Where(kRealTypes, key, value),
             std::string("without ") + list + ": the row's content types are emptied");
      return false;
    }
    char action[32];
    snprintf(action, sizeof action, "RealType%ld", number);
    // -1 is the default for a missing key, so "ConTypeEnough4" without "RealType4" goes on to the
    // warning.
    if (GetPrivateProfileInt(kRealTypes, action, -1, file) != -1) return false;
    Warn(Where(kRealTypes, key, value),
         std::string("not read without ") + action + ": the row keeps its built-in values");
    return true;
  }

  // The keys an administrator most likely meant to have: absent, scanning is off and the
  // interface open. (The shipped file has all of them.)
  void CheckMissingKeys() {
    // An empty value has length 0 and is not reported as missing here.
    char buf[4];
    if (GetPrivateProfileString("Allowed", "IPs", "\x01", buf, sizeof buf, file) == 1 &&
        buf[0] == '\x01')
      Warn(std::string(file) + " [Allowed] IPs", "missing: the web interface is open to every client");
    for (const char* section : {"TrafficScan", "AvKSCANNER", "AvSCANNER"}) {
      if (GetPrivateProfileString(section, "ScanOn", "\x01", buf, sizeof buf, file) == 1 &&
          buf[0] == '\x01')
        Warn(std::string(file) + " [" + section + "] ScanOn", "missing, read as 0: " +
                                                                  SwitchMeaning(section));
    }
  }

  void CheckSection(const std::string& name, std::vector<std::string>* seen) {
    // A repeated section ends here: reading by name would give the first section's values again,
    // so its own keys cannot be checked.
    for (const std::string& earlier : *seen)
      if (Same(earlier, name.c_str())) {
        Warn(std::string(file) + " [" + name + "]",
             "appears again, only the first [" + earlier + "] is read");
        return;
      }
    // Entered before the test for known names, so a second copy of an unknown section is reported
    // as repeated and not as unknown again.
    seen->push_back(name);
    if (!KnownSection(name)) {
      Warn(std::string(file) + " [" + name + "]", "unknown section, its keys are not read");
      return;
    }
    std::vector<std::string> keys;
    ListNames(name.c_str(), &keys);
    std::vector<std::string> seenKeys;
    // One place more than a full list with its NUL needs, so a list one character over the limit
    // is still seen as too long.
    std::vector<char> buf(URL_LIST_CHARS + 2);  // once, not 32 KB made and cleared per key
    for (const std::string& key : keys) {
      if (key[0] == ';' || key[0] == '#') continue;  // a comment holding "="
      bool repeated = false;
      for (const std::string& k : seenKeys) repeated = repeated || Same(k, key.c_str());
      // Reading by name gives the first occurrence's value. For a repeated key the warning thus
      // shows the value in force, not the one on the repeated line.
      const DWORD n = GetPrivateProfileString(name.c_str(), key.c_str(), "", buf.data(),
                                              static_cast<DWORD>(buf.size()), file);
      const std::string value(buf.data(), n);
      if (repeated) {
        Warn(std::string(file) + " [" + name + "] " + key,
             "appears again, only the first " + key + "=" + Shown(value) + " is read");
        continue;
      }
      seenKeys.push_back(key);
      CheckKey(name.c_str(), key, value);
    }
  }

  // Section names (section null) or the keys of a section, in file order, repeats included.
  void ListNames(const char* section, std::vector<std::string>* names) {
    std::string content;
    FsReadFile(file, &content);
    // The names come out of the file, so a buffer of the file's size takes them all; the 2 leave
    // room for the closing NULs.
    std::string buf(content.size() + 2, '\0');
    const DWORD n = GetPrivateProfileString(section, nullptr, "", buf.data(),
                                            static_cast<DWORD>(buf.size()), file);
    // The list is names with a NUL after each; an empty name ends it.
    for (size_t at = 0; at < n;) {
      const size_t len = strlen(buf.c_str() + at);
      if (len == 0) break;
      names->emplace_back(buf.c_str() + at, len);
      at += len + 1;
    }
  }

  void CheckFile() {
    std::string content;
    if (!FsReadFile(file, &content)) {
      // Fetched at once, before FsIsFolder can replace it with an error of its own.
      const DWORD error = GetLastError();
      Warn(file, std::string("cannot be read (") +
                     (FsIsFolder(file) ? "a folder, not a file" : ErrorMessageText(error)) +
                     "): " + kDefaultsMean);
      return;
    }
    // Stays true for a file of no bytes as well as for one of blanks and line ends; both end in
    // the same single warning.
    bool blank = true;
    for (char c : content) blank = blank && isspace(static_cast<unsigned char>(c));
    if (blank) {
      Warn(file, std::string("is empty: ") + kDefaultsMean);
      return;
    }
    std::vector<std::string> sections, seen;
    ListNames(nullptr, &sections);
    for (const std::string& name : sections) CheckSection(name, &seen);
    // Not reached for an unreadable or blank file, whose one line already says that all defaults
    // apply.
    CheckMissingKeys();
  }

  const char* TypeName(DWORD type) {
    switch (type) {
      case REG_SZ: return "REG_SZ";
      case REG_DWORD: return "REG_DWORD";
      case REG_MULTI_SZ: return "REG_MULTI_SZ";
      default: return "of another type";
    }
  }

  // A value that is there but not of the type its reader takes counts as absent.
  void CheckRegistryValue(HKEY key, const char* name, DWORD expected, DWORD width,
                          const std::string& absentMeans) {
    DWORD type = REG_NONE, size = 0;
    // Without a data buffer the call only asks for type and size, so the length of the value does
    // not matter.
    const LONG rc = RegQueryValueEx(key, name, &type, nullptr, &size);
    // An absent value is no finding: the defaults are a valid choice.
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return;
    const std::string where = std::string("registry value ") + VENDREL_REGISTRY_KEY + "\\" + name;
    if (type != expected || (expected == REG_DWORD && size != sizeof(DWORD)))
      Warn(where, std::string("is ") + TypeName(type) + ", not " + TypeName(expected) +
                      ": read as absent, " + absentMeans);
    else if (expected == REG_SZ && size > width)
      Warn(where, "longer than " + std::to_string(width - 1) + " characters: read as absent, " +
                      absentMeans);
  }

  void CheckRegistry() {
    HKEY key;
    // Without the key there are no values to look at, and this one warning also covers the missing
    // product folder.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, VENDREL_REGISTRY_KEY, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
      Warn(std::string("registry key ") + VENDREL_REGISTRY_KEY,
           std::string("cannot be opened: no product folder, ") + kDefaultsMean);
      return;
    }
    // Every number setting is checked from the shared table, so an entry added there is covered
    // here too. SiteJudgeTimeOut is the one whose default is not 0.
    for (size_t i = 0; i < kRegistryDwordCount; ++i)
      CheckRegistryValue(key, kRegistryDwords[i].name, REG_DWORD, 0,
                         std::string("which gives ") +
                             (strcmp(kRegistryDwords[i].name, "SiteJudgeTimeOut") ? "0" : "17000"));
    CheckRegistryValue(key, "BlockedSiteText", REG_SZ, BLOCKED_SITE_TEXT_WIDTH,
                       "the built-in text is shown");
    CheckRegistryValue(key, "Path", REG_SZ, FOLDER_WIDTH, "no product folder");
    CheckRegistryValue(key, "ScanningDirectory", REG_SZ, FOLDER_WIDTH,
                       "the scanning folder is <Path>/Proc");
    // Asked for by name once more, because CheckRegistryValue looks at the type and not at the
    // number.
    DWORD timeout = 0;
    if (RegReadDword(VENDREL_REGISTRY_KEY, "SiteJudgeTimeOut", &timeout) &&
        timeout < SITE_JUDGE_TIMEOUT_MIN)
      Warn(std::string("registry value ") + VENDREL_REGISTRY_KEY + "\\SiteJudgeTimeOut=" +
               std::to_string(timeout),
           "50 or less, read as 17000");
    RegCloseKey(key);
    // Checked on the loaded setting, so it also catches a Path that is there but was read as
    // absent.
    if (!s.path[0])
      Warn(std::string("registry value ") + VENDREL_REGISTRY_KEY + "\\Path",
           std::string("not set: no configuration file is read, ") + kDefaultsMean);
  }
};

}  // namespace

// The warnings are added to the list, which is not cleared first. With an empty configuration file
// name only the registry is checked.
void CheckConfiguration(const Settings& settings, std::vector<std::string>* warnings) {
  Checker c{settings, settings.configFile, warnings};
  c.CheckRegistry();
  if (settings.configFile[0]) {
    // Every key of the file is read again, some several times: one read and parse of it.
    ProfileHoldBegin(settings.configFile);
    c.CheckFile();
    // Closes what ProfileHoldBegin opened; CheckFile has to stay between the two.
    ProfileHoldEnd();
  }
}
