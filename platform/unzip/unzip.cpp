/*
 * Unpacks a zip package with libzip in two passes over its entries. The first splits each name
 * with SafeParts and tests it with IsLink, keeping the results in lists indexed by entry number,
 * and one refused entry ends the call. The second makes the parent folders and streams each file
 * through Extract, stopping at the first failure and leaving what it has already written in place.
 * Both passes share one read-only archive handle, which is discarded on either way out.
 */
#include "platform/unzip/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// The entry's path below the folder, split into its parts; false when it would leave the
// folder or names nothing.
bool SafeParts(const char* name, std::vector<std::string>* parts, bool* folder) {
  std::string n = name ? name : "";
  for (char& c : n)
    if (c == '\\') c = '/';
  // The colon test at index 1 catches drive letters, so a name such as "a:b" is refused as well.
  if (n.empty() || n[0] == '/' || (n.size() > 1 && n[1] == ':')) return false;
  *folder = n.back() == '/';
  parts->clear();
  size_t start = 0;
  while (start < n.size()) {
    size_t end = n.find('/', start);
    if (end == std::string::npos) end = n.size();
    std::string part = n.substr(start, end - start);
    if (part == "..") return false;
    // Empty parts and "." vanish: "./rules//extra.ndb" becomes "rules" and "extra.ndb", while "./"
    // leaves no parts and is refused at the end.
    if (!part.empty() && part != ".") parts->push_back(part);
    start = end + 1;
  }
  return !parts->empty();
}

bool IsLink(zip_t* z, zip_uint64_t i) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, i, 0, &system, &attributes) != 0) return false;
  // A Unix entry keeps its file mode in the upper 16 bits of the attributes.
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// Makes each folder of the path below root, never through a symbolic link.
bool MakeFolders(const std::string& root, const std::vector<std::string>& parts, size_t count) {
  std::string path = root;
  for (size_t k = 0; k < count; ++k) {
    path += "/" + parts[k];
    struct stat st;
    // lstat looks at the link itself, so a symbolic link found here, even one to a directory,
    // fails the S_ISDIR test.
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

int Extract(zip_t* z, zip_uint64_t i, const std::string& path) {
  zip_file_t* in = zip_fopen_index(z, i, 0);
  if (!in) return UNZIP_DAMAGED;
  // O_NOFOLLOW covers the last part of the path, which MakeFolders does not look at for a file;
  // O_TRUNC lets a repeated name replace the earlier content.
  int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    zip_fclose(in);
    return UNZIP_WRITE_FAILED;
  }
  int result = UNZIP_OK;
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(in, buf, sizeof buf);
    if (n < 0) {
      result = UNZIP_DAMAGED;  // data or CRC error
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than offered: if 40000 of 65536 go out, the next round offers the
    // remaining 25536 from buf + 40000.
    for (zip_int64_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        result = UNZIP_WRITE_FAILED;
        break;
      }
      done += w;
    }
    if (result != UNZIP_OK) break;
  }
  // close can report a delayed write error; an earlier failure keeps its own code.
  if (close(out) != 0 && result == UNZIP_OK) result = UNZIP_WRITE_FAILED;
  zip_fclose(in);
  return result;
}

}  // namespace

const char* UnzipResultText(int result) {
  switch (result) {
    case UNZIP_OK: return "unpacked";
    case UNZIP_NO_PACKAGE: return "package not readable";
    case UNZIP_DAMAGED: return "damaged archive";
    case UNZIP_NO_FOLDER: return "no target folder";
    case UNZIP_WRITE_FAILED: return "write failed";
    case UNZIP_UNSAFE_ENTRY: return "entry outside the folder";
  }
  return "unknown";
}

int UnzipPackage(const char* package, const char* folder) {
  struct stat st;
  if (!folder || lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return UNZIP_NO_FOLDER;
  int error = 0;
  zip_t* z = zip_open(package, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!z) {
    return error == ZIP_ER_NOENT || error == ZIP_ER_OPEN || error == ZIP_ER_READ ||
                   error == ZIP_ER_MEMORY
               ? UNZIP_NO_PACKAGE
               : UNZIP_DAMAGED;
  }
  std::string root = folder;
  while (root.size() > 1 && root.back() == '/') root.pop_back();

  // Every name is checked before anything is written.
  const zip_int64_t count = zip_get_num_entries(z, 0);
  std::vector<std::vector<std::string>> names(count > 0 ? static_cast<size_t>(count) : 0);
  std::vector<bool> folders(names.size());
  for (zip_uint64_t i = 0; i < names.size(); ++i) {
    bool isFolder = false;
    if (!SafeParts(zip_get_name(z, i, ZIP_FL_ENC_RAW), &names[i], &isFolder) || IsLink(z, i)) {
      zip_discard(z);
      return UNZIP_UNSAFE_ENTRY;
    }
    folders[i] = isFolder;
  }

  int result = UNZIP_OK;
  for (zip_uint64_t i = 0; i < names.size() && result == UNZIP_OK; ++i) {
    const std::vector<std::string>& parts = names[i];
    // SafeParts accepts only names with at least one part, so the subtraction cannot wrap; the
    // file "rules/extra.ndb" needs just "rules" made.
    if (!MakeFolders(root, parts, folders[i] ? parts.size() : parts.size() - 1)) {
      result = UNZIP_WRITE_FAILED;
      break;
    }
    if (folders[i]) continue;
    std::string path = root;
    for (const std::string& p : parts) path += "/" + p;
    result = Extract(z, i, path);
  }
  zip_discard(z);
  return result;
}
