// The JSON texts of etcd's HTTP gateway: a small reader for its answers (objects, arrays,
// strings, numbers, true, false, null) and the base64 form it gives keys and values in.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;  // a string's characters, a number's digits, "true"/"false"
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // The member of that name, or a shared null value.
  const JsonValue& operator[](const char* name) const;
  // etcd writes its 64-bit numbers as strings ("revision":"12"); either form is read, 0 when absent.
  int64_t Int() const;
  bool Bool() const { return kind == Kind::kBool && text == "true"; }
  bool Present() const { return kind != Kind::kNull; }
};

// FALSE for text that is not one whole JSON value.
bool ParseJson(const std::string& text, JsonValue* out);

// A string as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);

std::string Base64Encode(const std::string& bytes);
// FALSE for text that is not base64.
bool Base64Decode(const std::string& text, std::string* bytes);
