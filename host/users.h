// Proxy users: "name:hash" lines with crypt(3) hashes, checked for Basic authentication.
#pragma once

#include <string>
#include <vector>

struct ProxyUser {
  std::string name;
  std::string hash;
};

bool LoadUsers(const std::string& path, std::vector<ProxyUser>* users, std::string* error);

// Whether name and password match an entry (the comparison takes the hash's own time).
bool CheckUserPassword(const std::vector<ProxyUser>& users, const std::string& name,
                       const std::string& password);

// A new salted hash of password ("$y$", or "$6$" where yescrypt is missing); "" on failure.
std::string HashPassword(const std::string& password);

// Whether name is fit for the users file (no ':', no blanks or control characters, not empty).
bool ValidUserName(const std::string& name);

// Adds or replaces the entry of name in the users file at path (atomic replace, mode 0600).
bool AddUser(const std::string& path, const std::string& name, const std::string& password,
             std::string* error);
