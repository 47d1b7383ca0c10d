// Test fixtures: temporary folders, files and zip archives built with libzip.
#pragma once

#include <string>
#include <vector>

struct ZipMember {
  std::string Name;
  std::string Data;
  bool Stored = false;            // no compression, so the bytes stand in the archive as they are
  const char* Password = nullptr;  // AES-256 encrypted when set
};

// A fresh folder under /tmp; the caller removes it with RemoveTree.
std::string MakeTempFolder();
void RemoveTree(const std::string& folder);
void WriteFileBytes(const std::string& path, const std::string& bytes);
std::string ReadFileBytes(const std::string& path);
// The bytes of a zip archive holding members.
std::string BuildZip(const std::vector<ZipMember>& members);
// A zip whose only member is a zip, depth times over, around a text file.
std::string BuildNestedZip(int depth);
// folder/pk.zip made by the zip tool with "zip -P" (traditional PKWARE encryption) around one
// member name holding bytes; "" when the tool failed.
std::string PkwareEncryptedZip(const std::string& folder, const std::string& name,
                               const std::string& bytes);

// The 68-byte EICAR test file.
extern const char kEicar[];
