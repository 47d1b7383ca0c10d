// vendrel-reg: reads and sets values below HKEY_LOCAL_MACHINE for administrators and tests.
//   vendrel-reg set KEY NAME TYPE DATA   (REG_DWORD decimal or 0x hex, REG_SZ, REG_MULTI_SZ "a|b")
//   vendrel-reg get KEY NAME
//   vendrel-reg delete KEY [NAME]
//   vendrel-reg list KEY
// Exit 0 done, 1 absent or the operation failed, 2 bad input (nothing changed).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace {

const char kUsage[] =
    "usage: vendrel-reg set KEY NAME TYPE DATA\n"
    "       vendrel-reg get KEY NAME\n"
    "       vendrel-reg delete KEY [NAME]\n"
    "       vendrel-reg list KEY\n"
    "TYPE: REG_DWORD (decimal or 0x hex), REG_SZ, REG_MULTI_SZ (items separated by \"|\")\n";

// Returns the exit code for bad input, so callers can report and leave in one statement. The same
// holds for Failed with code 1.
int BadInput(const char* message, const char* detail = nullptr) {
  if (detail)
    fprintf(stderr, "vendrel-reg: %s: %s\n", message, detail);
  else
    fprintf(stderr, "vendrel-reg: %s\n", message);
  fputs(kUsage, stderr);
  return 2;
}

int Failed(const char* what, const char* key, LONG rc) {
  fprintf(stderr, "vendrel-reg: %s %s: %s\n", what, key, ErrorMessageText(static_cast<DWORD>(rc)));
  return 1;
}

// Accepts "HKLM\" and "HKEY_LOCAL_MACHINE\" in front of the key.
const char* KeyPath(const char* key) {
  // The result points into the argument, nothing is copied: "hklm\SOFTWARE\X" gives "SOFTWARE\X".
  for (const char* prefix : {"HKEY_LOCAL_MACHINE\\", "HKLM\\"}) {
    const size_t n = strlen(prefix);
    if (strncasecmp(key, prefix, n) == 0) return key + n;
  }
  return key;
}

// Leaves *out alone on failure. A leading zero does not mean octal: "010" is ten.
bool ParseDword(const char* text, DWORD* out) {
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = hex ? text + 2 : text;
  if (!*digits) return false;
  // strtoull would skip leading blanks and take a sign, turning "-1" into a huge number, so
  // anything but digits is refused first. A bare "0x" has already failed above.
  for (const char* p = digits; *p; ++p)
    if (!(hex ? isxdigit(static_cast<unsigned char>(*p)) : isdigit(static_cast<unsigned char>(*p))))
      return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // reject a good number.
  errno = 0;
  const unsigned long long v = strtoull(digits, nullptr, hex ? 16 : 10);
  if (errno == ERANGE || v > 0xFFFFFFFFULL) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

const char* TypeName(DWORD type) {
  switch (type) {
    case REG_DWORD: return "REG_DWORD";
    case REG_SZ: return "REG_SZ";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    default: return "REG_NONE";
  }
}

std::string DataText(DWORD type, const std::string& data) {
  // A REG_DWORD of another size falls through to the hex dump at the end instead of being read
  // past its end.
  if (type == REG_DWORD && data.size() == 4) {
    DWORD v;
    memcpy(&v, data.data(), 4);
    return std::to_string(v);
  }
  if (type == REG_SZ) return std::string(data.c_str());
  if (type == REG_MULTI_SZ) {
    std::string out;
    // An empty item ends the list. For "one\0two\0\0" the loop starts items at 0 and 4, stops at 8
    // and gives "one|two".
    for (size_t at = 0; at < data.size() && data[at] != '\0';) {
      // Bounded by the remaining bytes, so a last item without a terminator still ends with the
      // data.
      const size_t len = strnlen(data.c_str() + at, data.size() - at);
      if (!out.empty()) out += '|';
      out.append(data, at, len);
      at += len + 1;
    }
    return out;
  }
  std::string hex;
  char b[4];
  for (unsigned char c : data) snprintf(b, sizeof b, "%02x", c), hex += b;
  return hex;
}

// Parses all of the input before touching the registry, so bad input does not leave a new, empty
// key behind.
int Set(const char* key, const char* name, const char* typeText, const char* text) {
  std::string data;
  DWORD type;
  if (strcmp(typeText, "REG_DWORD") == 0) {
    DWORD v;
    if (!ParseDword(text, &v)) return BadInput("not a 32-bit number", text);
    type = REG_DWORD;
    data.assign(reinterpret_cast<const char*>(&v), 4);
  } else if (strcmp(typeText, "REG_SZ") == 0) {
    type = REG_SZ;
    data.assign(text, strlen(text) + 1);
  } else if (strcmp(typeText, "REG_MULTI_SZ") == 0) {
    type = REG_MULTI_SZ;
    std::string item;
    for (const char* p = text;; ++p) {
      if (*p == '|' || *p == '\0') {
        // Empty items are dropped, because one would end the list early for readers: "a||b"
        // becomes "a\0b\0" and, with the closing byte added after the loop, five bytes.
        if (!item.empty()) data += item, data += '\0';
        item.clear();
        if (!*p) break;
      } else {
        item += *p;
      }
    }
    data += '\0';
  } else {
    return BadInput("unknown type", typeText);
  }
  HKEY h;
  // Opens the key or creates it when missing; a null disposition means it does not matter which
  // happened.
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, KEY_SET_VALUE, &h, nullptr);
  if (rc != ERROR_SUCCESS) return Failed("cannot open", key, rc);
  rc = RegSetValueEx(h, name, type, reinterpret_cast<const BYTE*>(data.data()),
                     static_cast<DWORD>(data.size()));
  RegCloseKey(h);
  return rc == ERROR_SUCCESS ? 0 : Failed("cannot set a value of", key, rc);
}

