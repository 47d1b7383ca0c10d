// The download status page template "DownloadingPage.html" of the product folder, loaded once at
// start-up, and the two web interface addresses that it may set:
// - the interface address identifies the web interface in request URLs. Its default,
//   "http://vendrel.invalid", is a name under the reserved ".invalid" domain: it never resolves,
//   so no real site can be taken for the interface, and nothing reaches the network when the
//   plug-in is not loaded (the proxy answers "host not found" at once);
// - the link-back address is what generated pages link to (it identifies the interface too).
//   Its default, "http://192.0.2.1", is an address of the documentation range TEST-NET-1 that
//   no real server has: a browser that uses the proxy sends it to the proxy (browsers bypass a
//   proxy for loopback addresses, so a loopback one would not do), and the plug-in answers it.
// The template sets them with ThisISAServerAddress="..." and SecondISAServerAddress="...".
#pragma once

#include <cstddef>

#include "platform/base/wintypes.h"

constexpr char DOWNLOAD_PAGE_FILE_NAME[] = "DownloadingPage.html";
constexpr char DEFAULT_INTERFACE_ADDRESS[] = "http://vendrel.invalid";
constexpr char DEFAULT_LINK_BACK_ADDRESS[] = "http://192.0.2.1";
constexpr DWORD DOWNLOAD_PAGE_MAX_SIZE = 16383;   // a bigger template is not loaded
constexpr DWORD DOWNLOAD_PAGE_BUFFER = 32768;
constexpr DWORD DOWNLOAD_PAGE_READ = 32760;
constexpr size_t ADDRESS_WIDTH = 64;
constexpr size_t ADDRESS_MIN_CHARS = 5;   // shorter or longer values keep the default
constexpr size_t ADDRESS_MAX_CHARS = 57;

struct DownloadPage {
  char* text = nullptr;  // the template, zero-terminated; null when none was loaded
  DWORD size = 0;
  char interfaceAddress[ADDRESS_WIDTH] = {};
  char linkBackAddress[ADDRESS_WIDTH] = {};
};

// Sets both addresses to their defaults and drops a loaded template.
void ResetDownloadPage(DownloadPage* page);
// Loads the template from file (missing, too big or unreadable: none) and takes the addresses
// from it. Logs each outcome.
void LoadDownloadPage(DownloadPage* page, const char* file);
void FreeDownloadPage(DownloadPage* page);
