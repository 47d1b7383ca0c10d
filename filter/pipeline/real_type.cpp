/*
 * Looks up a type's short name by direct index, so the order of the names must follow the type
 * numbers: 21 gives "elf", and -1 fails the range check and gives "".
 */
#include "filter/pipeline/real_type.h"

const char* RealTypeShortName(int realType) {
  static const char* const kNames[kRealTypeCount] = {
      "",         "html",         "jpg",  "gif",     "flash",
      "css",      "xml",          "j.script", "zip", "executable",
      "rar",      "doc",          "msexcel", "mspowerpoint ppt", "ms package",
      "mp3",      "",             "pdf",  "",        "cab",
      "",         "elf",          "mach-o", "script", "tar",
      "7z",       "xz",           "bzip2", "zstd",   "iso",
      "deb",      "rpm",          "apk",  "",
  };
  if (realType < 0 || realType >= kRealTypeCount) return "";
  return kNames[realType];
}
