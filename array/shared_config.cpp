#include "array/shared_config.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "array/etcd_client.h"
#include "array/etcd_json.h"
#include "platform/fs/fs.h"
#include "platform/isaadmin/isaadmin.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "platform/time/systime.h"

namespace {

// The sections of VedraCfg.txt that the pages edit; the rest of the file stays this member's.
constexpr const char* kSharedSections[] = {
    "allowed",     "category",      "scan",       "avscanner",
    "avkscanner",  "trafficscan",   "notifications", "blockedlog",
    "scanner_action_for_realtypes", "scanner_action_for_contenttypes"};
// The registry values the pages edit.
constexpr const char* kSharedValues[] = {"activesitechecking", "resetdailydata"};
// The proxy's files that the pages (through isaadmin) edit.
constexpr const char* kSharedProxyFiles[] = {"destsets"};

constexpr int kMemberLeaseSeconds = 10;  // a member that stops renewing drops out after this
constexpr int kWatchSeconds = 3;  // a long-poll; a cut-off member is found lost within it
constexpr auto kRetryDelay = std::chrono::milliseconds(1000);

constexpr char kLostRefusal[] =
    "This gateway cannot reach the array's shared configuration (etcd), so the change was "
    "refused and nothing was changed. The gateway goes on with the last configuration it had; "
    "make the change again when etcd can be reached.";
constexpr char kConflictRefusal[] =
    "Another member of the array changed this setting at the same time. Your change was "
    "refused; the other change is in force. Open the page again to see it and make your change "
    "again if it is still wanted.";

enum class ItemKind { kProfile, kRegistry, kProxyFile };

struct Item {
  ItemKind kind;
  std::string section;  // profile only
  std::string name;     // key, value name or file name
};

struct SharedConfig {
  ArraySettings settings;
  SharedConfigPlaces places;
  EtcdEndpoints endpoints;
  std::string registryFolder;
  std::mutex lock;                          // guards known, revision, lostSince
  std::map<std::string, EtcdKv> known;      // the shared keys as last seen, by etcd key
  std::map<std::string, int> arriving;      // keys being written here from etcd just now
  int64_t revision = 0;                     // of the store, as far as it was read
  std::string lostSince;
  std::atomic<ArrayState> state{ArrayState::kOff};
  std::atomic<bool> stop{false};
  std::mutex sleepLock;
  std::condition_variable sleeper;
  std::thread watcher;
  std::string memberName;  // "server_name" of proxy.conf
  int64_t lease = 0;       // the member key's lease, 0 while there is none
  std::vector<ArrayMember> members;  // as last read, guarded by lock
  bool paused = false;  // tests: changes from the watch wait (guarded by sleepLock)
};

SharedConfig* g_array = nullptr;
thread_local bool t_applying = false;  // writes of changes that came from etcd
thread_local std::string t_refusal;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// A name as one piece of a key: "/" and "%" escaped, so a name cannot make another path.
// Setting names compare without case, so they are keyed in small letters.
std::string KeyPiece(const std::string& name, bool lower = true) {
  std::string out;
  for (const char c : lower ? Lower(name) : name) {
    if (c == '/' || c == '%') {
      char esc[4];
      snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(c));
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unpiece(const std::string& piece) {
  std::string out;
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == '%' && i + 2 < piece.size()) {
      out += static_cast<char>(strtol(piece.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += piece[i];
    }
  }
  return out;
}

std::string ConfigPrefix(const SharedConfig& a) { return a.settings.prefix + "/config/"; }

std::string KeyOf(const SharedConfig& a, const Item& item) {
  switch (item.kind) {
    case ItemKind::kProfile:
      return ConfigPrefix(a) + "profile/" + KeyPiece(item.section) + "/" + KeyPiece(item.name);
    case ItemKind::kRegistry: return ConfigPrefix(a) + "registry/" + KeyPiece(item.name);
    case ItemKind::kProxyFile: return ConfigPrefix(a) + "proxy/" + KeyPiece(item.name);
  }
  return "";
}

bool ItemOfKey(const SharedConfig& a, const std::string& key, Item* item) {
  const std::string prefix = ConfigPrefix(a);
  if (key.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = key.substr(prefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  const std::string kind = rest.substr(0, slash), tail = rest.substr(slash + 1);
  if (kind == "profile") {
    const size_t second = tail.find('/');
    if (second == std::string::npos) return false;
    *item = {ItemKind::kProfile, Unpiece(tail.substr(0, second)), Unpiece(tail.substr(second + 1))};
  } else if (kind == "registry") {
    *item = {ItemKind::kRegistry, "", Unpiece(tail)};
  } else if (kind == "proxy") {
    *item = {ItemKind::kProxyFile, "", Unpiece(tail)};
  } else {
    return false;
  }
  return !item->name.empty();
}

template <size_t N>
bool Listed(const char* const (&list)[N], const std::string& name) {
  const std::string lower = Lower(name);
  for (const char* entry : list)
    if (lower == entry) return true;
  return false;
}

// Registry values travel as "<type>:<data>": "4:17" for a DWORD, "1:text" for a string.
std::string RegistryText(DWORD type, const BYTE* data, DWORD size) {
  if (type == REG_DWORD && size == 4) {
    DWORD v;
    memcpy(&v, data, 4);
    return "4:" + std::to_string(v);
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return "1:" + text;
}

// --- this member's copies -----------------------------------------------------------------

std::optional<std::string> ReadLocal(const SharedConfig& a, const Item& item) {
  switch (item.kind) {
    case ItemKind::kProfile: {
      std::string buf(65536, '\0');
      char absent[] = "\x01" "absent";
      const DWORD n = GetPrivateProfileString(item.section.c_str(), item.name.c_str(), absent,
                                              buf.data(), static_cast<DWORD>(buf.size()),
                                              a.places.configFile.c_str());
      buf.resize(n);
      if (buf == absent) return std::nullopt;
      return buf;
    }
    case ItemKind::kRegistry: {
      DWORD v;
      if (RegReadDword(a.places.registryKey.c_str(), item.name.c_str(), &v))
        return "4:" + std::to_string(v);
      std::string buf(8192, '\0');
      if (RegReadString(a.places.registryKey.c_str(), item.name.c_str(), buf.data(),
                        static_cast<DWORD>(buf.size())))
        return "1:" + std::string(buf.c_str());
      return std::nullopt;
    }
    case ItemKind::kProxyFile: {
      std::string text;
      if (!FsReadFile((a.places.proxyFolder + "/" + item.name).c_str(), &text)) return std::nullopt;
      return text;
    }
  }
  return std::nullopt;
}

// Writes a value that came from the array (null: it was deleted there) into this member's
// files; the hooks let these writes through.
void WriteLocal(const SharedConfig& a, const Item& item, const std::string* value) {
  if (ReadLocal(a, item) == (value ? std::optional<std::string>(*value) : std::nullopt)) return;
  t_applying = true;
  switch (item.kind) {
    case ItemKind::kProfile:
      WritePrivateProfileString(item.section.c_str(), item.name.c_str(),
                                value ? value->c_str() : nullptr, a.places.configFile.c_str());
      break;
    case ItemKind::kRegistry:
      if (value == nullptr) {
        HKEY key;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, a.places.registryKey.c_str(), 0, KEY_SET_VALUE, &key) ==
            ERROR_SUCCESS) {
          RegDeleteValue(key, item.name.c_str());
          RegCloseKey(key);
        }
      } else if (value->compare(0, 2, "4:") == 0) {
        RegWriteDword(a.places.registryKey.c_str(), item.name.c_str(),
                      static_cast<DWORD>(strtoul(value->c_str() + 2, nullptr, 10)));
      } else if (value->compare(0, 2, "1:") == 0) {
        RegWriteString(a.places.registryKey.c_str(), item.name.c_str(), value->c_str() + 2);
      }
      break;
    case ItemKind::kProxyFile: {
      // Under isaadmin's lock, so a save through isaadmin here never interleaves with it.
      const int lock = FsLockForUpdate((a.places.proxyFolder + "/.isaadmin.lock").c_str(), 0600);
      const std::string text = value ? *value : "";
      FsReplaceFile((a.places.proxyFolder + "/" + item.name).c_str(), text.data(), text.size());
      if (lock >= 0) FsClose(lock);
      break;
    }
  }
  t_applying = false;
}

// The last good copy: "revision N", then one line per key: mod_revision, key and value in base64.
void WriteCopy(SharedConfig& a) {
  std::string text;
  {
    std::lock_guard<std::mutex> guard(a.lock);
    text = "revision\t" + std::to_string(a.revision) + "\n";
    for (const auto& [key, kv] : a.known)
      text += std::to_string(kv.modRevision) + "\t" + Base64Encode(key) + "\t" +
              Base64Encode(kv.value) + "\n";
  }
  FsReplaceFile(a.places.copyFile.c_str(), text.data(), text.size());
}

bool ReadCopy(SharedConfig& a) {
  std::string text;
  if (!FsReadFile(a.places.copyFile.c_str(), &text)) return false;
  std::lock_guard<std::mutex> guard(a.lock);
  a.known.clear();
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(from, end - from);
    from = end + 1;
    const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    if (t1 == std::string::npos) continue;
    if (line.compare(0, t1, "revision") == 0) {
      a.revision = strtoll(line.c_str() + t1 + 1, nullptr, 10);
      continue;
    }
    EtcdKv kv;
    if (t2 == std::string::npos || !Base64Decode(line.substr(t1 + 1, t2 - t1 - 1), &kv.key) ||
        !Base64Decode(line.substr(t2 + 1), &kv.value))
      continue;
    kv.modRevision = strtoll(line.c_str(), nullptr, 10);
    a.known[kv.key] = kv;
  }
  return true;
}

std::string NowText() {
  SYSTEMTIME t;
  GetSystemTime(&t);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", t.wYear, t.wMonth, t.wDay,
           t.wHour, t.wMinute, t.wSecond);
  return text;
}

std::string StatusLine(SharedConfig& a) {
  std::lock_guard<std::mutex> guard(a.lock);
  const std::string where = "etcd " + a.settings.endpoints + " under " + a.settings.prefix;
  if (a.state.load() == ArrayState::kLost)
    return "Array: LOST the shared configuration (" + where + " cannot be reached since " +
           a.lostSince + "): serving on the last good copy (revision " +
           std::to_string(a.revision) + "); configuration changes are refused until it is back";
  return "Array: configuration shared through " + where + ", in step at revision " +
         std::to_string(a.revision);
}

void WriteState(SharedConfig& a) {
  const std::string line = StatusLine(a) + "\n";
  FsReplaceFile(a.places.stateFile.c_str(), line.data(), line.size());
}

void SetState(SharedConfig& a, ArrayState state) {
  if (a.state.load() == state) return;
  if (state == ArrayState::kLost) {
    std::lock_guard<std::mutex> guard(a.lock);
    a.lostSince = NowText();  // before the state, so the status line never lacks it
  }
  a.state.store(state);
  WriteState(a);
}

// --- taking the array's configuration -----------------------------------------------------

void Applied(SharedConfig& a, const Item& item) {
  if (a.places.applied && item.kind != ItemKind::kProxyFile)  // the proxy reads its files itself
    a.places.applied(item.section, item.name);
}

// A change seen in etcd: kept and written here when it is newer than what this member has.
// The file is written before the revision is taken as known, so a write made here meanwhile
// is sent on the older revision and refused rather than taken over a value it never saw.
bool TakeChange(SharedConfig& a, const EtcdKv& kv, bool deleted) {
  Item item;
  if (!ItemOfKey(a, kv.key, &item)) return false;
  {
    std::lock_guard<std::mutex> guard(a.lock);
    const auto it = a.known.find(kv.key);
    if (it != a.known.end() && it->second.modRevision >= kv.modRevision) return false;
    ++a.arriving[kv.key];
  }
  WriteLocal(a, item, deleted ? nullptr : &kv.value);
  Applied(a, item);
  std::lock_guard<std::mutex> guard(a.lock);
  if (--a.arriving[kv.key] == 0) a.arriving.erase(kv.key);
  const auto it = a.known.find(kv.key);
  if (it != a.known.end() && it->second.modRevision >= kv.modRevision) return true;
  if (deleted)
    a.known.erase(kv.key);
  else
    a.known[kv.key] = kv;
  if (kv.modRevision > a.revision) a.revision = kv.modRevision;
  return true;
}

// This member's shared settings into a fresh prefix; a key another member put first stays.
void Seed(SharedConfig& a) {
  std::vector<Item> items;
  std::vector<char> names(65536);
  for (const char* section : kSharedSections) {
    const DWORD n = GetPrivateProfileString(section, nullptr, "", names.data(),
                                            static_cast<DWORD>(names.size()), a.places.configFile.c_str());
    for (const char* p = names.data(); p < names.data() + n && *p; p += strlen(p) + 1)
      items.push_back({ItemKind::kProfile, section, p});
  }
  for (const char* value : kSharedValues) items.push_back({ItemKind::kRegistry, "", value});
  for (const char* file : kSharedProxyFiles) items.push_back({ItemKind::kProxyFile, "", file});
  for (const Item& item : items) {
    const std::optional<std::string> value = ReadLocal(a, item);
    if (!value) continue;
    int64_t revision;
    EtcdPutIfRevision(&a.endpoints, KeyOf(a, item), &*value, 0, &revision);
  }
}

// The whole shared configuration read again, and written here where it differs.
EtcdResult FullSync(SharedConfig& a) {
  std::vector<EtcdKv> kvs;
  int64_t revision;
  EtcdResult r = EtcdRangePrefix(&a.endpoints, ConfigPrefix(a), &kvs, &revision);
  if (r == EtcdResult::kOk && kvs.empty()) {
    Seed(a);
    r = EtcdRangePrefix(&a.endpoints, ConfigPrefix(a), &kvs, &revision);
  }
  if (r != EtcdResult::kOk) return r;
  std::map<std::string, EtcdKv> gone;
  {
    std::lock_guard<std::mutex> guard(a.lock);
    gone = a.known;
    a.known.clear();
    a.revision = revision;
  }
  for (const EtcdKv& kv : kvs) {
    gone.erase(kv.key);
    Item item;
    if (!ItemOfKey(a, kv.key, &item)) continue;
    {
      std::lock_guard<std::mutex> guard(a.lock);
      a.known[kv.key] = kv;
    }
    WriteLocal(a, item, &kv.value);
  }
  for (const auto& [key, kv] : gone) {
    Item item;
    if (ItemOfKey(a, key, &item)) WriteLocal(a, item, nullptr);
  }
  WriteCopy(a);
  if (a.places.applied) a.places.applied("*", "*");
  return EtcdResult::kOk;
}

// --- the array's members -------------------------------------------------------------------

std::string MembersPrefix(const SharedConfig& a) { return a.settings.prefix + "/members/"; }

// This member's key, on a lease the watch loop renews: a member that stops drops out.
void KeepMembership(SharedConfig& a) {
  if (a.lease != 0 && EtcdLeaseKeepAlive(&a.endpoints, a.lease) == EtcdResult::kOk) return;
  a.lease = 0;
  int64_t lease = 0;
  if (EtcdLeaseGrant(&a.endpoints, kMemberLeaseSeconds, &lease) != EtcdResult::kOk) return;
  if (EtcdPutWithLease(&a.endpoints, MembersPrefix(a) + KeyPiece(a.memberName, false),
                       a.settings.address, lease) == EtcdResult::kOk)
    a.lease = lease;
}

// The proxy's "array" file (platform/isaadmin) from the members etcd lists.
void WriteArrayFile(SharedConfig& a) {
  std::vector<EtcdKv> kvs;
  int64_t revision;
  if (EtcdRangePrefix(&a.endpoints, MembersPrefix(a), &kvs, &revision) != EtcdResult::kOk) return;
  std::vector<ArrayMember> members;
  for (const EtcdKv& kv : kvs) members.push_back({Unpiece(kv.key.substr(MembersPrefix(a).size())), kv.value});
  std::string name = a.settings.prefix.substr(a.settings.prefix.rfind('/') + 1);
  if (name.empty()) name = "array";
  std::string text = "# The array's members as etcd lists them; written by the members.\nname\t" + name + "\n";
  for (const ArrayMember& m : members) text += "member\t" + m.name + "\n";
  {
    std::lock_guard<std::mutex> guard(a.lock);
    a.members = members;
  }
  const std::string path = a.places.proxyFolder + "/array";
  std::string now;
  if (FsReadFile(path.c_str(), &now) && now == text) return;
  const int lock = FsLockForUpdate((a.places.proxyFolder + "/.isaadmin.lock").c_str(), 0600);
  FsReplaceFile(path.c_str(), text.data(), text.size());
  if (lock >= 0) FsClose(lock);
}

void Pause(SharedConfig& a) {
  std::unique_lock<std::mutex> guard(a.sleepLock);
  a.sleeper.wait_for(guard, kRetryDelay, [&] { return a.stop.load(); });
}

void WatchLoop(SharedConfig* a) {
  while (!a->stop.load()) {
    if (a->state.load() != ArrayState::kInStep) {
      if (FullSync(*a) != EtcdResult::kOk) {
        SetState(*a, ArrayState::kLost);
        Pause(*a);
        continue;
      }
      SetState(*a, ArrayState::kInStep);
      WriteState(*a);
    }
    KeepMembership(*a);
    WriteArrayFile(*a);
    int64_t from;
    {
      std::lock_guard<std::mutex> guard(a->lock);
      from = a->revision + 1;
    }
    int64_t compacted = 0;
    const EtcdResult r = EtcdWatchPrefix(
        &a->endpoints, ConfigPrefix(*a), from, kWatchSeconds, &a->stop,
        [&](const EtcdEvent& e) {
          {
            std::unique_lock<std::mutex> guard(a->sleepLock);
            a->sleeper.wait(guard, [&] { return !a->paused || a->stop.load(); });
          }
          if (TakeChange(*a, e.kv, e.deleted)) WriteCopy(*a);
        },
        &compacted);
    if (r == EtcdResult::kStopped) break;
    if (r == EtcdResult::kUnreachable) SetState(*a, ArrayState::kLost);
    if (r == EtcdResult::kBadAnswer) a->state.store(ArrayState::kLost);  // read the whole range again
    if (r == EtcdResult::kOk) WriteState(*a);
  }
}

// --- writes through the configuration layers ----------------------------------------------

void Refuse(const char* text, DWORD error) {
  t_refusal = text;
  SetLastError(error);
}

// A write of a shared setting: to etcd first, on the revision this member last saw of it.
// True when it may be written here too.
bool WriteThrough(SharedConfig& a, const Item& item, const std::string* value) {
  const std::string key = KeyOf(a, item);
  int64_t expected = 0;
  {
    std::lock_guard<std::mutex> guard(a.lock);
    const auto it = a.known.find(key);
    // Nothing to share when the value is what the array has; but while a newer value is being
    // written here, the write goes to etcd on the older revision, and is refused.
    const bool arriving = a.arriving.count(key) != 0;
    if (it != a.known.end()) {
      if (value != nullptr && it->second.value == *value && !arriving) return true;
      expected = it->second.modRevision;
    } else if (value == nullptr && !arriving) {
      return true;
    }
  }
  if (a.state.load() != ArrayState::kInStep) {
    Refuse(kLostRefusal, ERROR_NETWORK_UNREACHABLE);
    return false;
  }
  int64_t revision = 0;
  const EtcdResult r = EtcdPutIfRevision(&a.endpoints, key, value, expected, &revision);
  if (r == EtcdResult::kOk) {
    {
      std::lock_guard<std::mutex> guard(a.lock);
      if (value != nullptr)
        a.known[key] = {key, *value, revision};
      else
        a.known.erase(key);
    }
    WriteCopy(a);
    return true;
  }
  if (r == EtcdResult::kConflict) {
    // The winner's value is put in force here now, not only when the watch brings it.
    EtcdKv current;
    bool found = false;
    if (EtcdGet(&a.endpoints, key, &current, &found) == EtcdResult::kOk) {
      if (found) {
        TakeChange(a, current, false);
      } else {
        current.key = key;
        TakeChange(a, current, true);
      }
    }
    Refuse(kConflictRefusal, ERROR_REVISION_MISMATCH);
  } else {
    SetState(a, ArrayState::kLost);
    Refuse(kLostRefusal, ERROR_NETWORK_UNREACHABLE);
  }
  // The writer may have changed its memory before writing: it reads this setting again.
  Applied(a, item);
  return false;
}

BOOL ProfileHook(const char* file, const char* section, const char* key, const char* value) {
  SharedConfig* a = g_array;
  if (a == nullptr || t_applying || key == nullptr || a->places.configFile != file ||
      !Listed(kSharedSections, section))
    return TRUE;
  const std::string text = value ? value : "";
  return WriteThrough(*a, {ItemKind::kProfile, section, key}, value ? &text : nullptr) ? TRUE : FALSE;
}

LONG RegistryHook(const std::string& keyFolder, const char* name, DWORD type, const BYTE* data,
                  DWORD size) {
  SharedConfig* a = g_array;
  if (a == nullptr || t_applying || keyFolder != a->registryFolder || !Listed(kSharedValues, name) ||
      (type != REG_DWORD && type != REG_SZ))
    return ERROR_SUCCESS;
  const std::string text = RegistryText(type, data, size);
  return WriteThrough(*a, {ItemKind::kRegistry, "", name}, &text) ? ERROR_SUCCESS
                                                                  : static_cast<LONG>(GetLastError());
}

bool IsaHook(const std::string& folder, const char* file, const std::string& text) {
  SharedConfig* a = g_array;
  if (a == nullptr || t_applying || folder != a->places.proxyFolder || !Listed(kSharedProxyFiles, file))
    return true;
  return WriteThrough(*a, {ItemKind::kProxyFile, "", file}, &text);
}

}  // namespace

const char* ArrayStateText(ArrayState state) {
  switch (state) {
    case ArrayState::kOff: return "off";
    case ArrayState::kInStep: return "in step";
    case ArrayState::kLost: return "lost";
  }
  return "unknown";
}

bool ReadArraySettings(const char* registryKey, ArraySettings* out) {
  char endpoints[1024] = "", prefix[256] = "";
  RegReadString(registryKey, "ArrayEtcdEndpoints", endpoints, sizeof endpoints);
  RegReadString(registryKey, "ArrayKeyPrefix", prefix, sizeof prefix);
  char address[256] = "";
  RegReadString(registryKey, "ArrayMemberAddress", address, sizeof address);
  out->address = address;
  out->endpoints = endpoints;
  out->prefix = prefix;
  while (!out->prefix.empty() && out->prefix.back() == '/') out->prefix.pop_back();
  return !out->endpoints.empty() && !out->prefix.empty();
}

ArrayState StartSharedConfig(const ArraySettings& settings, const SharedConfigPlaces& places) {
  if (g_array != nullptr) return g_array->state.load();
  auto* a = new SharedConfig;
  a->settings = settings;
  a->places = places;
  if (!ParseEtcdEndpoints(settings.endpoints.c_str(), &a->endpoints)) {
    delete a;
    return ArrayState::kOff;
  }
  RegKeyFolder(places.registryKey.c_str(), &a->registryFolder);
  a->memberName = IsaLocalServerName(places.proxyFolder);
  if (FullSync(*a) == EtcdResult::kOk) {
    a->state.store(ArrayState::kInStep);
  } else {
    // The last good copy, written here again in case a file was changed by hand meanwhile.
    a->state.store(ArrayState::kLost);
    a->lostSince = NowText();
    if (ReadCopy(*a)) {
      std::map<std::string, EtcdKv> copy;
      {
        std::lock_guard<std::mutex> guard(a->lock);
        copy = a->known;
      }
      for (const auto& [key, kv] : copy) {
        Item item;
        if (ItemOfKey(*a, key, &item)) WriteLocal(*a, item, &kv.value);
      }
      if (places.applied) places.applied("*", "*");
    }
  }
  WriteState(*a);
  g_array = a;
  SetProfileWriteHook(ProfileHook);
  SetRegistryWriteHook(RegistryHook);
  SetIsaSaveHook(IsaHook);
  a->watcher = std::thread(WatchLoop, a);
  return a->state.load();
}

void StopSharedConfig() {
  SharedConfig* a = g_array;
  if (a == nullptr) return;
  SetProfileWriteHook(nullptr);
  SetRegistryWriteHook(nullptr);
  SetIsaSaveHook(nullptr);
  {
    std::lock_guard<std::mutex> guard(a->sleepLock);
    a->stop.store(true);
  }
  a->sleeper.notify_all();
  if (a->watcher.joinable()) a->watcher.join();
  if (a->lease != 0) EtcdLeaseRevoke(&a->endpoints, a->lease);  // gone from the list at once
  g_array = nullptr;
  delete a;
}

void PauseSharedConfigWatch(bool paused) {
  SharedConfig* a = g_array;
  if (a == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(a->sleepLock);
    a->paused = paused;
  }
  a->sleeper.notify_all();
}

std::vector<ArrayMember> SharedConfigMembers() {
  SharedConfig* a = g_array;
  if (a == nullptr) return {};
  std::lock_guard<std::mutex> guard(a->lock);
  return a->members;
}

ArrayState SharedConfigState() {
  return g_array != nullptr ? g_array->state.load() : ArrayState::kOff;
}

std::string SharedConfigStatusLine() {
  return g_array != nullptr ? StatusLine(*g_array) : "Array: none (this gateway runs alone)";
}

std::string TakeSharedConfigRefusal() {
  std::string text;
  text.swap(t_refusal);
  return text;
}

std::string ReadSharedConfigStateFile(const std::string& stateFile) {
  std::string text;
  if (!FsReadFile(stateFile.c_str(), &text)) return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}
