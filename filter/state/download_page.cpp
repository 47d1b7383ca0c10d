/*
 * Reads an HTML template into memory and lets it override two addresses held in the same
 * DownloadPage. ResetDownloadPage has to run before LoadDownloadPage, because loading changes an
 * address only when it finds a usable value and otherwise leaves what is there. A load that fails
 * logs the reason and leaves the page as it was. The page owns its text until FreeDownloadPage or
 * the next successful load.
 */
#include "filter/state/download_page.h"

#include <cstdlib>
#include <cstring>

#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"

namespace {

// Takes the value of marker="..." from text into address when it has 5 to 57 characters.
void TakeAddress(const char* text, const char* marker, char (&address)[ADDRESS_WIDTH]) {
  // The first occurrence of the marker decides, even when a later one would be well formed. The
  // marker ends in "=", so the quote must follow it directly, without a space.
  char line[512];
  const char* at = strstr(text, marker);
  if (at == nullptr) {
    LogF(line, sizeof line, "%s marker not found. Default stays:%s\r\n", marker, address);
    return;
  }
  const char* open = at + strlen(marker);
  if (*open != '"') {
    LogF(line, sizeof line, "%s opening quote not found. Default stays:%s\r\n", marker, address);
    return;
  }
  const char* close = strchr(open + 1, '"');
  if (close == nullptr) {
    LogF(line, sizeof line, "%s closing quote not found. Default stays:%s\r\n", marker, address);
    return;
  }
  const size_t length = static_cast<size_t>(close - open - 1);
  // The upper bound also keeps the copy inside the array: 57 characters and the zero take 58 of
  // its 64 bytes.
  if (length < ADDRESS_MIN_CHARS || length > ADDRESS_MAX_CHARS) {
    LogF(line, sizeof line, "%s value of %d characters ignored. Default stays:%s\r\n", marker,
         static_cast<int>(length), address);
    return;
  }
  memcpy(address, open + 1, length);
  address[length] = '\0';
  LogF(line, sizeof line, "%s found:%s\r\n", marker, address);
}

}  // namespace

void ResetDownloadPage(DownloadPage* page) {
  FreeDownloadPage(page);
  CopyText(page->interfaceAddress, DEFAULT_INTERFACE_ADDRESS);
  CopyText(page->linkBackAddress, DEFAULT_LINK_BACK_ADDRESS);
}

void FreeDownloadPage(DownloadPage* page) {
  free(page->text);
  // Clearing the pointer makes a repeated call harmless, since free does nothing with null.
  page->text = nullptr;
  page->size = 0;
}

void LoadDownloadPage(DownloadPage* page, const char* file) {
  char line[1024];
  // This open only finds out whether the file exists. Being denied read and write access still
  // counts as found, as the read-only open below may succeed.
  const int test = FsOpen(file, FS_READ | FS_WRITE, FS_SHARE_READ | FS_SHARE_WRITE,
                          FS_OPEN_EXISTING, FS_ATTR_NORMAL);
  if (test < 0 && GetLastError() != ERROR_ACCESS_DENIED) {
    LogF(line, sizeof line, "NOTFOUND DS status page. Path:\r\n%s\r\n", file);
    return;
  }
  if (test >= 0) FsClose(test);
  Log(" FOUND DownloadingPage.html template file\r\n");
  const int fd = FsOpen(file, FS_READ, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_EXISTING,
                        FS_ATTR_NORMAL);
  if (fd < 0) {
    Log(" FOUND DS status page failed to read\r\n");
    return;
  }
  if (FsSize(fd) > DOWNLOAD_PAGE_MAX_SIZE) {
    Log(" FOUND DS status page is too big\r\n");
    FsClose(fd);
    return;
  }
  // The buffer is zeroed and at least 8 bytes longer than the largest read, so the text ends in a
  // zero even if the file grew after the size check. The string searches in TakeAddress depend on
  // that.
  char* text = static_cast<char*>(calloc(DOWNLOAD_PAGE_BUFFER, 1));
  DWORD got = 0;
  if (text == nullptr || !FsRead(fd, text, DOWNLOAD_PAGE_READ, &got)) {
    free(text);
    FsClose(fd);
    Log(" FOUND DS status page failed to read\r\n");
    return;
  }
  FsClose(fd);
  // The old template is released only now that the new one has been read.
  FreeDownloadPage(page);
  page->text = text;
  page->size = got;
  LogF(line, sizeof line, "DS status page loaded from disk ok. Size:%d\r\n", static_cast<int>(got));
  TakeAddress(text, "ThisISAServerAddress=", page->interfaceAddress);
  TakeAddress(text, "SecondISAServerAddress=", page->linkBackAddress);
}
