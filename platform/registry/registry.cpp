// Layout below the registry folder: one folder per key, named after the key in lower
// case (so names compare without case; "/", "%", control characters and a leading "."
// are written as %XX). In each key folder ".name" keeps the key's own spelling and
// ".values" its values. Readers read ".values" without a lock; writers lock it, read,
// change and replace it atomically (FsLockForUpdate + FsReplaceFile).
#include "platform/registry/registry.h"

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/base/root.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"

// A handle stores a path and the rights asked for, not an open file: calls build the folder from
// rel again, so a key deleted meanwhile is noticed at the next use. sam is checked by the calls
// themselves, while Allowed checks file permissions once, when the key is opened.
struct RegKeyHandle {
  std::string rel;  // encoded path below the registry folder, "" for the root
  DWORD sam;
};

namespace {

RegKeyHandle g_localMachine{"", KEY_ALL_ACCESS};
std::atomic<RegistryWriteHook> g_writeHook{nullptr};

constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD kReadRights = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | 0x10;
constexpr DWORD kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
constexpr size_t kMaxKeyName = 255;
const char kMagic[8] = {'V', 'N', 'D', 'R', 'E', 'G', '1', '\n'};

// Guards g_handles. The set holds the open handles but not the root, which is static and must not
// reach delete.
std::mutex g_handlesLock;
std::unordered_set<RegKeyHandle*> g_handles;
std::atomic<unsigned> g_counter{0};

struct Value {
  std::string name;
  DWORD type;
  std::string data;
};

// Sets the last error and returns the same code, so both ways of reporting agree. A later call may
// change the last error again.
LONG Result(DWORD error) {
  SetLastError(error);
  return static_cast<LONG>(error);
}

std::string RegistryFolder() { return RootPath("/etc/vendrel/registry"); }

std::string FolderOf(const RegKeyHandle* key) {
  return key->rel.empty() ? RegistryFolder() : RegistryFolder() + "/" + key->rel;
}

bool SameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Only ASCII letters are folded; bytes from 0x80 up stay as they are. Encoding % itself keeps
// DecodeName unambiguous, and encoding a leading dot keeps keys apart from .name, .values and the
// .new. and .del. folders. ".Net/A%" becomes "%2Enet%2Fa%25".
std::string EncodeName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '%' || c < 0x20 || c == 0x7f || (i == 0 && c == '.')) {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes the escapes but cannot bring back capitals, so SubkeyNames uses it only when .name is no
// help. A % without two hex digits after it is kept as text.
std::string DecodeName(const std::string& enc) {
  std::string out;
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%' && i + 2 < enc.size() && HexDigit(enc[i + 1]) >= 0 &&
        HexDigit(enc[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(enc[i + 1]) * 16 + HexDigit(enc[i + 2]));
      i += 2;
    } else {
      out += enc[i];
    }
  }
  return out;
}

