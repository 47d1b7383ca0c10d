// Real-type detection on bodies made by real tools (zip, gzip, tar, xz, bzip2, zstd, 7z,
// genisoimage, dpkg-deb) or built from their published signatures, and the URL-extension rules.
#include "filter/pipeline/detect_real_type.h"

#include "filter/pipeline/real_type.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Detect puts this header in front of every body, so a test also proves that detection starts at
// responseHeaderLength and not at the start of the buffer. If it read from the start, each case
// would look like the text "HTTP/1.1".
const std::string kHeader = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
const std::string kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Takes ints so that values such as 0xD0 can stand in braces without a narrowing error where char
// is signed. Zero bytes are kept, while a string literal turned into a std::string ends at its
// first NUL.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}
// Fills a short signature with NULs up to the given size, and cuts a longer string down to it. The
// four bytes of "FWS\x09" become a body of 200, well over the 13 bytes at which only the sniffer's
// answer is left. The fill also makes the start binary.
std::string Pad(std::string s, size_t size = 200) {
  s.resize(size, '\0');
  return s;
}

// Runs a real tool in a scratch folder and reads the file it made.
class Tools {
 public:
  Tools() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vendrel-realtype-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a tool reads it. The payload is 3000 letters and the test string behind them.
    std::ofstream(dir_ + "/payload.txt") << std::string(3000, 'a') << kEicar;
  }
  ~Tools() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // Runs the command inside the scratch folder, so commands and file names are relative to it. A
  // failing command is reported but does not stop the test, and a file that was not made comes
  // back as an empty string. Files stay between calls: that is why gzip, xz and bzip2 are run with
  // -k, which leaves payload.txt for the next tool.
  std::string Made(const std::string& command, const std::string& file) {
    EXPECT_EQ(std::system(("cd '" + dir_ + "' && " + command + " >/dev/null 2>&1").c_str()), 0)
        << command;
    std::ifstream in(dir_ + "/" + file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string dir_;
};

// One row of a table: a body, the URL it came from and the two results wanted. The type and the
// MIME are checked apart because they can differ: a 13-byte GIF start gives type 0 but
// "image/gif".
struct TypeCase {
  const char* why;
  std::string body;
  const char* url;
  LONG realType;
  const char* mime;  // detected MIME afterwards
};

// Builds the least RequestObject that DetectRealType needs, runs it once and copies the results
// out before the object goes away. The last two outputs are optional and are skipped when null.
LONG Detect(const std::string& body, const char* url, std::string* mime,
            std::string* contentType = nullptr, BYTE* binaryStart = nullptr) {
  // Not const, because obj.data is a writable pointer into this string. The string must not change
  // or go away while obj is in use.
  std::string held = kHeader + body;
  RequestObject obj;
  // Everything not set below starts as zero, so detectedMime reads as an empty string when
  // detection leaves it alone.
  memset(&obj, 0, sizeof obj);
  obj.data = reinterpret_cast<BYTE*>(held.data());
  obj.held = static_cast<DWORD>(held.size());
  obj.capacity = obj.held;
  obj.responseHeaderLength = static_cast<DWORD>(kHeader.size());
  strcpy(obj.decodedUrl, url);
  // A known claim to start from: a test can tell a content type that detection replaced (the EICAR
  // file) from one it left as it was (an empty body).
  strcpy(obj.contentType, "text/html");
  DetectRealType(&obj, 0xDAFAD000);
  *mime = obj.detectedMime;
  if (contentType != nullptr) *contentType = obj.contentType;
  if (binaryStart != nullptr) *binaryStart = obj.binaryStart;
  return obj.realType;
}

TEST(DetectRealType, EveryTypeFromItsFirstBytes) {
  Tools tools;
  const std::string zip = tools.Made("zip -q p.zip payload.txt", "p.zip");
  const std::string gz = tools.Made("gzip -k payload.txt", "payload.txt.gz");
  // A tool that failed gives an empty string. Stopping here keeps that from showing up as wrong
  // types in the rows below.
  ASSERT_GT(zip.size(), 100u);
  ASSERT_GT(gz.size(), 100u);
  // The same bytes serve every OLE2 row, so the URL's extension alone makes the difference between
  // types 11, 12, 13, 16 and, for an unknown extension, 14.
  const std::string ole2 = Pad(Bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}));
  // The NUL is added as a string of its own, since inside the literal it would end the text before
  // the \x03.
  const std::string pe = Pad("MZ\x90" + std::string(1, '\0') + "\x03");
  const std::string text = std::string(150, 'x');
  // Several rows come in pairs that differ in one thing, to fix where a rule ends. The same zip is
  // 18 from /lib.jar but 8 from /lib.jar?v=2, because an extension followed by a query does not
  // count. A .js URL gives 7 only if the body also shows signs of script, else 0.
  const TypeCase cases[] = {
      {"plain text, no type", text, "http://h.test/readme", 0, "text/plain"},
      {"html by its start, whatever is claimed", Pad("<HTML><body>"), "http://h.test/a.gif", 1, "text/html"},
      {"doctype in capitals", "<!DOCTYPE HTML PUBLIC>" + text, "http://h.test/", 1, "text/html"},
      {"jpeg (JFIF)", Pad(Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}) + "JFIF"), "http://h.test/p", 2, "image/jpeg"},
      {"jpeg (Exif)", Pad(Bytes({0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x10}) + "Exif"), "http://h.test/p", 2, "image/jpeg"},
      {"gif served as html", Pad("GIF89a\x01"), "http://h.test/page.html", 3, "image/gif"},
      {"flash", Pad("FWS\x09"), "http://h.test/f", 4, "application/x-shockwave-flash"},
      {"compressed flash", Pad("CWS\x09"), "http://h.test/f", 4, "application/x-shockwave-flash"},
      {"css by extension", "body { font-family: x; }" + text, "http://h.test/s.css", 5, "text/css"},
      {"xml by the sniffer", "<?xml version=\"1.0\"?>" + text, "http://h.test/d", 6, "text/xml"},
      {"xsl by extension", "stylesheet " + text, "http://h.test/s.xsl", 6, "text/xml"},
      {"xml extension with a query is not xml", "plain " + text, "http://h.test/s.xml?x=1", 0, "text/plain"},
      {"javascript by extension", "// script\n" + text, "http://h.test/a.js", 7, "text/javascript"},
      {"js extension without script signs", text, "http://h.test/a.js", 0, "text/plain"},
      {"zip made by zip", zip, "http://h.test/file.zip", 8, "application/x-zip-compressed"},
      {"zip from a .jar URL", zip, "http://h.test/lib.jar", 18, "application/java-archive"},
      {"zip from a .jar URL with a query", zip, "http://h.test/lib.jar?v=2", 8, "application/x-zip-compressed"},
      {"executable", pe, "http://h.test/setup", 9, "application/x-msdownload"},
      {"eicar test file", kEicar + text, "http://h.test/eicar.com", 9, "application/x-msdos-program"},
      {"rar", Pad("Rar!\x1a\x07"), "http://h.test/a", 10, "application/x-rar-compressed"},
      {"ole2 .doc", ole2, "http://h.test/letter.doc", 11, "application/msword"},
      {"ole2 .XLS in capitals", ole2, "http://h.test/SHEET.XLS", 12, "application/vnd.ms-excel"},
      {"ole2 .ppt", ole2, "http://h.test/talk.ppt", 13, "application/vnd.ms-powerpoint"},
      {"ole2 without known extension", ole2, "http://h.test/package", 14, "application/x-msdownload"},
      {"biff record start", Pad(Bytes({0x09, 0x04, 0x06, 0x00, 0x00, 0x00, 0x10, 0x00})), "http://h.test/b.xls", 12, "application/vnd.ms-excel"},
      {"biff2 record, 7 bytes", Pad(Bytes({0x09, 0x00, 0x04, 0x00, 0x07, 0x00, 0x10, 0x01})), "http://h.test/b", 14, "application/x-msdownload"},
      {"mp3 with ID3 tag", Pad("ID3" + Bytes({0x03, 0x00, 0x00, 0x00, 0x00, 0x0A})), "http://h.test/s", 15, "audio/mp3"},
      {"mpeg frame", Pad(Bytes({0xFF, 0xFB, 0x90, 0x64, 0x00, 0x00})), "http://h.test/s", 15, "audio/mp3"},
      {"ole2 .pps", ole2, "http://h.test/show.pps", 16, "application/vnd.ms-pps"},
      {"pdf", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n" + text, "http://h.test/doc", 17, "application/pdf"},
      {"pdf start without the binary comment", "%PDF-1.4\n1 0 obj " + text, "http://h.test/doc", 0, "application/pdf"},
      {"cabinet", Pad(Bytes({'M', 'S', 'C', 'F', 0, 0, 0, 0, 0x20, 0x01})), "http://h.test/a.cab", 19, ""},
      {"gzip made by gzip", gz, "http://h.test/a.tgz", 20, "application/x-gzip"},
      {"thirteen bytes get only the sniffer", "GIF89a1234567", "http://h.test/a", 0, "image/gif"},
  };
  // EXPECT is used and not ASSERT, so one wrong row does not hide those after it; the row's why
  // names it in the output.
  for (const TypeCase& c : cases) {
    std::string mime;
    // This call also fills mime, so it has to come before the check of mime.
    EXPECT_EQ(Detect(c.body, c.url, &mime), c.realType) << c.why;
    EXPECT_EQ(mime, c.mime) << c.why;
  }
}

