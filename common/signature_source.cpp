/*
 * Turns the origin and the date of a signature set into short display texts. A recorded source
 * line takes precedence; the set's date is consulted only when no such line can be read. Results
 * go into fixed-size arrays that the caller supplies.
 */
#include "common/signature_source.h"

#include <cstdio>
#include <string>

#include "common/version_file.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"

void FormatServerSource(char (&out)[SIGNATURE_SOURCE_WIDTH], const char* host) {
  snprintf(out, sizeof out, "update server %s", host);
}

void FormatFolderSource(char (&out)[SIGNATURE_SOURCE_WIDTH], const char* folder) {
  snprintf(out, sizeof out, "folder %s", folder);
}

void ReadSignatureSource(char (&out)[SIGNATURE_SOURCE_WIDTH], const char* productFolder,
                         ChannelEngine engine, int instance, const FILETIME& date) {
  const char* name = InstanceFolderName(engine, instance);
  std::string text;
  if (name != nullptr && productFolder[0] != '\0' &&
      FsReadFile((std::string(productFolder) + "/" + name + "/" + SIGNATURE_SOURCE_FILE).c_str(),
                 &text)) {
    // Without a line break find_first_of gives npos and substr keeps the whole text. A file that
    // starts with a line break yields an empty line and falls through to the date.
    text = text.substr(0, text.find_first_of("\r\n"));
    if (!text.empty()) {
      CopyText(out, text.c_str());
      return;
    }
  }
  CopyText(out, IsShippedTestSet(engine == ENGINE_KAV, date) ? "test signatures only"
                                                             : "source not recorded");
}

void FormatSetDate(char (&out)[20], const FILETIME& date) {
  SYSTEMTIME st{};
  // A zero time marks "no date", so it is caught before it could be converted into a calendar
  // date.
  if (FileTimeToU64(date) == 0 || !FileTimeToSystemTime(&date, &st)) {
    CopyText(out, "none");
    return;
  }
  FormatVersionText(out, st);
}