// Splits "A\B\\C\" into its non-empty parts.
std::vector<std::string> SplitPath(const char* subKey) {
  std::vector<std::string> parts;
  std::string part;
  for (const char* p = subKey ? subKey : ""; *p; ++p) {
    if (*p == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += *p;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// Values file: magic, count, then per value name length, type, data length, name, data,
// then a checksum over everything before it. Anything that does not check reads as empty.
DWORD Checksum(const char* p, size_t n) {
  // Unsigned arithmetic wraps, which is part of the result. A change to the formula makes existing
  // files fail the check in Parse and read as empty.
  DWORD h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
  return h;
}

// Low byte first, whatever the machine's own order: 258 is written as 02 01 00 00.
void PutU32(std::string* out, DWORD v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
               static_cast<char>(v >> 24)};
  out->append(b, 4);
}

// *at must not be beyond the end, or the unsigned subtraction wraps; it moves only on success. The
// top byte is cast before the shift because as an int it could reach the sign bit.
bool GetU32(const std::string& in, size_t* at, DWORD* v) {
  if (in.size() - *at < 4) return false;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(in.data() + *at);
  *v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<DWORD>(b[3]) << 24);
  *at += 4;
  return true;
}

// An empty list takes 16 bytes: 8 of magic, 4 of count, 4 of checksum. One REG_DWORD named x adds
// 12 bytes of lengths and type, 1 of name and 4 of data, 33 in all.
std::string Serialize(const std::vector<Value>& values) {
  std::string out(kMagic, sizeof kMagic);
  PutU32(&out, static_cast<DWORD>(values.size()));
  for (const auto& v : values) {
    PutU32(&out, static_cast<DWORD>(v.name.size()));
    PutU32(&out, v.type);
    PutU32(&out, static_cast<DWORD>(v.data.size()));
    out += v.name;
    out += v.data;
  }
  PutU32(&out, Checksum(out.data(), out.size()));
  return out;
}

std::vector<Value> Parse(const std::string& in) {
  std::vector<Value> values;
  if (in.size() < sizeof kMagic + 8 || memcmp(in.data(), kMagic, sizeof kMagic) != 0) return {};
  size_t end = in.size() - 4;
  size_t at = end;
  DWORD sum;
  if (!GetU32(in, &at, &sum) || sum != Checksum(in.data(), end)) return {};
  // Without the checksum in body, a wrong length cannot reach into it, and at == body.size() means
  // everything was used.
  const std::string body = in.substr(0, end);
  at = sizeof kMagic;
  DWORD count;
  if (!GetU32(body, &at, &count)) return {};
  for (DWORD i = 0; i < count; ++i) {
    DWORD nameLen, type, dataLen;
    if (!GetU32(body, &at, &nameLen) || !GetU32(body, &at, &type) || !GetU32(body, &at, &dataLen))
      return {};
    // GetU32 left at within body, so the subtraction does not wrap; the cast keeps the sum of two
    // 32-bit lengths from wrapping where size_t is 64 bits wide.
    if (body.size() - at < static_cast<size_t>(nameLen) + dataLen) return {};
    Value v{body.substr(at, nameLen), type, body.substr(at + nameLen, dataLen)};
    at += static_cast<size_t>(nameLen) + dataLen;
    values.push_back(std::move(v));
  }
  if (at != body.size()) return {};
  return values;
}

// Strings are kept terminated, multi-strings as items each terminated plus a final zero.
std::string NormalizeData(DWORD type, const BYTE* data, DWORD size) {
  const char* p = reinterpret_cast<const char*>(data);
  if (type == REG_SZ) {
    // Cuts at the first zero and adds one: "ab" given with or without its terminator is stored as
    // the same 3 bytes.
    std::string s(p, strnlen(p, size));
    s += '\0';
    return s;
  }
  if (type == REG_MULTI_SZ) {
    std::string out;
    size_t at = 0;
    // An unterminated last item is completed: the 3 bytes a, 0, b are stored as a, 0, b, 0, 0. In
    // that case at ends up one past size, which also stops the loop.
    while (at < size) {
      const size_t len = strnlen(p + at, size - at);
      if (len == 0) break;  // the empty item ends the list
      out.append(p + at, len);
      out += '\0';
      at += len + 1;
    }
    out += '\0';
    return out;
  }
  return std::string(p, size);
}

// A key without .values is normal, since MakeKeyFolder writes only .name: it loads as an empty
// list. If the folder is gone too, the key was deleted after the handle was opened. On false the
// last error says why.
bool LoadValues(const std::string& folder, std::vector<Value>* values) {
  std::string content;
  values->clear();
  if (!FsReadFile((folder + "/.values").c_str(), &content)) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
    if (!FsIsFolder(folder.c_str())) {
      SetLastError(ERROR_KEY_DELETED);
      return false;
    }
    return true;
  }
  *values = Parse(content);
  return true;
}

// Compares the pointer with the set and does not follow it, so a handle that is not open gives
// null. The lock ends on return: the caller must keep the handle open while a call uses it.
RegKeyHandle* Lookup(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return &g_localMachine;
  std::lock_guard<std::mutex> guard(g_handlesLock);
  return g_handles.count(key) ? key : nullptr;
}