TEST(DetectRealType, EicarAlsoSetsTheContentTypeAndAnEmptyBodyKeepsTheSniffersSilence) {
  std::string mime, type;
  EXPECT_EQ(Detect(kEicar, "http://h.test/e", &mime, &type), 9);
  EXPECT_EQ(type, "application/x-msdos-program");
  // The same two strings are passed again on purpose: Detect overwrites both, so the values
  // checked next belong to the empty body and are not left from the EICAR call. Here held equals
  // responseHeaderLength, the smallest input there is.
  EXPECT_EQ(Detect("", "http://h.test/e", &mime, &type), 0);
  EXPECT_EQ(mime, "");
  EXPECT_EQ(type, "text/html");
}

// The types after the first 21, each from a file the format's own tool made where one is
// installed, else from the magic the format defines.
TEST(DetectRealType, ProgramsArchivesAndPackagesOfALinuxGateway) {
  Tools tools;
  // A copy of a program of the machine the test runs on, which must therefore use ELF programs.
  const std::string elf = tools.Made("cp /bin/true prog", "prog");
  const std::string tar = tools.Made("tar cf p.tar payload.txt", "p.tar");
  const std::string xz = tools.Made("xz -k payload.txt", "payload.txt.xz");
  const std::string bz = tools.Made("bzip2 -k payload.txt", "payload.txt.bz2");
  const std::string zst = tools.Made("zstd -q payload.txt -o p.zst", "p.zst");
  const std::string sz = tools.Made("7z a p.7z payload.txt", "p.7z");
  const std::string iso = tools.Made("mkdir -p iso && cp payload.txt iso/ && genisoimage -quiet -o p.iso iso", "p.iso");
  // dpkg-deb refuses a folder without a DEBIAN/control file that names at least the package,
  // version, architecture and maintainer, so a minimal one is written first.
  const std::string deb = tools.Made(
      "mkdir -p pkg/DEBIAN && cp payload.txt pkg/ && printf 'Package: t\\nVersion: 1\\n"
      "Architecture: all\\nMaintainer: t <t@h.test>\\nDescription: t\\n' > pkg/DEBIAN/control && "
      "dpkg-deb --root-owner-group -b pkg p.deb",
      "p.deb");
  // zip stores members in the order they are named, so the manifest comes first, and the first
  // member is what marks this file as an Android package. The p.zip made next names only
  // payload.txt, so the manifest still lying in the folder does not get into it.
  const std::string apk = tools.Made(
      "cp payload.txt AndroidManifest.xml && zip -q p.apk AndroidManifest.xml payload.txt", "p.apk");
  const std::string zip = tools.Made("zip -q p.zip payload.txt", "p.zip");
  // CD001 takes the bytes 0x8001 to 0x8005, so an image must hold at least 0x8006 bytes for the
  // mark to be found.
  ASSERT_GT(iso.size(), 0x8006u);
  // Built by hand from the lead's magic and version bytes; no rpm tool is run.
  const std::string rpm = Pad(Bytes({0xED, 0xAB, 0xEE, 0xDB, 0x03, 0x00, 0x00, 0x01}) + "vendrel-1-1");
  // Pads to 300 and not 200, so these bodies reach past offset 257, where a tar has its mark, and
  // hold only zeros there.
  auto word = [](std::initializer_list<int> b) { return Pad(Bytes(b), 300); };
  const std::string text = std::string(150, 'x');
  // The fat Mach-O and Java class rows share the bytes CA FE BA BE and are told apart by the next
  // big-endian word: 2 is a count of architectures, 0x34 (52) a class file version. The three
  // Android rows show that either the first member or a URL ending in .apk is enough, and that a
  // query after .apk undoes the second.
  const TypeCase cases[] = {
      {"ELF program", elf, "http://h.test/true", kRealTypeElf, "application/x-executable"},
      {"Mach-O 64-bit, little endian", word({0xCF, 0xFA, 0xED, 0xFE, 0x07, 0, 0, 0x01}), "http://h.test/m", kRealTypeMachO, "application/x-mach-binary"},
      {"Mach-O 32-bit, little endian", word({0xCE, 0xFA, 0xED, 0xFE, 0x07}), "http://h.test/m", kRealTypeMachO, "application/x-mach-binary"},
      {"Mach-O 32-bit, big endian", word({0xFE, 0xED, 0xFA, 0xCE, 0, 0, 0, 0x12}), "http://h.test/m", kRealTypeMachO, "application/x-mach-binary"},
      {"Mach-O 64-bit, big endian", word({0xFE, 0xED, 0xFA, 0xCF, 0x01}), "http://h.test/m", kRealTypeMachO, "application/x-mach-binary"},
      {"fat Mach-O of two architectures", word({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2}), "http://h.test/m", kRealTypeMachO, "application/x-mach-binary"},
      {"fat Mach-O, 64-bit offsets", word({0xCA, 0xFE, 0xBA, 0xBF, 0, 0, 0, 3}), "http://h.test/m", kRealTypeMachO, "application/x-mach-binary"},
      {"fat Mach-O written swapped", word({0xBE, 0xBA, 0xFE, 0xCA, 2, 0, 0, 0}), "http://h.test/m", kRealTypeMachO, "application/x-mach-binary"},
      {"a Java class shares the fat magic, with its version after it", word({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 0x34}), "http://h.test/A.class", 0, "application/octet-stream"},
      {"shell script", "#!/bin/sh\necho hello\n" + text, "http://h.test/install", kRealTypeScript, "text/x-shellscript"},
      {"a #! script named .js is a script, not JavaScript", "#!/usr/bin/env node\n// run\n" + text, "http://h.test/a.js", kRealTypeScript, "text/x-shellscript"},
      {"tar (ustar at 257)", tar, "http://h.test/p.tar", kRealTypeTar, "application/x-tar"},
      {"7z", sz, "http://h.test/p.7z", kRealType7z, "application/x-7z-compressed"},
      {"xz", xz, "http://h.test/p.xz", kRealTypeXz, "application/x-xz"},
      {"bzip2", bz, "http://h.test/p.bz2", kRealTypeBzip2, "application/x-bzip2"},
      {"BZh and a digit without a block is text", "BZh91 is a code " + text, "http://h.test/t", 0, "text/plain"},
      {"zstd", zst, "http://h.test/p.zst", kRealTypeZstd, "application/zstd"},
      {"ISO 9660 image (CD001 at 0x8001)", iso, "http://h.test/p.iso", kRealTypeIso, "application/x-iso9660-image"},
      {"Debian package", deb, "http://h.test/p.deb", kRealTypeDeb, "application/vnd.debian.binary-package"},
      {"an ar archive that is no Debian package", Pad("!<arch>\nlibx.o/"), "http://h.test/l.a", 0, "application/octet-stream"},
      {"RPM package", rpm, "http://h.test/p.rpm", kRealTypeRpm, "application/x-rpm"},
      {"Android package by its first member", apk, "http://h.test/download?id=7", kRealTypeApk, "application/vnd.android.package-archive"},
      {"Android package by its URL", zip, "http://h.test/app.APK", kRealTypeApk, "application/vnd.android.package-archive"},
      {"a zip from an .apk URL with a query is a zip", zip, "http://h.test/app.apk?v=2", 8, "application/x-zip-compressed"},
  };
  for (const TypeCase& c : cases) {
    std::string mime;
    EXPECT_EQ(Detect(c.body, c.url, &mime), c.realType) << c.why;
    EXPECT_EQ(mime, c.mime) << c.why;
  }
}

