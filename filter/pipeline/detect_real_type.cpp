#include "filter/pipeline/detect_real_type.h"

#include <cstring>

#include "filter/pipeline/pipeline_log.h"
#include "filter/pipeline/real_type.h"
#include "filter/pipeline/text_helpers.h"
#include "platform/base/text.h"
#include "platform/mime/mime.h"

namespace {

// The first 28 characters of the anti-virus test file.
constexpr char kEicarStart[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
static_assert(sizeof kEicarStart - 1 == 28);
constexpr DWORD kUrlEndWindow = 1024;
const BYTE kSevenZip[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
const BYTE kRarMark[] = {'R', 'a', 'r', '!', 0x1A, 0x07};  // rar 1.5 to 4 and rar 5 alike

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

// A zip's kind from its URL and its first member (the local header at zip): a Java package by
// a ".jar" URL, an Android package by an ".apk" URL or a first member "AndroidManifest.xml",
// else a zip.
void ZipKind(RequestObject* obj, const BYTE* zip, DWORD size, DWORD tag) {
  static const char kManifest[] = "AndroidManifest.xml";
  constexpr DWORD kNameLengthAt = 26, kNameAt = 30, kManifestLength = sizeof kManifest - 1;
  const bool longUrl = strlen(obj->decodedUrl) >= 5;
  const bool manifestFirst = size >= kNameAt + kManifestLength &&
                             zip[kNameLengthAt] == kManifestLength && zip[kNameLengthAt + 1] == 0 &&
                             memcmp(zip + kNameAt, kManifest, kManifestLength) == 0;
  if (longUrl && UrlEndsWith(obj->decodedUrl, ".jar", tag + 3))
    Found(obj, 18, "application/java-archive");
  else if ((longUrl && UrlEndsWith(obj->decodedUrl, ".apk", tag + 6)) || manifestFirst)
    Found(obj, kRealTypeApk, "application/vnd.android.package-archive");
  else
    obj->realType = 8;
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
    ZipKind(obj, body, size, tag);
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

// Mach-O: the thin magics in either byte order, 32 and 64 bits, and the fat header (always big
// endian on disk; the swapped spelling too). A fat header shares CA FE BA BE with Java class
// files, whose next word is a class version of 45 or more, where a fat file counts its
// architectures.
bool IsMachO(const BYTE* body, DWORD size) {
  static const BYTE kThin[][4] = {{0xFE, 0xED, 0xFA, 0xCE}, {0xCE, 0xFA, 0xED, 0xFE},
                                  {0xFE, 0xED, 0xFA, 0xCF}, {0xCF, 0xFA, 0xED, 0xFE}};
  static const BYTE kFat[][4] = {{0xCA, 0xFE, 0xBA, 0xBE}, {0xCA, 0xFE, 0xBA, 0xBF},
                                 {0xBE, 0xBA, 0xFE, 0xCA}, {0xBF, 0xBA, 0xFE, 0xCA}};
  constexpr DWORD kFewerArchitecturesThanAClassVersion = 45;
  for (const BYTE* magic : kThin)
    if (At(body, size, 0, magic, 4)) return true;
  for (int i = 0; i < 4; ++i) {
    if (!At(body, size, 0, kFat[i], 4) || size < 8) continue;
    const BYTE* w = body + 4;
    const DWORD count = i < 2 ? (DWORD{w[0]} << 24) | (DWORD{w[1]} << 16) | (DWORD{w[2]} << 8) | w[3]
                              : (DWORD{w[3]} << 24) | (DWORD{w[2]} << 16) | (DWORD{w[1]} << 8) | w[0];
    if (count >= 1 && count < kFewerArchitecturesThanAClassVersion) return true;
  }
  return false;
}

// The programs, archives and packages of the rows after the first 21 that begin the body.
void ProgramOrPackageType(RequestObject* obj, const BYTE* body, DWORD size) {
  static const BYTE kElf[] = {0x7F, 'E', 'L', 'F'};
  static const BYTE kXz[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  static const BYTE kBzBlock[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};  // a block, or
  static const BYTE kBzEnd[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};    // the end of an empty stream
  static const BYTE kZstd[] = {0x28, 0xB5, 0x2F, 0xFD};
  static const BYTE kRpm[] = {0xED, 0xAB, 0xEE, 0xDB};
  static const char kDeb[] = "!<arch>\ndebian";
  const int n = RequestNumber(obj);
  if (At(body, size, 0, kElf, 4)) {
    Found(obj, kRealTypeElf, "application/x-executable");
  } else if (IsMachO(body, size)) {
    Found(obj, kRealTypeMachO, "application/x-mach-binary");
  } else if (At(body, size, 0, kSevenZip, sizeof kSevenZip)) {
    Found(obj, kRealType7z, "application/x-7z-compressed");
  } else if (At(body, size, 0, kXz, 6)) {
    Found(obj, kRealTypeXz, "application/x-xz");
  } else if (At(body, size, 0, "BZh", 3) && size >= 4 && body[3] >= '1' && body[3] <= '9' &&
             (At(body, size, 4, kBzBlock, 6) || At(body, size, 4, kBzEnd, 6))) {
    Found(obj, kRealTypeBzip2, "application/x-bzip2");
  } else if (At(body, size, 0, kZstd, 4)) {
    Found(obj, kRealTypeZstd, "application/zstd");
  } else if (At(body, size, 0, kDeb, sizeof kDeb - 1)) {
    Found(obj, kRealTypeDeb, "application/vnd.debian.binary-package");
  } else if (At(body, size, 0, kRpm, 4)) {
    Found(obj, kRealTypeRpm, "application/x-rpm");
  } else {
    return;
  }
  PLOG("%d header type:%s\r\n", n, RealTypeShortName(obj->realType));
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
  } else {
    ProgramOrPackageType(obj, body, size);
  }
}

// The types a body may show at its start while something else follows: no type, markup, text
// and pictures. unzip extracts a zip behind any prefix, and an ISO 9660 image or a tar archive
// is marked only past its first bytes.
bool MayHideAnother(LONG realType) { return realType >= 0 && realType <= 7; }

// Offset of the first sig in the body, else -1. The search runs on sig[mark], a control byte
// that text seldom holds, so that a page is passed over at memchr's pace; from is where to begin.
long FindSignature(const BYTE* body, DWORD size, const BYTE* sig, DWORD length, DWORD mark,
                   DWORD from = 0) {
  for (DWORD at = from + mark; at < size;) {
    const void* hit = memchr(body + at, sig[mark], size - at);
    if (hit == nullptr) return -1;
    const DWORD found = static_cast<DWORD>(static_cast<const BYTE*>(hit) - body);
    if (found >= mark && found - mark + length <= size &&
        memcmp(body + found - mark, sig, length) == 0)
      return static_cast<long>(found - mark);
    at = found + 1;
  }
  return -1;
}

// The first zip local header in the body whose "version needed to extract" is one a zip has
// (a stray "PK\3\4" in a picture rarely is), typed as its zip kind.
bool ZipBehindStart(RequestObject* obj, const BYTE* body, DWORD size, DWORD tag) {
  static const BYTE kZip[] = {'P', 'K', 0x03, 0x04};
  constexpr BYTE kZipVersionLimit = 63;  // the highest version any zip tool writes
  for (long at = FindSignature(body, size, kZip, sizeof kZip, 2); at >= 0;
       at = FindSignature(body, size, kZip, sizeof kZip, 2, static_cast<DWORD>(at) + 1)) {
    const DWORD zip = static_cast<DWORD>(at);
    if (size - zip >= 6 && body[zip + 4] <= kZipVersionLimit && body[zip + 5] == 0) {
      CopyText(obj->detectedMime, "application/x-zip-compressed");
      ZipKind(obj, body + zip, size - zip, tag);
      return true;
    }
  }
  return false;
}

// A tar archive (ustar at 257), an ISO 9660 image (the first volume descriptor's CD001 at
// 0x8001), or a rar, 7z or zip signature anywhere in the held body.
void TypeBehindStart(RequestObject* obj, const BYTE* body, DWORD size, DWORD tag) {
  constexpr DWORD kTarMagicAt = 257, kIsoMagicAt = 0x8001;
  if (At(body, size, kTarMagicAt, "ustar", 5))
    Found(obj, kRealTypeTar, "application/x-tar");
  else if (At(body, size, kIsoMagicAt, "CD001", 5))
    Found(obj, kRealTypeIso, "application/x-iso9660-image");
  else if (FindSignature(body, size, kRarMark, sizeof kRarMark, 4) >= 0)
    Found(obj, 10, "application/x-rar-compressed");
  else if (FindSignature(body, size, kSevenZip, sizeof kSevenZip, 5) >= 0)
    Found(obj, kRealType7z, "application/x-7z-compressed");
  else if (!ZipBehindStart(obj, body, size, tag + 0x40))
    return;
  PLOG("%d header type:%s behind other bytes\r\n", RequestNumber(obj),
       RealTypeShortName(obj->realType));
}

// Any byte of the first kTextProbeBytes that text does not hold: NUL and the control
// characters other than tab, line ends, form feed and escape.
bool BinaryStart(const BYTE* body, DWORD size) {
  const DWORD probe = size < kTextProbeBytes ? size : kTextProbeBytes;
  for (DWORD i = 0; i < probe; ++i) {
    const BYTE b = body[i];
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1B) return true;
  }
  return false;
}

}  // namespace

void DetectRealType(RequestObject* obj, DWORD tag) {
  const DWORD header = obj->responseHeaderLength;
  const BYTE* body = obj->data + header;
  const DWORD size = obj->held > header ? obj->held - header : 0;
  obj->realType = 0;
  obj->binaryStart = BinaryStart(body, size) ? 1 : 0;
  SniffedType(obj, body, size, tag);
  if (size <= 13) return;
  PLOG("%d Monitor HEADER  TYPE CHECKing  Payload size:%d InBuffer:%d HdrSize:%d\r\n",
       RequestNumber(obj), static_cast<int>(size), static_cast<int>(obj->held),
       static_cast<int>(header));
  if (FindNoCase(body, 5, "<HTML", 5, tag + 0x30) == 0 ||
      (size >= 14 && FindNoCase(body, 14, "<!doctype HTML", 14, tag + 0x31) == 0)) {
    Found(obj, 1, "text/html");
    PLOG("%d header type:HTML\r\n", RequestNumber(obj));
  } else if (At(body, size, 0, "#!", 2)) {
    // Before the extension rules: a script named ".js" is a program all the same.
    Found(obj, kRealTypeScript, "text/x-shellscript");
    PLOG("%d header type:script\r\n", RequestNumber(obj));
  } else if (!TextByExtension(obj, body, size, tag)) {
    MagicType(obj, body, size, tag);
  }
  if (MayHideAnother(obj->realType)) TypeBehindStart(obj, body, size, tag);
}

bool WantsTypeWindow(const RequestObject* obj) {
  const DWORD header = obj->responseHeaderLength;
  const DWORD size = obj->held > header ? obj->held - header : 0;
  return obj->binaryStart != 0 && MayHideAnother(obj->realType) && size < kTypeWindowBytes;
}
