// The download status window: the page in place of the download, its once-a-second updates, the
// scan and the verdict with the saved-file link.
#include "filter/pipeline/status_window.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/markup_escape.h"
#include "filter/pipeline/handlers.h"
#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/response_buffer.h"
#include "filter/pipeline/rt_data_table.h"
#include "filter/pipeline/scan_client.h"
#include "filter/pipeline/text_helpers.h"
#include "filter/state/plugin_state.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/time/systime.h"

namespace {

constexpr char kPageHeader[] =
    "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\nPragma: "
    "no-cache\r\nConnection: close\r\n\r\n";
// The page's scripts arrive over time as inline blocks (the template's, the updates, the scan's
// keep-alive lines, the verdict), so inline blocks are allowed; inline event handlers, plugins
// and <base> are not.
constexpr char kPagePolicy[] =
    "Content-Security-Policy: script-src 'self' 'unsafe-inline'; script-src-attr 'none'; "
    "object-src 'none'; base-uri 'none'\r\n";
constexpr char kBinSuffix[] = ".bin";
constexpr char kMultipart[] = "multipart/form-data";
constexpr char kMultipartServedAs[] = "Application/Octet-StreaM";

ULONGLONG Downloaded(const RequestObject* obj) {
  return obj->received > obj->responseHeaderLength ? obj->received - obj->responseHeaderLength : 0;
}

// Outside text (URL, names, server header texts, verdicts) as the inside of a JavaScript string
// literal of the page's scripts: the page reads the same value, and no value can end the string
// or the script block.
void AppendJs(std::string& out, const char* text, size_t limit = 0xFFFFFFFF) {
  AppendEscaped(&out, Markup::kJsString, FieldText(text, limit));
}

// "%d-%.2d-%.2d %.2d:%.2d" of a FILETIME, converted without a time zone change: one form on the
// first page and in the verdict (the window showed the same date two ways).
void DateText(const FILETIME& ft, char (&out)[32]) {
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  snprintf(out, sizeof out, "%d-%.2d-%.2d %.2d:%.2d", st.wYear, st.wMonth, st.wDay, st.wHour,
           st.wMinute);
}

// The signature date text of an engine's active instance, empty without one.
void ActiveDate(int32_t active, const EngineStatus* instances, char (&out)[32]) {
  out[0] = '\0';
  if (active == 1 || active == 2) DateText(instances[active - 1].SignatureDate, out);
}

bool Write(HTTP_FILTER_CONTEXT* pfc, const std::string& text) {
  DWORD n = static_cast<DWORD>(text.size());
  return pfc->WriteClient(pfc, const_cast<char*>(text.data()), &n, 0) != FALSE;
}

long long SecondsBetween(const SYSTEMTIME& from, const SYSTEMTIME& to) {
  FILETIME a{}, b{};
  if (!SystemTimeToFileTime(&from, &a) || !SystemTimeToFileTime(&to, &b)) return 0;
  const long long diff = static_cast<long long>(FileTimeToU64(b)) -
                         static_cast<long long>(FileTimeToU64(a));
  return diff > 0 ? diff / 10000000 : 0;
}

// The first answer: status header, template and the first script.
std::string FirstPage(const RequestObject* obj) {
  std::string page(kPageHeader, sizeof kPageHeader - 3);
  page += kPagePolicy;
  page += "\r\n";
  const DownloadPage& tpl = g_plugin.downloadPage;
  if (tpl.text != nullptr && page.size() + tpl.size < kStatusFirstAnswerLimit)
    page.append(tpl.text, tpl.size);

  page += "<script language=\"JavaScript\"><!--\r\n UpdatePage(";
  page += std::to_string(Downloaded(obj));
  page += ",\"To be downloaded ";
  AppendJs(page, obj->contentLengthText);
  page += " Bytes\",\"";
  AppendJs(page, obj->decodedUrl, sizeof obj->decodedUrl);
  page += "\");\r\nUpdateDownloadDetails(\"";
  AppendJs(page, obj->clientAddress);
  page += "\",\"";
  AppendJs(page, obj->userName);
  page += "\",";
  page += std::to_string(obj->contentLength);
  page += ",\"";
  AppendJs(page, obj->contentType, 127);
  page += "\",\"";
  if (obj->typeChecked) AppendJs(page, obj->detectedMime, 127);
  page += "\");\r\n";

  const ControlChannel* channel = g_plugin.channel.view;
  if (channel != nullptr && g_plugin.settings.trafficScanOn != 0) {
    char bd[32], kav[32];
    ActiveDate(channel->ActiveBdInstance, channel->BdInstance, bd);
    ActiveDate(channel->ActiveKavInstance, channel->KavInstance, kav);
    char line[160];
    snprintf(line, sizeof line, "\r\nScanUpdate(\"%s\",\"%s\",%d,%d);\r\n", bd, kav,
             g_plugin.settings.avScanOn != 0 ? 1 : 0, g_plugin.settings.avkScanOn != 0 ? 1 : 0);
    page += line;
  }
  if (strlen(obj->suggestedFileName) >= 3) {
    PLOG(" Known filename.\r\n");
    page += "SetRealFilename('";
    AppendJs(page, obj->suggestedFileName, sizeof obj->suggestedFileName);
    page += "');\r\n";
  } else {
    PLOG(" No known filename.\r\n");
  }
  page += "--></script>\r\n";
  return page;
}

std::string ProgressUpdate(ULONGLONG downloaded, const char* progress) {
  std::string s = "\r\n<script LANGUAGE=\"javascript\"><!--\r\n UpdatePage(";
  s += std::to_string(downloaded);
  s += ",\"";
  AppendJs(s, progress);
  s += "\",\"\");\r\n--></script>\r\n";
  return s;
}

// The saved-file link: the renamed file's path below the scanning folder, the MIME type to serve
// and the URL, and the suggested name. Empty when the temp file lies outside the folder.
std::string SavedFileLink(const RequestObject* obj) {
  const char* folder = g_plugin.settings.scanningDirectory;
  const size_t folderLength = strlen(folder);
  const char* path = obj->tempFilePath;
  if (folderLength == 0 || strncmp(path, folder, folderLength) != 0 || path[folderLength] != '/')
    return std::string();
  std::string link = path + folderLength + 1;
  link += kBinSuffix;
  for (char& c : link)
    if (c == '\\') c = '/';
  link += "XMysM0d";
  // The content type without its parameters; multipart form data is served as a plain file.
  std::string type(obj->contentType, strnlen(obj->contentType, 254));
  type = type.substr(0, type.find_first_of("; \r\n"));
  if (type.size() >= sizeof kMultipart - 1 &&
      FindNoCase(type.data(), sizeof kMultipart - 1, kMultipart, sizeof kMultipart - 1, 0) == 0)
    type = kMultipartServedAs;
  link += type;
  link += "XsysM0d";
  link += obj->url;
  const size_t nameLength = strnlen(obj->suggestedFileName, 258);
  if (nameLength > 2) {
    std::string name(obj->suggestedFileName, nameLength);
    for (char& c : name)
      if (c == ' ') c = '_';
    link += "///////";
    link += name;
    PLOG("%d Added Known real filename for savefile.\r\n", RequestNumber(obj));
  }
  return link;
}

std::string Verdict(const char* bdDate, const char* kavDate, int bd, int kav) {
  char text[160];
  snprintf(text, sizeof text, "ScanUpdate(\"%s\",\"%s\",%d,%d);", bdDate, kavDate, bd, kav);
  return text;
}

std::string Finished(ULONGLONG downloaded, const char* text) {
  char s[512];
  snprintf(s, sizeof s,
           "<script language=\"JavaScript\"> <!--\r\nDownloadFinished(%llu,0,\"%s\",\"\");\r\n"
           "//--></script></body></html>",
           static_cast<unsigned long long>(downloaded), text);
  return s;
}

// Step 7: the page is complete; the request ends here.
HandlerResult End(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, bool sentOk, bool fromEndOfRequest) {
  DisableNotifications(pfc, kAllNotifications);
  PLOG("%d STATUS WINDOW sending FINISHED Removing resources. FinalChunk:%d SentOk:%d "
       "EndRequestEvent:%d\r\n",
       RequestNumber(obj), static_cast<int>(obj->finalChunk), sentOk ? 1 : 0,
       fromEndOfRequest ? 1 : 0);
  ReleaseRequest(obj);
  return HandlerResult::kFinished;
}

// Renames the scanned file to its ".bin" name, retrying while the name cannot be had; the last
// error of the last attempt is left when all fail.
bool MoveScannedFile(const char* path) {
  const std::string target = std::string(path) + kBinSuffix;
  for (int attempt = 0; attempt <= kRenameRetries; ++attempt) {
    if (attempt > 0) Sleep(kRenameRetryWait);
    if (FsRename(path, target.c_str(), TRUE)) {
      PLOG("File Moved\r\n");
      return true;
    }
  }
  return false;
}

// Final steps: the scanning notice, the scan, the verdict with the link, the rename.
HandlerResult Finish(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, bool fromEndOfRequest) {
  const Settings& s = g_plugin.settings;
  const ULONGLONG downloaded = Downloaded(obj);
  char downloadedText[64];
  DownloadedText(downloaded, false, downloadedText);

  // 1. The page shows the file as being scanned.
  DisableNotifications(pfc, kAllNotifications);
  char notice[256];
  snprintf(notice, sizeof notice,
           "\r\n<script LANGUAGE=\"javascript\"><!--\r\nUpdatePage(%llu,\"Size: %s.\",\"\");\r\n"
           "ScanUpdate(\"\",\"\",%d,%d);\r\n--></script>",
           static_cast<unsigned long long>(downloaded), downloadedText, s.avScanOn != 0 ? 4 : 0,
           s.avkScanOn != 0 ? 4 : 0);
  Write(pfc, notice);

  // 2. The scan. A body that the temp file could not take whole is never offered.
  char verdict[kVerdictSize] = {};
  ScanOutcome bd = ScanOutcome::kNotInvolved, kav = ScanOutcome::kNotInvolved;
  FILETIME bdDate{}, kavDate{};
  bool clean = true;
  const ULONGLONG end = obj->memoryStart + obj->held;
  if (!SpoolBody(obj) || (end > obj->responseHeaderLength && obj->savedPosition < end)) {
    CopyText(verdict, kVerdictSize, kNotSavedForScanning);
    obj->gatewayCause = GatewayCause::kCannotSave;
    clean = false;
  } else if (s.trafficScanOn != 0) {
    clean = ScanFile(obj, pfc, verdict, TRUE, &bd, &kav, &bdDate, &kavDate) == ScanVerdict::kClean;
  }
  // A refusal is recorded as one of a held download is, and the page names its reference.
  if (!clean) {
    char reference[VENDREL_REFERENCE_MAX];
    NoteRefusal(pfc, obj, verdict, reference);
    // The page is the refusal: its status stays 200, the proxy's log says "refused".
    pfc->ServerSupportFunction(pfc, SF_REQ_VENDREL_REFUSED_ON_PAGE, nullptr, 0, 0);
    if (reference[0] != '\0') {
      const size_t at = strlen(verdict);
      snprintf(verdict + at, kVerdictSize - at, " (reference %s)", reference);
    }
  }
  char bdText[32] = "", kavText[32] = "";
  if (bd != ScanOutcome::kNotInvolved) DateText(bdDate, bdText);
  if (kav != ScanOutcome::kNotInvolved) DateText(kavDate, kavText);

  // 3. and 4. The last progress line and the verdict.
  char size[96];
  snprintf(size, sizeof size, "Size: %s.", downloadedText);
  std::string answer = ProgressUpdate(downloaded, size);
  std::string link = clean ? SavedFileLink(obj) : std::string();
  if (clean && link.empty()) {
    CopyText(verdict, kVerdictSize, "The downloaded file lies outside the scanning folder.");
    clean = false;
  }
  answer += "<script language=\"JavaScript\"> <!--\r\n";
  answer += Verdict(bdText, kavText, static_cast<int>(bd), static_cast<int>(kav));
  answer += "\r\nDownloadFinished(";
  answer += std::to_string(downloaded);
  answer += clean ? ",1,\"" : ",0,\"";
  AppendJs(answer, verdict, 255);
  answer += "\",\"";
  if (clean) AppendJs(answer, link.c_str());
  answer += "\");\r\n//--></script></body></html>";

  // 5. The clean file takes its ".bin" name, under which the link serves it.
  if (obj->tempFile >= 0) {
    FsClose(obj->tempFile);
    obj->tempFile = -1;
  }
  if (clean) {
    if (!FsExists(obj->tempFilePath)) {
      answer = Finished(downloaded,
                        "Downloaded file was removed. Probably server  antivirus system removed "
                        "this file due to security concerns.");
    } else if (!MoveScannedFile(obj->tempFilePath)) {
      char text[64];
      snprintf(text, sizeof text, "Failed to move file. Error:%d.",
               static_cast<int>(GetLastError()));
      answer = Finished(downloaded, text);
    }
  }
  DisableNotifications(pfc, kAllNotifications);

  // 6. and 7.
  const bool sent = Write(pfc, answer);
  return End(pfc, obj, sent, fromEndOfRequest);
}

// Later calls before the final chunk: at most one progress line per wall-clock second.
HandlerResult Update(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj, bool fromEndOfRequest) {
  const int n = RequestNumber(obj);
  SYSTEMTIME now{};
  GetSystemTime(&now);
  const SYSTEMTIME& last = obj->lastStatusUpdate;
  if (now.wHour == last.wHour && now.wMinute == last.wMinute && now.wSecond == last.wSecond) {
    PLOG("%d Next status window sending BYPASSED because of speed.\r\n", n);
    return HandlerResult::kNextNotification;
  }
  obj->lastStatusUpdate = now;
  if (obj->downloadStart.wYear != now.wYear) obj->downloadStart = now;
  PLOG("%d NExt status window sending\r\n", n);
  char progress[512];
  ProgressText(Downloaded(obj), obj->contentLength, SecondsBetween(obj->downloadStart, now),
               progress);
  if (!Write(pfc, ProgressUpdate(Downloaded(obj), progress)))
    return End(pfc, obj, false, fromEndOfRequest);
  PLOG("%d NExt status window sent OK.\r\n", n);
  return HandlerResult::kNextNotification;
}

// One element of an Accept list: "text/html" (any case) with no weight or a weight above 0.
bool NamesHtml(std::string element) {
  for (char& c : element)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const size_t semicolon = element.find(';');
  std::string range = element.substr(0, semicolon);
  range.erase(0, range.find_first_not_of(" \t"));
  range.erase(range.find_last_not_of(" \t") + 1);
  if (range != "text/html") return false;
  for (size_t at = semicolon; at != std::string::npos; at = element.find(';', at + 1)) {
    std::string param = element.substr(at + 1, element.find(';', at + 1) - at - 1);
    param.erase(0, param.find_first_not_of(" \t"));
    if (param.size() >= 2 && param[0] == 'q' && (param[1] == '=' || param[1] == ' ')) {
      const size_t eq = param.find('=');
      if (eq == std::string::npos) return false;
      double q = 0;
      if (sscanf(param.c_str() + eq + 1, "%lf", &q) != 1) return false;
      return q > 0;
    }
  }
  return true;
}

}  // namespace