// unzip extracts a zip behind any prefix: a start that would pass (markup, text, a picture, no
// type) does not hide an archive in the bytes the type is decided on.
TEST(DetectRealType, ArchivesBehindAStartThatWouldPass) {
  Tools tools;
  const std::string zip = tools.Made("zip -q p.zip payload.txt", "p.zip");
  const std::string sz = tools.Made("7z a p.7z payload.txt", "p.7z");
  // Only the signature is real; the filler behind it is no valid archive, so this row rests on the
  // mark alone.
  const std::string rar = "Rar!" + Bytes({0x1A, 0x07, 0x01, 0x00}) + std::string(120, '\x33');
  // 326 bytes in all (12 + 300 + 14), which is where the archive behind it starts.
  const std::string html = "<html><body>" + std::string(300, 'h') + "</body></html>";
  // The header of a picture of 1 by 1, 13 bytes long, and 500 bytes of filler: an archive behind
  // it starts at 513, past the 512 bytes probed for text.
  const std::string gif = "GIF89a" + Bytes({0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00}) + std::string(500, '\x02');
  const std::string jpeg = Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}) + "JFIF" + std::string(2000, '\x05');
  // The last two rows are the limits of the search. PK 3 4 must be followed by a believable
  // version: EE 07 reads as 2030, so the body stays a gif. A start that is already a program is
  // not searched, so the zip behind MZ does not turn type 9 into 8.
  const TypeCase cases[] = {
      {"zip behind html", html + zip, "http://h.test/page.html", 8, "application/x-zip-compressed"},
      {"zip behind a gif", gif + zip, "http://h.test/p.gif", 8, "application/x-zip-compressed"},
      {"zip behind a jpeg", jpeg + zip, "http://h.test/p.jpg", 8, "application/x-zip-compressed"},
      {"zip behind text of no type", std::string(5000, 't') + zip, "http://h.test/t", 8, "application/x-zip-compressed"},
      {"an apk behind a gif keeps its kind", gif + zip, "http://h.test/x.apk", kRealTypeApk, "application/vnd.android.package-archive"},
      {"rar behind html", html + rar, "http://h.test/page", 10, "application/x-rar-compressed"},
      {"7z behind a gif", gif + sz, "http://h.test/p.gif", kRealType7z, "application/x-7z-compressed"},
      {"a stray PK 3 4 with no zip version stays a gif", gif + "PK" + Bytes({0x03, 0x04, 0xEE, 0x07}) + std::string(50, 'z'), "http://h.test/p.gif", 3, "image/gif"},
      {"a zip behind a program stays the program", "MZ" + std::string(200, '\x01') + zip, "http://h.test/setup.exe", 9, "application/x-msdownload"},
  };
  for (const TypeCase& c : cases) {
    std::string mime;
    EXPECT_EQ(Detect(c.body, c.url, &mime), c.realType) << c.why;
    EXPECT_EQ(mime, c.mime) << c.why;
  }
}

