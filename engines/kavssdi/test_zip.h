// Test fixtures: temporary folders, files, zip archives built with libzip, and rar archives
// built from the formats' block layout (no rar tool is free software).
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

// A rar 5 archive of one stored member; encrypted: the member's header carries an encryption
// record (its data is then what the bytes given are, unchanged: no reader decrypts it here).
std::string BuildRar5(const std::string& name, const std::string& data, bool encrypted);
// The same as a rar 4 archive (the file header's encryption flag).
std::string BuildRar4(const std::string& name, const std::string& data, bool encrypted);

// Archives written into folder for the encrypted-member setting of both engines: zip -P
// (PKWARE) and libzip's AES with EICAR inside, encrypted rar 5 and rar 4 members, and an open
// rar; Refused is the finding an engine refusing encrypted members reports (null: none).
struct EncryptedArchive {
  std::string Path;
  const char* Refused;
};
std::vector<EncryptedArchive> EncryptedArchives(const std::string& folder);

// The 68-byte EICAR test file.
extern const char kEicar[];
