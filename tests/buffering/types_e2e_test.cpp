// The types a Linux gateway sees, end to end with the shipped action table: an origin that sends
// exactly the bytes of each file (tests/buffering/raw_origin.py), the real vendrel-proxy with
// VedraPlg.so, and the real Kaspersky worker with the shipped signatures. A clean file of each
// type arrives byte for byte; the same type with the EICAR text inside (compressed where the
// format compresses) is refused without a byte of it reaching the client beyond a keep-alive
// byte. Files are made by the formats' own tools where they are installed.
#include <string>

#include "tests/buffering/gateway_fixture.h"

namespace {

// The shipped settings, with the second engine off (only the Kaspersky worker serves here) and
// nothing excluded.
std::string ShippedWithKasperskyOnly() {
  std::string text = ReadWholeFile(std::string(VENDREL_SOURCE_DIR) + "/dist/VedraCfg.txt");
  const std::string second = "[AvSCANNER]\n";
  const size_t section = text.find(second);
  const size_t on = text.find("ScanOn=1", section);
  if (section == std::string::npos || on == std::string::npos) return "";
  text.replace(on, 8, "ScanOn=0");
  return text + "\n[Scan]\nScanExcludedURLs=\n";
}

class TypesE2E : public GatewayE2E {
 protected:
  void SetUp() override {
    config_ = ShippedWithKasperskyOnly();
    ASSERT_FALSE(config_.empty());
    StartGateway("vtyp", config_.c_str(),
                 {"python3", std::string(VENDREL_SOURCE_DIR) + "/tests/buffering/raw_origin.py",
                  "ORIGIN_FOLDER"});
    ServeWithWorker();
  }

  // Runs command (MAKE_FIXTURE names make_fixture.py) in a scratch folder of the root holding
  // payload.txt (text, with the EICAR text at its end when infected) and returns the file it
  // made.
  std::string Made(const std::string& command, const std::string& file, bool infected) {
    const std::string dir = root_ + "/make" + std::to_string(++made_);
    std::string payload;
    for (int i = 0; payload.size() < 3000; ++i) payload += "line " + std::to_string(i * 7919) + "\n";
    if (infected) payload += kEicar;
    EXPECT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    std::ofstream(dir + "/payload.txt", std::ios::binary) << payload;
    std::string run = command;
    const std::string tool = "MAKE_FIXTURE";
    if (const size_t at = run.find(tool); at != std::string::npos)
      run.replace(at, tool.size(), std::string(VENDREL_SOURCE_DIR) + "/tests/buffering/make_fixture.py");
    EXPECT_EQ(std::system(("cd '" + dir + "' && (" + run + ") >/dev/null 2>&1").c_str()), 0)
        << command;
    return ReadWholeFile(dir + "/" + file);
  }

  // The proxy's whole answer to a GET of name, which the origin answers with the file.
  std::string Fetch(const std::string& name, const std::string& contentType,
                    const std::string& body) {
    std::string response = "HTTP/1.1 200 OK\r\n";
    if (!contentType.empty()) response += "Content-Type: " + contentType + "\r\n";
    response += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::ofstream(root_ + "/" + name, std::ios::binary) << response;
    const std::string host = "127.0.0.1:" + std::to_string(originPort_);
    return RawExchange("GET http://" + host + "/" + name + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n");
  }

  std::string config_;
  int made_ = 0;
};

struct FileCase {
  const char* name;         // the URL's last part
  const char* command;      // makes the file from payload.txt
  const char* file;
  const char* contentType;  // "" for none
};

const FileCase kCases[] = {
    {"true", "cp /bin/true prog && cat payload.txt >> prog", "prog", "application/octet-stream"},
    {"macho", "python3 MAKE_FIXTURE macho payload.txt m", "m", "application/octet-stream"},
    {"install", "printf '#!/bin/sh\\n' > s && cat payload.txt >> s", "s", "text/plain"},
    {"p.tar", "tar cf p.tar payload.txt", "p.tar", "application/octet-stream"},
    {"p.7z", "7z a p.7z payload.txt", "p.7z", "application/octet-stream"},
    {"p.xz", "xz -k payload.txt", "payload.txt.xz", "application/octet-stream"},
    {"p.bz2", "bzip2 -k payload.txt", "payload.txt.bz2", "application/octet-stream"},
    {"p.zst", "zstd -q payload.txt -o p.zst", "p.zst", "application/octet-stream"},
    {"p.iso", "mkdir iso && cp payload.txt iso/ && genisoimage -quiet -o p.iso iso", "p.iso",
     "application/octet-stream"},
    {"p.deb",
     "mkdir -p pkg/DEBIAN && cp payload.txt pkg/ && printf 'Package: t\\nVersion: 1\\n"
     "Architecture: all\\nMaintainer: t <t@h.test>\\nDescription: t\\n' > pkg/DEBIAN/control && "
     "dpkg-deb --root-owner-group -b pkg p.deb",
     "p.deb", "application/octet-stream"},
    {"p.rpm", "python3 MAKE_FIXTURE rpm payload.txt r", "r", "application/octet-stream"},
    {"download", "cp payload.txt AndroidManifest.xml && zip -q p.apk AndroidManifest.xml", "p.apk",
     "application/octet-stream"},
    {"picture.gif", "printf 'GIF89a\\001\\000\\001\\000\\200\\000\\000' > g && zip -q z.zip payload.txt && cat z.zip >> g",
     "g", "image/gif"},
    {"page.html", "printf '<html><body>hello</body></html>\\n' > h && zip -q z.zip payload.txt && cat z.zip >> h",
     "h", "text/html"},
    {"picture2.gif", "printf 'GIF89a\\001\\000\\001\\000\\200\\000\\000' > g && 7z a z.7z payload.txt && cat z.7z >> g",
     "g", "image/gif"},
    {"random.bin", "head -c 300000 /dev/urandom > b && cat payload.txt >> b", "b",
     "application/octet-stream"},
    {"untyped", "head -c 300000 /dev/urandom > b && cat payload.txt >> b", "b", ""},
};

TEST_F(TypesE2E, CleanFilesArriveWholeAndInfectedOnesAreRefused) {
  for (const FileCase& c : kCases) {
    for (bool infected : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (infected ? " infected" : " clean"));
      const std::string body = Made(c.command, c.file, infected);
      ASSERT_GT(body.size(), 100u);
      const std::string name = std::string(infected ? "x-" : "c-") + c.name;
      const std::string answer = Fetch(name, c.contentType, body);
      ASSERT_FALSE(answer.empty());
      if (infected) {
        EXPECT_EQ(answer.find("EICAR-STANDARD"), std::string::npos);
        // Either the refusal page, or the header of a held download with its keep-alive bytes
        // (one per 100,001 bytes received) and then the cut.
        if (answer.compare(0, 12, "HTTP/1.1 403") != 0) {
          EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << answer.substr(0, 200);
          EXPECT_LE(CommonPrefix(BodyOf(answer), body), 1 + body.size() / 100001)
              << "only keep-alive bytes";
          EXPECT_LT(BodyOf(answer).size(), body.size()) << "cut, never complete";
        }
      } else {
        EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << answer.substr(0, 200);
        EXPECT_TRUE(BodyOf(answer) == body) << "a clean file arrives byte for byte";
      }
    }
  }
}

}  // namespace