// Asks for the size first, then for the data. A value that grows between the two calls is reported
// as a failure, not retried.
int Get(const char* key, const char* name) {
  HKEY h;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &h);
  if (rc != ERROR_SUCCESS) return Failed("cannot open", key, rc);
  DWORD type = REG_NONE, size = 0;
  rc = RegQueryValueEx(h, name, &type, nullptr, &size);
  std::string data(size, '\0');
  if (rc == ERROR_SUCCESS)
    rc = RegQueryValueEx(h, name, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return Failed("no value in", key, rc);
  // The value may have become shorter since the size was asked for.
  data.resize(size);
  printf("%s\n", DataText(type, data).c_str());
  return 0;
}

// A null name deletes the key itself, which fails while it has subkeys; otherwise just the one
// value goes.
int Delete(const char* key, const char* name) {
  if (!name) {
    const LONG rc = RegDeleteKey(HKEY_LOCAL_MACHINE, key);
    return rc == ERROR_SUCCESS ? 0 : Failed("cannot delete", key, rc);
  }
  HKEY h;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &h);
  if (rc != ERROR_SUCCESS) return Failed("cannot open", key, rc);
  rc = RegDeleteValue(h, name);
  RegCloseKey(h);
  return rc == ERROR_SUCCESS ? 0 : Failed("cannot delete a value of", key, rc);
}

int List(const char* key) {
  HKEY h;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &h);
  if (rc != ERROR_SUCCESS) return Failed("cannot open", key, rc);
  for (DWORD i = 0;; ++i) {
    char name[16384];
    DWORD nameSize = sizeof name, type = 0, size = 0;
    rc = RegEnumValue(h, i, name, &nameSize, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) break;
    std::string data(size, '\0');
    // The first call replaced nameSize with the length of the name, so the full buffer size must
    // be set again.
    nameSize = sizeof name;
    if (RegEnumValue(h, i, name, &nameSize, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
      continue;  // changed meanwhile
    data.resize(size);
    printf("%s %s %s\n", name, TypeName(type), DataText(type, data).c_str());
  }
  RegCloseKey(h);
  // rc comes from the sizing call that ended the loop. Running out of values is the normal end;
  // any other error gives exit code 1, after the lines already printed.
  return rc == ERROR_NO_MORE_ITEMS ? 0 : Failed("cannot list", key, rc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return BadInput("missing command");
  const std::string command = argv[1];
  const int args = argc - 2;
  if (command == "set") {
    if (args != 4) return BadInput("set needs KEY NAME TYPE DATA");
    return Set(KeyPath(argv[2]), argv[3], argv[4], argv[5]);
  }
  if (command == "get") {
    if (args != 2) return BadInput("get needs KEY NAME");
    return Get(KeyPath(argv[2]), argv[3]);
  }
  if (command == "delete") {
    if (args != 1 && args != 2) return BadInput("delete needs KEY [NAME]");
    // The argument count decides, not the text: an empty NAME still means a value and never
    // deletes the whole key.
    return Delete(KeyPath(argv[2]), args == 2 ? argv[3] : nullptr);
  }
  if (command == "list") {
    if (args != 1) return BadInput("list needs KEY");
    return List(KeyPath(argv[2]));
  }
  return BadInput("unknown command", argv[1]);
}