void DownloadedText(ULONGLONG bytes, bool sizeText, char (&out)[64]) {
  if (bytes >= 1048576)
    snprintf(out, sizeof out, "%.3f MB", static_cast<double>(bytes) / 1048576.0);
  else if (bytes < 1024)
    snprintf(out, sizeof out, "%u %s", static_cast<unsigned>(bytes), "Bytes");
  else
    snprintf(out, sizeof out, sizeText ? "%.1f KB" : "%.0f KB", static_cast<double>(bytes) / 1024.0);
}

void ProgressText(ULONGLONG downloaded, ULONGLONG contentLength, long long elapsedSeconds,
                  char (&out)[512]) {
  char done[64];
  DownloadedText(downloaded, false, done);
  if (contentLength == 0) {
    snprintf(out, sizeof out, "%s %s", "Downloaded", done);
    return;
  }
  char size[64];
  DownloadedText(contentLength, true, size);
  const long long rate =
      elapsedSeconds > 0 ? static_cast<long long>(downloaded / static_cast<ULONGLONG>(elapsedSeconds)) : 0;
  const long long left = rate > 0 && contentLength > downloaded
                             ? static_cast<long long>((contentLength - downloaded) / static_cast<ULONGLONG>(rate))
                             : 0;
  const long long minutes = left >= 60 ? left / 60 : 0;
  const long long seconds = left >= 60 ? left % 60 : left;
  if (rate >= 1 && rate <= 999999999 && left > 0 && minutes < 10080 && seconds < 60) {
    char rateText[96];
    if (rate < 1024)
      snprintf(rateText, sizeof rateText, "%s %d %s/%s", "Transfer Rate:", static_cast<int>(rate),
               "Bytes", "Sec.");
    else
      snprintf(rateText, sizeof rateText, "%s %.2f KB/%s", "Transfer Rate:", rate / 1024.0, "Sec.");
    if (minutes != 0)
      snprintf(out, sizeof out, "%s: %s %s %s <BR>%s<BR>%s %d %s %d %s", "Size", size,
               "Downloaded", done, rateText, "Estimated time left:", static_cast<int>(minutes),
               "Min.", static_cast<int>(seconds), "Sec.");
    else
      snprintf(out, sizeof out, "%s: %s %s %s <BR>%s<BR>%s %d %s", "Size", size, "Downloaded",
               done, rateText, "Estimated time left:", static_cast<int>(seconds), "Sec.");
    return;
  }
  snprintf(out, sizeof out, "%s: %s %s %s", "Size", size, "Downloaded", done);
}

