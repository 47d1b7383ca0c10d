// Real-type detection on bodies made by real tools (zip, gzip) or built from their published
// signatures, and the URL-extension rules.
#include "filter/pipeline/detect_real_type.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kHeader = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
const std::string kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}
std::string Pad(std::string s, size_t size = 200) {
  s.resize(size, '\0');
  return s;
}

// Runs a real tool in a scratch folder and reads the file it made.
class Tools {
 public:
  Tools() {
    char tmpl[] = "/tmp/vendrel-realtype-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/payload.txt") << std::string(3000, 'a') << kEicar;
  }
  ~Tools() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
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

struct TypeCase {
  const char* why;
  std::string body;
  const char* url;
  LONG realType;
  const char* mime;  // detected MIME afterwards
};

LONG Detect(const std::string& body, const char* url, std::string* mime,
            std::string* contentType = nullptr) {
  std::string held = kHeader + body;
  RequestObject obj;
  memset(&obj, 0, sizeof obj);
  obj.data = reinterpret_cast<BYTE*>(held.data());
  obj.held = static_cast<DWORD>(held.size());
  obj.capacity = obj.held;
  obj.responseHeaderLength = static_cast<DWORD>(kHeader.size());
  strcpy(obj.decodedUrl, url);
  strcpy(obj.contentType, "text/html");
  DetectRealType(&obj, 0xDAFAD000);
  *mime = obj.detectedMime;
  if (contentType != nullptr) *contentType = obj.contentType;
  return obj.realType;
}

TEST(DetectRealType, EveryTypeFromItsFirstBytes) {
  Tools tools;
  const std::string zip = tools.Made("zip -q p.zip payload.txt", "p.zip");
  const std::string gz = tools.Made("gzip -k payload.txt", "payload.txt.gz");
  ASSERT_GT(zip.size(), 100u);
  ASSERT_GT(gz.size(), 100u);
  const std::string ole2 = Pad(Bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}));
  const std::string pe = Pad("MZ\x90" + std::string(1, '\0') + "\x03");
  const std::string text = std::string(150, 'x');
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
  for (const TypeCase& c : cases) {
    std::string mime;
    EXPECT_EQ(Detect(c.body, c.url, &mime), c.realType) << c.why;
    EXPECT_EQ(mime, c.mime) << c.why;
  }
}

TEST(DetectRealType, EicarAlsoSetsTheContentTypeAndAnEmptyBodyKeepsTheSniffersSilence) {
  std::string mime, type;
  EXPECT_EQ(Detect(kEicar, "http://h.test/e", &mime, &type), 9);
  EXPECT_EQ(type, "application/x-msdos-program");
  EXPECT_EQ(Detect("", "http://h.test/e", &mime, &type), 0);
  EXPECT_EQ(mime, "");
  EXPECT_EQ(type, "text/html");
}

}  // namespace
