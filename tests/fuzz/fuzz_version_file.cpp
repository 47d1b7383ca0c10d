// The version file reader on arbitrary text: the text checks, the date conversion, and the
// file readers on a file holding the input (the downloaded file compared with a local one).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/version_file.h"
#include "tests/fuzz/fuzz_root.h"

namespace {

std::string g_folder;

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0) abort();
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_folder = MakeFuzzRoot("version");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const DWORD n = size > VERSION_READ_LIMIT ? VERSION_READ_LIMIT : static_cast<DWORD>(size);
  std::string copy(text, n);
  FILETIME ft;
  const bool valid = IsValidVersionText(copy.c_str(), n);
  if (VersionTextToFileTime(copy.c_str(), n, &ft) && !valid) abort();
  if (valid && VersionTextToFileTime(copy.c_str(), n, &ft)) {
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&ft, &st)) abort();
    char again[20];
    FormatVersionText(again, st);
    FILETIME back;
    if (!VersionTextToFileTime(again, VERSION_TEXT_LENGTH, &back) ||
        FileTimeToU64(back) != FileTimeToU64(ft))
      abort();  // the date written again reads as the same date
  }
  const std::string local = g_folder + "/local.txt", downloaded = g_folder + "/new.txt";
  const size_t half = size / 2;
  WriteFile(local, data, half);
  WriteFile(downloaded, data + half, size - half);
  ReadVersionFile(local.c_str(), &ft);
  const int fd = open(downloaded.c_str(), O_RDONLY);
  bool error = false;
  IsNewerVersion(fd, local.c_str(), &error);
  close(fd);
  return 0;
}
