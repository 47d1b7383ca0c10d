#include "engines/kavssdi/test_zip.h"

#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
static_assert(sizeof(kEicar) == 69);

std::string MakeTempFolder() {
  char folder[] = "/tmp/kavssdi-test-XXXXXX";
  if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
  return folder;
}

void RemoveTree(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string PkwareEncryptedZip(const std::string& folder, const std::string& name,
                               const std::string& bytes) {
  WriteFileBytes(folder + "/" + name, bytes);
  const std::string command = "cd '" + folder + "' && zip -q -P secret pk.zip '" + name + "'";
  return std::system(command.c_str()) == 0 ? folder + "/pk.zip" : "";
}

std::string BuildZip(const std::vector<ZipMember>& members) {
  std::string folder = MakeTempFolder();
  std::string path = folder + "/archive.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const ZipMember& m : members) {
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
  for (int level = 1; level < depth; ++level)
    bytes = BuildZip({{"level" + std::to_string(level) + ".zip", bytes}});
  return bytes;
}
