#include "host/users.h"

#include <crypt.h>
#include <sys/random.h>

#include <cstring>

#include "host/proxy_config.h"

bool LoadUsers(const std::string& path, std::vector<ProxyUser>* users, std::string* error) {
  std::vector<std::string> lines;
  bool missing;
  users->clear();
  if (!ReadConfigLines(path, &lines, &missing)) {
    *error = "cannot read " + path;
    return false;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == lines[i].size()) {
      *error = path + " entry " + std::to_string(i + 1) + ": expected name:hash";
      return false;
    }
    users->push_back(ProxyUser{lines[i].substr(0, colon), lines[i].substr(colon + 1)});
  }
  return true;
}

bool CheckUserPassword(const std::vector<ProxyUser>& users, const std::string& name,
                       const std::string& password) {
  for (const ProxyUser& u : users) {
    if (u.name != name) continue;
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char* out = crypt_r(password.c_str(), u.hash.c_str(), &data);
    // A failed crypt returns a text starting with '*', never equal to a stored hash.
    return out && out[0] != '*' && strlen(out) == u.hash.size() &&
           memcmp(out, u.hash.data(), u.hash.size()) == 0;
  }
  return false;
}

std::string HashPassword(const std::string& password) {
  for (const char* prefix : {"$y$", "$6$"}) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt)) continue;
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char* out = crypt_r(password.c_str(), salt, &data);
    if (out && out[0] != '*') return out;
  }
  return "";
}

bool ValidUserName(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name)
    if (c == ':' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

bool AddUser(const std::string& path, const std::string& name, const std::string& password,
             std::string* error) {
  if (!ValidUserName(name)) {
    *error = "invalid user name";
    return false;
  }
  std::vector<ProxyUser> users;
  if (!LoadUsers(path, &users, error)) return false;
  std::string hash = HashPassword(password);
  if (hash.empty()) {
    *error = "cannot hash the password";
    return false;
  }
  std::string content;
  bool replaced = false;
  for (const ProxyUser& u : users) {
    content += u.name + ":" + (u.name == name ? hash : u.hash) + "\n";
    replaced |= u.name == name;
  }
  if (!replaced) content += name + ":" + hash + "\n";
  if (!WriteConfigFile(path, content, 0600)) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}
