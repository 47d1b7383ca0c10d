#include "common/package_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/text.h"
#include "platform/fs/fs.h"

const char UPDATE_SIGNATURE_SUFFIX[] = ".sig";

namespace {

constexpr char kStatementHead[] = "Vendrel update signature 1\n";
constexpr size_t kDigestBytes = 64;
constexpr DWORD kReadChunk = 65536;

// The text without the blanks and line ends around it.
std::string Trimmed(const char* text, size_t length) {
  size_t begin = 0, end = length;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return std::string(text + begin, end - begin);
}

// Exactly `bytes` bytes from their base64 text (with its padding), else false.
bool DecodeExact(const std::string& text, unsigned char* out, size_t bytes) {
  const size_t expected = (bytes + 2) / 3 * 4;
  if (text.size() != expected) return false;
  unsigned char decoded[(UPDATE_SIGNATURE_BYTES + 2) / 3 * 3];
  if (expected / 4 * 3 > sizeof decoded) return false;
  const int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  const size_t padding = (3 - bytes % 3) % 3;
  if (n < 0 || static_cast<size_t>(n) != bytes + padding) return false;
  for (size_t i = 0; i < padding; ++i)
    if (text[text.size() - 1 - i] != '=') return false;
  memcpy(out, decoded, bytes);
  return true;
}

std::string Encode(const unsigned char* data, size_t bytes) {
  std::string text((bytes + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data,
                                static_cast<int>(bytes));
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

// The statement that is signed for the file at path; false when the file cannot be read.
bool Statement(const char* name, const char* set, const char* path, std::string* out) {
  const int fd = FsOpen(path, FS_READ, FS_SHARE_READ | FS_SHARE_WRITE, FS_OPEN_EXISTING,
                        FS_ATTR_NORMAL);
  if (fd < 0) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestInit_ex(md, EVP_sha512(), nullptr) == 1;
  char buffer[kReadChunk];
  for (;;) {
    DWORD got = 0;
    if (!ok || !FsRead(fd, buffer, sizeof buffer, &got)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    ok = EVP_DigestUpdate(md, buffer, got) == 1;
  }
  unsigned char digest[kDigestBytes];
  unsigned int digestLength = 0;
  ok = ok && EVP_DigestFinal_ex(md, digest, &digestLength) == 1 && digestLength == kDigestBytes;
  EVP_MD_CTX_free(md);
  FsClose(fd);
  if (!ok) return false;
  *out = std::string(kStatementHead) + name + "\n" + set + "\n";
  out->append(reinterpret_cast<const char*>(digest), kDigestBytes);
  return true;
}

__attribute__((format(printf, 2, 3))) bool Failed(char (&error)[256], const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(error, sizeof error, fmt, args);
  va_end(args);
  return false;
}

bool WriteNewFile(const char* path, const std::string& content, DWORD disposition,
                  unsigned mode) {
  const int fd = FsOpen(path, FS_WRITE, 0, disposition, FS_ATTR_NORMAL, mode);
  if (fd < 0) return false;
  DWORD written = 0;
  const bool ok = FsWrite(fd, content.data(), static_cast<DWORD>(content.size()), &written) &&
                  FsFlush(fd);
  FsClose(fd);
  return ok;
}

}  // namespace

void UpdateSetText(char (&out)[UPDATE_SET_TEXT_WIDTH], const char* version, size_t length) {
  size_t n = 0;
  while (n < length && n < UPDATE_SET_TEXT_WIDTH - 1 && version[n] != '\0' &&
         version[n] != '\r' && version[n] != '\n')
    ++n;
  memcpy(out, version, n);
  out[n] = '\0';
}

bool ParseUpdateKey(const char* text, UpdateKey* out) {
  return text && DecodeExact(Trimmed(text, strlen(text)), out->Raw, UPDATE_KEY_BYTES);
}

SignatureCheck VerifyUpdateFile(const UpdateKey& key, const char* name, const char* set,
                                const char* path, const char* signature, size_t length) {
  unsigned char raw[UPDATE_SIGNATURE_BYTES];
  if (!signature || !DecodeExact(Trimmed(signature, length), raw, sizeof raw))
    return SIGNATURE_MALFORMED;
  std::string statement;
  if (!Statement(name, set, path, &statement)) return SIGNATURE_UNREADABLE;
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.Raw, UPDATE_KEY_BYTES);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool good =
      pkey && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(md, raw, sizeof raw,
                       reinterpret_cast<const unsigned char*>(statement.data()),
                       statement.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return good ? SIGNATURE_GOOD : SIGNATURE_WRONG;
}

bool SignUpdateFile(const char* privateKeyPath, const char* name, const char* set,
                    const char* path, char (&signature)[UPDATE_SIGNATURE_TEXT_WIDTH],
                    char (&error)[256]) {
  signature[0] = '\0';
  std::string pem;
  if (!FsReadFile(privateKeyPath, &pem))
    return Failed(error, "cannot read the private key %s", privateKeyPath);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!pkey || EVP_PKEY_id(pkey) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(pkey);
    return Failed(error, "%s is not an Ed25519 private key", privateKeyPath);
  }
  std::string statement;
  if (!Statement(name, set, path, &statement)) {
    EVP_PKEY_free(pkey);
    return Failed(error, "cannot read %s", path);
  }
  unsigned char raw[UPDATE_SIGNATURE_BYTES];
  size_t rawLength = sizeof raw;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok =
      md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestSign(md, raw, &rawLength,
                     reinterpret_cast<const unsigned char*>(statement.data()),
                     statement.size()) == 1 &&
      rawLength == sizeof raw;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  if (!ok) return Failed(error, "signing %s failed", path);
  CopyText(signature, (Encode(raw, sizeof raw) + "\n").c_str());
  return true;
}

bool WriteUpdateKeyPair(const char* privateKeyPath, const char* publicKeyPath,
                        char (&error)[256]) {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  const bool made = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1;
  EVP_PKEY_CTX_free(ctx);
  unsigned char raw[UPDATE_KEY_BYTES];
  size_t rawLength = sizeof raw;
  BIO* bio = made ? BIO_new(BIO_s_mem()) : nullptr;
  if (!bio || EVP_PKEY_get_raw_public_key(pkey, raw, &rawLength) != 1 ||
      rawLength != sizeof raw ||
      PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    EVP_PKEY_free(pkey);
    return Failed(error, "cannot make an Ed25519 key");
  }
  EVP_PKEY_free(pkey);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, size > 0 ? static_cast<size_t>(size) : 0);
  BIO_free(bio);
  // Created with the owner's bits only, never replaced: an existing key stays as it was.
  const bool written = WriteNewFile(privateKeyPath, pem, FS_CREATE_NEW, 0600);
  const DWORD e = GetLastError();
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!written)
    return Failed(error, e == ERROR_FILE_EXISTS ? "%s exists already; it is left as it is"
                                                : "cannot write %s",
                  privateKeyPath);
  if (!WriteNewFile(publicKeyPath, Encode(raw, sizeof raw) + "\n", FS_CREATE_ALWAYS, 0644))
    return Failed(error, "cannot write %s", publicKeyPath);
  return true;
}
