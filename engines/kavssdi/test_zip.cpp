/*
 * Builds the archives and files that tests scan, byte by byte for rar and through libzip or the
 * zip tool for zip. The zip builders work on disk: BuildZip writes into a temporary folder of its
 * own, reads the result back and removes the folder, so callers receive plain bytes. The rar
 * builders put headers together in memory from small integer encoders. EncryptedArchives joins
 * both kinds, writing them into the caller's folder and pairing each path with the finding
 * expected for it.
 */
#include "engines/kavssdi/test_zip.h"

#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The header's extern declaration gives this const array external linkage; without that include it
// would be local to this source. The array is 69 bytes, 68 characters and the closing zero, and a
// std::string made from it holds just the 68.
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
static_assert(sizeof(kEicar) == 69);

std::string MakeTempFolder() {
  char folder[] = "/tmp/kavssdi-test-XXXXXX";
  if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
  return folder;
}

// The error_code overload keeps a failed removal from throwing, so a missing folder is no error.
void RemoveTree(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as "", just like an empty one.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string PkwareEncryptedZip(const std::string& folder, const std::string& name,
                               const std::string& bytes) {
  WriteFileBytes(folder + "/" + name, bytes);
  // Changing into the folder first stores the member under its bare name. The unencrypted input
  // file stays in the folder beside pk.zip.
  const std::string command = "cd '" + folder + "' && zip -q -P secret pk.zip '" + name + "'";
  return std::system(command.c_str()) == 0 ? folder + "/pk.zip" : "";
}

namespace {

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes AC 02.
// The do-while makes zero one byte instead of none.
std::string Vint(uint64_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return out;
}

// A rar 5 header: CRC (not checked by the readers here, so zero), size, then the fields.
std::string Rar5Header(const std::string& fields) {
  // The size counts only what follows the size field itself.
  return std::string(4, '\0') + Vint(fields.size()) + fields;
}

std::string Le(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

}  // namespace

std::string BuildRar5(const std::string& name, const std::string& data, bool encrypted) {
  // The length is passed because the signature ends in a zero byte, which would otherwise be
  // dropped.
  std::string out("Rar!\x1A\x07\x01\x00", 8);
  out += Rar5Header(Vint(1) + Vint(0) + Vint(0));  // main archive header
  const std::string extra = encrypted ? [] {
    // Four one-byte fields and 32 filler bytes for salt and initialization vector make 36 bytes;
    // with its size in front the extra area takes 37.
    const std::string record = Vint(1) + Vint(0) + Vint(0) + Vint(15) + std::string(16 + 16, '\x5A');
    return Vint(record.size()) + record;
  }() : std::string();
  // Flag 2 announces data after the header, flag 1 an extra area. The extra size must come before
  // the data size, while the area itself closes the header.
  std::string file = Vint(2) + Vint(extra.empty() ? 2 : 3);
  if (!extra.empty()) file += Vint(extra.size());
  file += Vint(data.size());
  file += Vint(0) + Vint(data.size()) + Vint(0) + Vint(0) + Vint(0) + Vint(name.size()) + name;
  out += Rar5Header(file + extra) + data;
  return out + Rar5Header(Vint(5) + Vint(0) + Vint(0));  // end of archive
}

std::string BuildRar4(const std::string& name, const std::string& data, bool encrypted) {
  std::string out("Rar!\x1A\x07\x00", 7);
  out += Le(0, 2) + "\x73" + Le(0, 2) + Le(13, 2) + std::string(6, '\0');  // main header
  const uint32_t flags = 0x8000 | (encrypted ? 0x0004 : 0);
  // The fixed fields take 32 bytes, so the name "a.txt" gives a header size of 37. Packed and
  // unpacked size are equal because the member is stored.
  out += Le(0, 2) + "\x74" + Le(flags, 2) + Le(32 + name.size(), 2) + Le(data.size(), 4) +
         Le(data.size(), 4) + std::string(1, '\3') + Le(0, 4) + Le(0, 4) + "\x1D\x30" +
         Le(name.size(), 2) + Le(0x20, 4) + name + data;
  return out + Le(0, 2) + "\x7B" + Le(0x4000, 2) + Le(7, 2);  // end of archive
}

std::string BuildZip(const std::vector<ZipMember>& members) {
  std::string folder = MakeTempFolder();
  std::string path = folder + "/archive.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const ZipMember& m : members) {
    // libzip keeps a pointer to the data and reads it in zip_close, so members must stay alive and
    // unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, m.Data.data(), m.Data.size(), 0);
    zip_int64_t index = source ? zip_file_add(archive, m.Name.c_str(), source, ZIP_FL_OVERWRITE) : -1;
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    if (m.Stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (m.Password)
      zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, m.Password);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  std::string bytes = ReadFileBytes(path);
  RemoveTree(folder);
  return bytes;
}

std::string BuildNestedZip(int depth) {
  std::string bytes = BuildZip({{"readme.txt", "nothing to see here\n"}});
  // Depth 3 gives level2.zip holding level1.zip holding readme.txt's zip as bytes: the outermost
  // archive contains level2.zip. Depth 1 or less gives just the innermost zip.
  for (int level = 1; level < depth; ++level)
    bytes = BuildZip({{"level" + std::to_string(level) + ".zip", bytes}});
  return bytes;
}

std::vector<EncryptedArchive> EncryptedArchives(const std::string& folder) {
  const auto file = [&](const std::string& name, const std::string& bytes) {
    WriteFileBytes(folder + "/" + name, bytes);
    return folder + "/" + name;
  };
  // The first Path is empty when the zip tool failed, so callers have to check it. In aes.zip only
  // the second member is encrypted, and the rar data is plain filler: the header marks alone make
  // those members count as encrypted.
  return {
      {PkwareEncryptedZip(folder, "eicar.com", kEicar), "Heuristics.Encrypted.Zip"},
      {file("aes.zip", BuildZip({{"readme.txt", "hello\n"}, {"eicar.com", kEicar, false, "secret"}})),
       "Heuristics.Encrypted.Zip"},
      {file("enc5.rar", BuildRar5("a.txt", "ciphertext", true)), "Heuristics.Encrypted.RAR"},
      {file("enc4.rar", BuildRar4("a.txt", "ciphertext", true)), "Heuristics.Encrypted.RAR"},
      {file("open.rar", BuildRar5("a.txt", "plain text", false)), nullptr},
  };
}
