/*
 * Lets scripts list and read the category files in the product folder's "categories" subfolder.
 * MakeCategoriesClass supplies the folder string itself as the script object, and Call picks Names
 * or Read by member name and argument count. Both apply GoodName, so a name that Names lists is
 * one that Read accepts.
 */
#include "service/rating_categories.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/fs.h"

namespace {

const char* const kMembers[] = {"Names", "Read", nullptr};
constexpr size_t kNameMax = 62;

bool Fail(ScriptCallResult* result, const char* text) {
  result->failed = true;
  snprintf(result->description, sizeof result->description, "%s", text);
  return false;
}

// A category name: letters, digits, blanks, "-", "_" and inner dots, at most 62 characters.
bool GoodName(const char* name) {
  const size_t length = strlen(name);
  if (length == 0 || length > kNameMax || name[0] == '.' || name[0] == ' ') return false;
  // A slash is refused here, so a name given by a script cannot lead out of the categories folder.
  for (const char* c = name; *c; ++c)
    if (!isalnum(static_cast<unsigned char>(*c)) && strchr(" -_.", *c) == nullptr) return false;
  return true;
}

std::string Folder(void* object) {
  return FsJoin(static_cast<const char*>(object), "categories");
}

void Names(void* object, ScriptCallResult* result) {
  std::vector<FsEntry> entries;
  std::vector<std::string> names;
  // A folder that cannot be listed gives an empty text, not a failure.
  if (FsListFolder(Folder(object).c_str(), &entries)) {
    for (const FsEntry& e : entries) {
      const size_t length = strlen(e.name);
      // At least 5 characters leaves a name before the suffix: "news.txt" has 8 and becomes
      // "news", while ".txt" alone is skipped.
      if (e.folder || e.link || length < 5 || strcmp(e.name + length - 4, ".txt") != 0) continue;
      std::string name(e.name, length - 4);
      if (GoodName(name.c_str())) names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) result->text += name + "\n";
  result->value.kind = ScriptValue::Kind::Text;
}

void Read(void* object, const ScriptValue& arg, ScriptCallResult* result) {
  if (arg.kind != ScriptValue::Kind::Text || !GoodName(arg.text)) {
    Fail(result, "Read: not a category name");
    return;
  }
  const std::string path = FsJoin(Folder(object), std::string(arg.text) + ".txt");
  int fd = FsOpen(path.c_str(), FS_READ, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_EXISTING,
                  FS_ATTR_NORMAL);
  if (fd < 0) {
    Fail(result, "Read: no such category");
    return;
  }
  const LONGLONG size = FsSize(fd);
  if (size < 0 || static_cast<ULONGLONG>(size) > RATING_CATEGORY_FILE_MAX) {
    FsClose(fd);
    Fail(result, "Read: the list is too large");
    return;
  }
  const DWORD want = static_cast<DWORD>(size);
  result->text.resize(want);
  // Writers may share the file, so it can shrink after its size was taken: if 500 bytes were
  // expected and 300 remain, a read of 0 ends the loop and the text is cut to 300.
  DWORD total = 0, got = 0;
  while (total < want && FsRead(fd, result->text.data() + total, want - total, &got) && got > 0)
    total += got;
  FsClose(fd);
  result->text.resize(total);
  result->value.kind = ScriptValue::Kind::Text;
}

void Call(void* object, const char* member, const ScriptValue* args, int count,
          ScriptCallResult* result) {
  if (strcasecmp(member, "Names") == 0 && count == 0)
    Names(object, result);
  else if (strcasecmp(member, "Read") == 0 && count == 1)
    Read(object, args[0], result);
  else
    Fail(result, "Vendrel.Categories: unknown member or wrong arguments");
}

}  // namespace

// The pointer is kept, not copied, so productFolder must outlive the class and its objects. The
// const_cast only fits it to void*; Folder reads it as const again.
void MakeCategoriesClass(const char* productFolder, ScriptClass* out) {
  *out = ScriptClass{"Vendrel.Categories", kMembers,
                     [](void* context) -> void* { return context; },
                     [](void*) {}, Call, const_cast<char*>(productFolder)};
}
