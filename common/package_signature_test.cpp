#include "common/package_signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class PackageSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vendrel-signature-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A key pair in the folder: the private key's path, the public key parsed.
  std::string KeyPair(const std::string& name, UpdateKey* key) {
    char error[256] = "";
    EXPECT_TRUE(WriteUpdateKeyPair(Path(name).c_str(), Path(name + ".pub").c_str(), error))
        << error;
    EXPECT_TRUE(ParseUpdateKey(Read(Path(name + ".pub")).c_str(), key));
    return Path(name);
  }
  std::string Sign(const std::string& keyPath, const char* name, const char* set,
                   const std::string& path) {
    char signature[UPDATE_SIGNATURE_TEXT_WIDTH], error[256] = "";
    EXPECT_TRUE(SignUpdateFile(keyPath.c_str(), name, set, path.c_str(), signature, error))
        << error;
    return signature;
  }

  std::string dir_;
};

}  // namespace

// What a signature binds: the key, the file's bytes, its name and its set; and the forms the
// service takes from a server or the registry.
TEST_F(PackageSignatureTest, Verification) {
  UpdateKey key, other;
  const std::string keyPath = KeyPair("key", &key), otherPath = KeyPair("other", &other);
  std::string package = "PK\x03\x04 a package " + std::string(300000, 'p');
  const std::string file = Path("kasperskyss.zip"), changed = Path("changed.zip");
  Write(file, package);
  package[150000] ^= 1;
  Write(changed, package);
  const char* set = "2031-07-05-13:05:00";
  const std::string good = Sign(keyPath, "kasperskyss.zip", set, file);
  ASSERT_EQ(good.size(), 89u) << "base64 of 64 bytes and a line end";

  std::string flipped = good;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  struct Case {
    const UpdateKey* key;
    const char* name;
    const char* set;
    std::string path;
    std::string signature;
    SignatureCheck expected;
    const char* why;
  };
  const Case cases[] = {
      {&key, "kasperskyss.zip", set, file, good, SIGNATURE_GOOD, "signed by the key"},
      {&key, "kasperskyss.zip", set, file, good.substr(0, 88) + "\r\n", SIGNATURE_GOOD,
       "a line end of another system is not part of the signature"},
      {&other, "kasperskyss.zip", set, file, good, SIGNATURE_WRONG, "another key"},
      {&key, "kasperskyss.zip", set, file, Sign(otherPath, "kasperskyss.zip", set, file),
       SIGNATURE_WRONG, "signed by another key"},
      {&key, "kasperskyss.zip", set, changed, good, SIGNATURE_WRONG, "one byte changed"},
      {&key, "bitdefender.zip", set, file, good, SIGNATURE_WRONG,
       "another engine's file cannot stand in"},
      {&key, "kasperskyss.zip", "2031-07-04-13:05:00", file, good, SIGNATURE_WRONG,
       "an older set's package cannot be paired with a newer version file"},
      {&key, "kasperskyss.zip", set, file, flipped, SIGNATURE_WRONG, "a changed signature"},
      {&key, "kasperskyss.zip", set, file, "", SIGNATURE_MALFORMED, "an empty signature file"},
      {&key, "kasperskyss.zip", set, file, good.substr(0, 60), SIGNATURE_MALFORMED, "cut short"},
      {&key, "kasperskyss.zip", set, file, "<html>404 Not Found</html>", SIGNATURE_MALFORMED,
       "an error page in its place"},
      {&key, "kasperskyss.zip", set, file, std::string(88, '!'), SIGNATURE_MALFORMED,
       "not base64"},
      {&key, "kasperskyss.zip", set, Path("missing.zip"), good, SIGNATURE_UNREADABLE,
       "the signed file is gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(VerifyUpdateFile(*c.key, c.name, c.set, c.path.c_str(), c.signature.data(),
                               c.signature.size()),
              c.expected);
  }
}

TEST_F(PackageSignatureTest, KeysAndSetTexts) {
  UpdateKey key;
  const std::string keyPath = KeyPair("key", &key);
  struct stat st{};
  ASSERT_EQ(stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the private key is its owner's alone";
  EXPECT_EQ(Read(keyPath).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  const std::string publicText = Read(keyPath + ".pub");
  EXPECT_EQ(publicText.size(), 45u) << "44 characters of base64 and a line end";

  const std::string before = Read(keyPath);
  char error[256] = "";
  EXPECT_FALSE(WriteUpdateKeyPair(keyPath.c_str(), Path("new.pub").c_str(), error));
  EXPECT_EQ(Read(keyPath), before) << "an existing private key is never replaced";

  UpdateKey parsed;
  struct KeyCase {
    std::string text;
    bool ok;
    const char* why;
  };
  const KeyCase keys[] = {
      {publicText, true, "the public key file as written"},
      {"  " + publicText.substr(0, 44) + "  ", true, "blanks around it, as pasted"},
      {"", false, "empty"},
      {publicText.substr(0, 43), false, "one character short"},
      {publicText.substr(0, 44) + "AAAA", false, "too long"},
      {"-----BEGIN PUBLIC KEY-----", false, "not the raw key's text"},
  };
  for (const KeyCase& k : keys) {
    SCOPED_TRACE(k.why);
    EXPECT_EQ(ParseUpdateKey(k.text.c_str(), &parsed), k.ok);
  }
  struct SetCase {
    std::string version;
    const char* set;
  };
  const SetCase sets[] = {
      {"2031-07-05-13:05:00\n", "2031-07-05-13:05:00"},
      {"2031-07-05-13:05:00 and more", "2031-07-05-13:05:00"},
      {"2031-07\r\n", "2031-07"},
      {std::string("20\0" "31", 5), "20"},
  };
  for (const SetCase& s : sets) {
    char out[UPDATE_SET_TEXT_WIDTH];
    UpdateSetText(out, s.version.data(), s.version.size());
    EXPECT_STREQ(out, s.set) << s.version;
  }
}
