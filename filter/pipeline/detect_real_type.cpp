#include "filter/pipeline/detect_real_type.h"

#include <cstring>

#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/text_helpers.h"
#include "platform/base/text.h"
#include "platform/mime/mime.h"

namespace {

// The first 28 characters of the anti-virus test file.
constexpr char kEicarStart[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
static_assert(sizeof kEicarStart - 1 == 28);
constexpr DWORD kUrlEndWindow = 1024;

bool BeginsNoCase(const char* text, const char* word, DWORD tag) {
  DWORD n = static_cast<DWORD>(strlen(word));
  return strlen(text) >= n && FindNoCase(text, n, word, n, tag) == 0;
}

// The decoded URL (its first 1024 characters) ends in ext, letters compared without case.
bool UrlEndsWith(const char* url, const char* ext, DWORD tag) {
  DWORD len = static_cast<DWORD>(strnlen(url, kUrlEndWindow));
  DWORD n = static_cast<DWORD>(strlen(ext));
  return len >= n && FindNoCase(url + len - n, n, ext, n, tag) == 0;
}

bool BodyHas(const BYTE* body, DWORD size, const char* text) {
  return FindBytes(text, body, static_cast<DWORD>(strlen(text)), size) != 0;
}

bool At(const BYTE* body, DWORD size, DWORD offset, const void* sig, DWORD len) {
  return size >= offset + len && memcmp(body + offset, sig, len) == 0;
}

void Found(RequestObject* obj, LONG type, const char* mime) {
  obj->realType = type;
  CopyText(obj->detectedMime, mime);
}

// Step 1: the sniffer's answer and the four types it decides alone.
void SniffedType(RequestObject* obj, const BYTE* body, DWORD size, DWORD tag) {
  const int n = RequestNumber(obj);
  if (size == 0) {
    PLOG("API HEADER MIME WASNT CHECKed! header too small  (ftp?)\r\n");
  } else {
    char mime[MIME_TYPE_WIDTH];
    LONG hr = FindMimeFromData(body, size, mime, sizeof mime);
    if (hr == MIME_S_OK) CopyText(obj->detectedMime, mime);
    PLOG("%d API HEADER MIME TYPE CHECKed:%s HRESULT:%x\r\n", n, obj->detectedMime,
         static_cast<unsigned>(hr));
  }
  const char* mime = obj->detectedMime;
  if (BeginsNoCase(mime, "application/x-msdownload", tag + 1)) {
    obj->realType = 9;
  } else if (BeginsNoCase(mime, "application/x-zip-compressed", tag + 2)) {
    if (strlen(obj->decodedUrl) >= 5 && UrlEndsWith(obj->decodedUrl, ".jar", tag + 3))
      Found(obj, 18, "application/java-archive");
    else
      obj->realType = 8;
  } else if (BeginsNoCase(mime, "application/x-gzip", tag + 4)) {
    obj->realType = 20;
  } else if (BeginsNoCase(mime, "text/xml", tag + 5)) {
    obj->realType = 6;
  }
}

// Step 4: text files told apart by the URL's extension.
bool TextByExtension(RequestObject* obj, const BYTE* body, DWORD size, DWORD tag) {
  const char* url = obj->decodedUrl;
  if (strlen(url) <= 4 ||
      FindNoCase(obj->detectedMime, static_cast<DWORD>(strlen(obj->detectedMime)), "text/plain", 10,
                 tag + 0x10) < 0)
    return false;
  if (UrlEndsWith(url, ".js", tag + 0x11) &&
      (BodyHas(body, size, "//") || BodyHas(body, size, "/*") || BodyHas(body, size, "function "))) {
    Found(obj, 7, "text/javascript");
    PLOG("header type:JAVASCRIPT\r\n");
    return true;
  }
  if (UrlEndsWith(url, ".css", tag + 0x12) && BodyHas(body, size, "{") &&
      (BodyHas(body, size, "body") || BodyHas(body, size, "font-"))) {
    Found(obj, 5, "text/css");
    PLOG("header type:CSS\r\n");
    return true;
  }
  if (obj->realType != 6 &&
      (UrlEndsWith(url, ".xml", tag + 0x13) || UrlEndsWith(url, ".xsl", tag + 0x14)) &&
      strchr(url, '?') == nullptr) {
    Found(obj, 6, "text/xml");
    PLOG("header type:XML.XSL\r\n");
    return true;
  }
  return false;
}

// Step 5: signatures at the start of the body; the first hit wins.
void MagicType(RequestObject* obj, const BYTE* body, DWORD size, DWORD tag) {
  static const BYTE kOle2[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  static const BYTE kBiff5[] = {0x09, 0x04, 0x06, 0x00, 0x00, 0x00, 0x10, 0x00};
  static const BYTE kBiff3[] = {0x09, 0x02, 0x06, 0x00, 0x00, 0x00, 0x10, 0x00};
  static const BYTE kBiff2[] = {0x09, 0x00, 0x04, 0x00, 0x07, 0x00, 0x10};
  static const BYTE kId3[] = {'I', 'D', '3', 0x03};
  static const BYTE kMpegFrame[] = {0xFF, 0xFB};
  static const BYTE kZero2[] = {0x00, 0x00};
  static const BYTE kCab[] = {'M', 'S', 'C', 'F', 0x00, 0x00, 0x00, 0x00};
  const int n = RequestNumber(obj);

  if (At(body, size, 0, "GIF", 3)) {
    Found(obj, 3, "image/gif");
    PLOG("header type:GIF\r\n");
  } else if (At(body, size, 6, "Exif", 4) || At(body, size, 6, "JFIF", 4)) {
    Found(obj, 2, "image/jpeg");
    PLOG("header type:JPG\r\n");
  } else if (At(body, size, 0, "FWS", 3) || At(body, size, 0, "CWS", 3)) {
    Found(obj, 4, "application/x-shockwave-flash");
    PLOG("header type:FLASH\r\n");
  } else if (size > 27 && At(body, size, 0, kEicarStart, 28)) {
    Found(obj, 9, "application/x-msdos-program");
    CopyText(obj->contentType, "application/x-msdos-program");
    PLOG("header type:Eicar\r\n");
  } else if (At(body, size, 0, "Rar!", 4)) {
    Found(obj, 10, "application/x-rar-compressed");
    PLOG("header type:RAR\r\n");
  } else if (At(body, size, 0, kOle2, 8) || At(body, size, 0, kBiff5, 8) ||
             At(body, size, 0, kBiff3, 8) || (size >= 8 && At(body, size, 0, kBiff2, 7))) {
    PLOG("BIFF header found");
    const char* url = obj->decodedUrl;
    if (UrlEndsWith(url, ".doc", tag + 0x21))
      Found(obj, 11, "application/msword");
    else if (UrlEndsWith(url, ".xls", tag + 0x22))
      Found(obj, 12, "application/vnd.ms-excel");
    else if (UrlEndsWith(url, ".ppt", tag + 0x23))
      Found(obj, 13, "application/vnd.ms-powerpoint");
    else if (UrlEndsWith(url, ".pps", tag + 0x24))
      Found(obj, 16, "application/vnd.ms-pps");
    else
      Found(obj, 14, "application/x-msdownload");
    PLOG("%s\r\n", obj->detectedMime);
  } else if ((At(body, size, 0, kId3, 4) && At(body, size, 5, kZero2, 2)) ||
             (At(body, size, 0, kMpegFrame, 2) && At(body, size, 4, kZero2, 2))) {
    Found(obj, 15, "audio/mp3");
  } else if (At(body, size, 0, "%PDF-", 5) && FindBytes("%", body + 5, 1, size - 5 < 10 ? size - 5 : 10) != 0) {
    Found(obj, 17, "application/pdf");
    PLOG("%d header type:PDF\r\n", n);
  } else if (At(body, size, 0, kCab, 8)) {
    Found(obj, 19, "");
    PLOG("%d header type:CAB\r\n", n);
  }
}

}  // namespace

void DetectRealType(RequestObject* obj, DWORD tag) {
  const DWORD header = obj->responseHeaderLength;
  const BYTE* body = obj->data + header;
  const DWORD size = obj->held > header ? obj->held - header : 0;
  obj->realType = 0;
  SniffedType(obj, body, size, tag);
  if (size <= 13) return;
  PLOG("%d Monitor HEADER  TYPE CHECKing  Payload size:%d InBuffer:%d HdrSize:%d\r\n",
       RequestNumber(obj), static_cast<int>(size), static_cast<int>(obj->held),
       static_cast<int>(header));
  if (FindNoCase(body, 5, "<HTML", 5, tag + 0x30) == 0 ||
      (size >= 14 && FindNoCase(body, 14, "<!doctype HTML", 14, tag + 0x31) == 0)) {
    Found(obj, 1, "text/html");
    PLOG("%d header type:HTML\r\n", RequestNumber(obj));
    return;
  }
  if (TextByExtension(obj, body, size, tag)) return;
  MagicType(obj, body, size, tag);
}