bool AcceptsHtml(const BYTE* header, DWORD length) {
  const BYTE* from = nullptr;
  DWORD valueLength = 0;
  while (const BYTE* value = FindHeaderField(header, length, "Accept", &valueLength, from, &from)) {
    const std::string list(reinterpret_cast<const char*>(value), valueLength);
    size_t at = 0;
    for (size_t comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1)
      if (NamesHtml(list.substr(at, comma - at))) return true;
    if (NamesHtml(list.substr(at))) return true;
  }
  return false;
}

HandlerResult EndStoppedWindow(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj) {
  // The last progress line names what came, with no time left; the window then shows the stop
  // as its failed end.
  const ULONGLONG downloaded = Downloaded(obj);
  char done[64];
  DownloadedText(downloaded, false, done);
  char progress[96];
  snprintf(progress, sizeof progress, "%s %s", "Downloaded", done);
  const std::string answer = ProgressUpdate(downloaded, progress) + Finished(downloaded, kRtStoppedText);
  return End(pfc, obj, Write(pfc, answer), false);
}

HandlerResult RunStatusWindow(HTTP_FILTER_CONTEXT* pfc, RequestObject* obj,
                              HTTP_FILTER_RAW_DATA* raw, DWORD tag) {
  (void)tag;
  if (raw != nullptr) raw->cbInData = 0;
  const bool fromEnd = raw == nullptr;
  if (obj->statusWindow == kStatusWindowRequested) {
    obj->statusWindow = kStatusWindowSent;
    obj->streaming = 1;
    PLOG("%d ~OBJECT requires STATUS WINDOW~. MimeType:%s HeaderType:%s SourceType:%d "
         "ContentLength:%d Sending SATUS window header.\r\n",
         RequestNumber(obj), obj->detectedMime, obj->contentType, obj->sourceType,
         static_cast<int>(obj->contentLength));
    if (!Write(pfc, FirstPage(obj))) return End(pfc, obj, false, fromEnd);
    if (!obj->finalChunk) return HandlerResult::kNextNotification;
    return Finish(pfc, obj, fromEnd);
  }
  if (!obj->finalChunk) return Update(pfc, obj, fromEnd);
  return Finish(pfc, obj, fromEnd);
}