// Asks the system with the effective user's rights. A missing .values is no refusal, because a key
// without values has none. With neither group of bits in sam, nothing is refused.
bool Allowed(const std::string& folder, DWORD sam) {
  if ((sam & kReadRights) && faccessat(AT_FDCWD, folder.c_str(), R_OK | X_OK, AT_EACCESS) != 0)
    return false;
  if ((sam & kWriteRights) && faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return false;
  const std::string values = folder + "/.values";
  if ((sam & kReadRights) && faccessat(AT_FDCWD, values.c_str(), R_OK, AT_EACCESS) != 0 &&
      errno != ENOENT)
    return false;
  return true;
}

// Creates the key folder "enc" below parent with its ".name", in one visible step.
// Returns true when this call created it.
bool MakeKeyFolder(const std::string& parent, const std::string& enc, const std::string& name,
                   DWORD* error) {
  // The leading dot hides the half-made folder from SubkeyNames, and staying under the same parent
  // keeps the rename within one file system.
  char tmpName[64];
  snprintf(tmpName, sizeof tmpName, "/.new.%d.%u", static_cast<int>(getpid()), g_counter++);
  const std::string tmp = parent + tmpName;
  if (mkdir(tmp.c_str(), 0755) != 0) {
    *error = errno == ENOENT ? ERROR_KEY_DELETED : ErrorFromErrno(errno);
    return false;
  }
  const std::string nameFile = tmp + "/.name";
  int fd = FsOpen(nameFile.c_str(), FS_WRITE, 0, FS_CREATE_NEW, FS_ATTR_NORMAL, 0644);
  DWORD n;
  bool ok = fd >= 0 && FsWrite(fd, name.data(), static_cast<DWORD>(name.size()), &n);
  if (fd >= 0) FsClose(fd);
  // A key that exists already holds .name, so renaming onto it fails as not empty. That means
  // another creator was first: *error becomes ERROR_SUCCESS with a false result, and Resolve goes
  // on with the other's folder.
  if (ok && rename(tmp.c_str(), (parent + "/" + enc).c_str()) == 0) {
    *error = ERROR_SUCCESS;
    return true;
  }
  *error = ok ? (errno == EEXIST || errno == ENOTEMPTY ? ERROR_SUCCESS : ErrorFromErrno(errno))
              : GetLastError();
  // Cleanup comes after *error is set, since these calls can overwrite errno.
  unlink(nameFile.c_str());
  rmdir(tmp.c_str());
  return false;
}

// Walks subKey below base; with create, makes the missing levels.
DWORD Resolve(const RegKeyHandle* base, const char* subKey, bool create, std::string* rel,
              bool* created) {
  *rel = base->rel;
  *created = false;
  std::string folder = FolderOf(base);
  if (create && !FsIsFolder(folder.c_str())) {
    // Only the registry's root folder is made on demand. A missing folder below another handle
    // means its key was deleted, and creating it again here would bring back a key without .name.
    if (base != &g_localMachine) return ERROR_KEY_DELETED;
    if (!FsCreateFolders(folder.c_str())) return GetLastError();
  }
  // Goes down one level per part. *created is rewritten at each level and so ends up describing
  // the last one: for A\B with only A present it is true.
  for (const auto& part : SplitPath(subKey)) {
    const std::string enc = EncodeName(part);
    // Encoding can triple a name: 100 percent signs become 300 characters, more than the usual
    // 255-byte limit for a file name.
    if (part.size() > kMaxKeyName || enc.size() > 255) return ERROR_INVALID_PARAMETER;
    const std::string next = folder + "/" + enc;
    struct stat st;
    if (stat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return ErrorFromErrno(errno);
      if (!create) return ERROR_FILE_NOT_FOUND;
      DWORD error;
      *created = MakeKeyFolder(folder, enc, part, &error);
      if (error != ERROR_SUCCESS) return error;
    } else if (!S_ISDIR(st.st_mode)) {
      return ERROR_FILE_NOT_FOUND;
    } else {
      *created = false;
    }
    folder = next;
    *rel = rel->empty() ? enc : *rel + "/" + enc;
  }
  // With an empty subKey the loop checked nothing, so this is the test that the base itself still
  // exists.
  if (!create && !FsIsFolder(folder.c_str())) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

LONG OpenKey(HKEY root, const char* subKey, DWORD sam, bool create, HKEY* out, DWORD* disposition) {
  if (!out) return Result(ERROR_INVALID_PARAMETER);
  *out = nullptr;
  RegKeyHandle* base = Lookup(root);
  if (!base) return Result(ERROR_INVALID_HANDLE);
  // An empty path creates nothing and just opens the base again, so it needs no right to create.
  if (create && base != &g_localMachine && !(base->sam & KEY_CREATE_SUB_KEY) &&
      !SplitPath(subKey).empty())
    return Result(ERROR_ACCESS_DENIED);
  std::string rel;
  bool created = false;
  DWORD error = Resolve(base, subKey, create, &rel, &created);
  if (error != ERROR_SUCCESS) return Result(error);
  RegKeyHandle probe{rel, sam};
  if (!Allowed(FolderOf(&probe), sam)) return Result(ERROR_ACCESS_DENIED);
  auto* handle = new RegKeyHandle{rel, sam};
  {
    std::lock_guard<std::mutex> guard(g_handlesLock);
    g_handles.insert(handle);
  }
  *out = handle;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return Result(ERROR_SUCCESS);
}

// Runs change on the key's values under its lock and writes the result back.
template <typename Change>
LONG UpdateValues(const RegKeyHandle* key, Change change) {
  // change works on the values read after the lock was taken, so other writers' results are
  // included. If it returns an error, nothing is written.
  const std::string folder = FolderOf(key);
  const std::string path = folder + "/.values";
  int fd = FsLockForUpdate(path.c_str(), 0644);
  if (fd < 0) {
    const DWORD error = GetLastError();
    return Result(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                      ? ERROR_KEY_DELETED
                      : error);
  }
  std::string content;
  char buf[65536];
  DWORD got;
  while (FsRead(fd, buf, sizeof buf, &got) && got > 0) content.append(buf, got);
  std::vector<Value> values = Parse(content);
  DWORD error = change(&values);
  if (error == ERROR_SUCCESS) {
    const std::string next = Serialize(values);
    // The last error is taken at once, before FsClose can change it, and the descriptor stays open
    // until the new file is in place.
    if (!FsReplaceFile(path.c_str(), next.data(), next.size())) error = GetLastError();
  }
  FsClose(fd);
  return Result(error);
}

// A null name means the value with the empty name. The iterator is good only until the vector
// changes.
std::vector<Value>::iterator FindValue(std::vector<Value>& values, const char* name) {
  return std::find_if(values.begin(), values.end(),
                      [name](const Value& v) { return SameName(v.name, name ? name : ""); });
}

// The Windows size protocol: data may be null to ask for the size.
LONG CopyData(const Value& v, DWORD* type, BYTE* data, DWORD* size) {
  if (type) *type = v.type;
  const DWORD need = static_cast<DWORD>(v.data.size());
  // Without size a caller can ask for the type alone, but a buffer of unknown length is refused.
  if (!size) return Result(data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS);
  if (!data) {
    *size = need;
    return Result(ERROR_SUCCESS);
  }
  if (*size < need) {
    *size = need;
    return Result(ERROR_MORE_DATA);
  }
  memcpy(data, v.data.data(), need);
  *size = need;
  return Result(ERROR_SUCCESS);
}

std::vector<std::string> SubkeyNames(const std::string& folder) {
  std::vector<FsEntry> entries;
  std::vector<std::string> names;
  if (!FsListFolder(folder.c_str(), &entries)) return names;
  for (const auto& e : entries) {
    // Leaves out the .new. and .del. folders, which are keys half made or half deleted; a key's
    // own folder cannot start with a dot after EncodeName.
    if (!e.folder || e.name[0] == '.') continue;
    std::string name;
    // .name counts only if it encodes to this very folder name; otherwise the spelling is rebuilt,
    // in lower case, from the folder.
    if (!FsReadFile(FsJoin(folder, e.name).append("/.name").c_str(), &name) || name.empty() ||
        EncodeName(name) != e.name)
      name = DecodeName(e.name);
    names.push_back(name);
  }
  // Sorted so that RegEnumKey's index means the same key from call to call while the keys do not
  // change.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
  return names;
}

bool QueryOne(const char* key, const char* name, DWORD wantType, std::string* data) {
  HKEY h;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return false;
  std::vector<Value> values;
  const bool loaded = LoadValues(FolderOf(h), &values);
  RegCloseKey(h);
  if (!loaded) return false;
  auto it = FindValue(values, name);
  // A value of another type is reported as not found. The size test is what lets RegReadDword copy
  // 4 bytes without looking at the length.
  if (it == values.end() || it->type != wantType || (wantType == REG_DWORD && it->data.size() != 4)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  *data = it->data;
  SetLastError(ERROR_SUCCESS);
  return true;
}

LONG WriteOne(const char* key, const char* name, DWORD type, const BYTE* data, DWORD size) {
  HKEY h;
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, KEY_SET_VALUE, &h, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueEx(h, name, type, data, size);
  RegCloseKey(h);
  // RegCloseKey has just set the last error to success; this restores the outcome of the write.
  return Result(static_cast<DWORD>(rc));
}

}  // namespace

const HKEY HKEY_LOCAL_MACHINE = &g_localMachine;

void SetRegistryWriteHook(RegistryWriteHook hook) { g_writeHook.store(hook); }

LONG RegOpenKeyEx(HKEY root, const char* subKey, DWORD /*options*/, DWORD sam, HKEY* out) {
  return OpenKey(root, subKey, sam, false, out, nullptr);
}

LONG RegCreateKeyEx(HKEY root, const char* subKey, DWORD sam, HKEY* out, DWORD* disposition) {
  return OpenKey(root, subKey, sam, true, out, disposition);
}

LONG RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return Result(ERROR_SUCCESS);
  {
    std::lock_guard<std::mutex> guard(g_handlesLock);
    // Of two threads closing the same handle, one erase finds it and goes on to delete; the other
    // gets ERROR_INVALID_HANDLE.
    if (!g_handles.erase(key)) return Result(ERROR_INVALID_HANDLE);
  }
  delete key;
  return Result(ERROR_SUCCESS);
}

LONG RegQueryValueEx(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size) {
  RegKeyHandle* k = Lookup(key);
  if (!k) return Result(ERROR_INVALID_HANDLE);
  if (!(k->sam & KEY_QUERY_VALUE)) return Result(ERROR_ACCESS_DENIED);
  std::vector<Value> values;
  if (!LoadValues(FolderOf(k), &values)) return Result(GetLastError());
  auto it = FindValue(values, name);
  if (it == values.end()) return Result(ERROR_FILE_NOT_FOUND);
  return CopyData(*it, type, data, size);
}

LONG RegSetValueEx(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size) {
  RegKeyHandle* k = Lookup(key);
  if (!k) return Result(ERROR_INVALID_HANDLE);
  if (!(k->sam & KEY_SET_VALUE)) return Result(ERROR_ACCESS_DENIED);
  if ((!data && size > 0) || (type == REG_DWORD && size != 4))
    return Result(ERROR_INVALID_PARAMETER);
  // The hook runs before the lock is taken and sees the caller's bytes as given, not yet
  // normalized. Any answer but ERROR_SUCCESS ends the call with that code and the file untouched.
  if (const RegistryWriteHook hook = g_writeHook.load(); hook != nullptr) {
    if (const LONG refused = hook(FolderOf(k), name ? name : "", type, data, size);
        refused != ERROR_SUCCESS)
      return Result(static_cast<DWORD>(refused));
  }
  Value value{name ? name : "", type, NormalizeData(type, data, size)};
  return UpdateValues(k, [&value](std::vector<Value>* values) {
    auto it = FindValue(*values, value.name.c_str());
    if (it == values->end()) {
      values->push_back(value);
    } else {
      // The existing entry keeps its place and the spelling of its name; only type and data
      // change.
      it->type = value.type;
      it->data = value.data;
    }
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValue(HKEY key, const char* name) {
  RegKeyHandle* k = Lookup(key);
  if (!k) return Result(ERROR_INVALID_HANDLE);
  if (!(k->sam & KEY_SET_VALUE)) return Result(ERROR_ACCESS_DENIED);
  return UpdateValues(k, [name](std::vector<Value>* values) {
    auto it = FindValue(*values, name);
    if (it == values->end()) return ERROR_FILE_NOT_FOUND;
    values->erase(it);
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteKey(HKEY root, const char* subKey) {
  RegKeyHandle* base = Lookup(root);
  if (!base) return Result(ERROR_INVALID_HANDLE);
  // An empty path would name the base itself, possibly the registry's root, so it is refused.
  if (SplitPath(subKey).empty()) return Result(ERROR_INVALID_PARAMETER);
  std::string rel;
  bool created;
  DWORD error = Resolve(base, subKey, false, &rel, &created);
  if (error != ERROR_SUCCESS) return Result(error);
  RegKeyHandle target{rel, 0};
  const std::string folder = FolderOf(&target);
  const std::string parent = folder.substr(0, folder.find_last_of('/'));
  // Deleting renames an entry of the parent, so the parent's permissions decide, not the sam of
  // the handle passed in.
  if (faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return Result(ERROR_ACCESS_DENIED);
  if (!SubkeyNames(folder).empty()) return Result(ERROR_ACCESS_DENIED);

  // Under the key's lock, move the folder out of sight in one step, then empty it.
  int fd = FsLockForUpdate((folder + "/.values").c_str(), 0644);
  if (fd < 0) return Result(GetLastError());
  char tomb[64];
  snprintf(tomb, sizeof tomb, "/.del.%d.%u", static_cast<int>(getpid()), g_counter++);
  const std::string gone = parent + tomb;
  if (rename(folder.c_str(), gone.c_str()) != 0) {
    error = ErrorFromErrno(errno);
    FsClose(fd);
    return Result(error);
  }
  FsClose(fd);
  std::vector<FsEntry> entries;
  FsListFolder(gone.c_str(), &entries);
  for (const auto& e : entries)
    if (!e.folder) unlink(FsJoin(gone, e.name).c_str());
  if (rmdir(gone.c_str()) != 0) {
    // A subkey appeared meanwhile: put the key back rather than lose it.
    rename(gone.c_str(), folder.c_str());
    return Result(ERROR_ACCESS_DENIED);
  }
  return Result(ERROR_SUCCESS);
}

LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* type, BYTE* data,
                  DWORD* dataSize) {
  RegKeyHandle* k = Lookup(key);
  if (!k) return Result(ERROR_INVALID_HANDLE);
  if (!name || !nameSize) return Result(ERROR_INVALID_PARAMETER);
  if (!(k->sam & KEY_QUERY_VALUE)) return Result(ERROR_ACCESS_DENIED);
  std::vector<Value> values;
  if (!LoadValues(FolderOf(k), &values)) return Result(GetLastError());
  // The index counts in file order, where new values go last. Since each call loads the file
  // again, deleting value 0 moves value 1 to index 0; a loop that deletes has to allow for that.
  if (index >= values.size()) return Result(ERROR_NO_MORE_ITEMS);
  const Value& v = values[index];
  // *nameSize comes in as the buffer size with the terminator and goes out as the length without
  // it: the name "abc" needs 4 and returns 3.
  if (v.name.size() + 1 > *nameSize) return Result(ERROR_MORE_DATA);
  memcpy(name, v.name.c_str(), v.name.size() + 1);
  *nameSize = static_cast<DWORD>(v.name.size());
  return CopyData(v, type, data, dataSize);
}

LONG RegEnumKey(HKEY key, DWORD index, char* name, DWORD nameSize) {
  RegKeyHandle* k = Lookup(key);
  if (!k) return Result(ERROR_INVALID_HANDLE);
  if (!name) return Result(ERROR_INVALID_PARAMETER);
  if (!(k->sam & KEY_ENUMERATE_SUB_KEYS)) return Result(ERROR_ACCESS_DENIED);
  const std::vector<std::string> names = SubkeyNames(FolderOf(k));
  if (index >= names.size()) return Result(ERROR_NO_MORE_ITEMS);
  if (names[index].size() + 1 > nameSize) return Result(ERROR_MORE_DATA);
  memcpy(name, names[index].c_str(), names[index].size() + 1);
  return Result(ERROR_SUCCESS);
}

BOOL RegKeyFolder(const char* subKey, std::string* folder) {
  std::string rel;
  bool created = false;
  const DWORD error = Resolve(&g_localMachine, subKey, false, &rel, &created);
  if (error != ERROR_SUCCESS) {
    Result(error);
    return FALSE;
  }
  RegKeyHandle probe{rel, 0};
  *folder = FolderOf(&probe);
  return TRUE;
}

BOOL RegReadDword(const char* key, const char* name, DWORD* out) {
  std::string data;
  if (!QueryOne(key, name, REG_DWORD, &data)) return FALSE;
  memcpy(out, data.data(), 4);
  return TRUE;
}

BOOL RegReadString(const char* key, const char* name, char* out, DWORD size) {
  std::string data;
  if (!QueryOne(key, name, REG_SZ, &data)) return FALSE;
  CopyText(out, size, data.c_str());
  return TRUE;
}

BOOL RegReadMultiString(const char* key, const char* name, std::vector<std::string>* out) {
  std::string data;
  if (!QueryOne(key, name, REG_MULTI_SZ, &data)) return FALSE;
  out->clear();
  // NormalizeData ends the list with an empty item, which stops the loop: a, 0, b, 0, 0 gives two
  // strings, a lone 0 gives none.
  for (size_t at = 0; at < data.size() && data[at] != '\0';) {
    const size_t len = strnlen(data.c_str() + at, data.size() - at);
    out->emplace_back(data, at, len);
    at += len + 1;
  }
  return TRUE;
}

LONG RegWriteDword(const char* key, const char* name, DWORD value) {
  return WriteOne(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LONG RegWriteString(const char* key, const char* name, const char* value) {
  // A null value is written as an empty string; the + 1 below sends the terminator along, so even
  // that is 1 byte.
  const char* v = value ? value : "";
  return WriteOne(key, name, REG_SZ, reinterpret_cast<const BYTE*>(v),
                  static_cast<DWORD>(strlen(v) + 1));
}