TEST(DetectRealType, BinaryStartIsAByteTextDoesNotHoldAmongTheFirst512) {
  // The limit row holds its NUL at index 512, the first byte that is not probed. The NULs are
  // added as a char or through Bytes, because adding the literal "\0" would add nothing.
  const struct {
    const char* why;
    std::string body;
    BYTE binary;
  } cases[] = {
      {"ascii text with tabs, line ends, form feed and escape", "a\tb\r\nc\fd\x1b[0m" + std::string(200, 'x'), 0},
      {"utf-8 text", std::string(100, 'x') + "\xC3\xA9t\xC3\xA9 " + std::string(100, 'y'), 0},
      {"a NUL", std::string(100, 'x') + '\0' + std::string(100, 'x'), 1},
      {"a control character", std::string(300, 'x') + "\x02" + std::string(100, 'x'), 1},
      {"one past the first 512 is not looked at", std::string(512, 'x') + '\0', 0},
      {"utf-16 text has NULs", Bytes({0xFF, 0xFE, 'a', 0, 'b', 0}) + std::string(200, 'x'), 1},
  };
  for (const auto& c : cases) {
    std::string mime;
    // Neither 0 nor 1, so a result that was never copied out fails in every row.
    BYTE binary = 9;
    Detect(c.body, "http://h.test/f", &mime, nullptr, &binary);
    EXPECT_EQ(binary, c.binary) << c.why;
  }
}

}  // namespace
