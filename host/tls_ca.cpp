#include "host/tls_ca.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/proxy_config.h"

namespace {

bool RandomSerial(X509* x) {
  BIGNUM* bn = BN_new();
  bool ok = bn && BN_rand(bn, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  return ok;
}

bool AddExtension(X509* issuer, X509* subject, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(subject, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The common part of both certificates: version, serial, validity, subject, key.
X509* NewCertificate(EVP_PKEY* key, const std::string& common_name, long valid_days) {
  X509* x = X509_new();
  if (!x) return nullptr;
  X509_NAME* subject = X509_get_subject_name(x);
  bool ok = X509_set_version(x, 2) == 1 && RandomSerial(x) &&
            X509_gmtime_adj(X509_getm_notBefore(x), -3600) &&
            X509_gmtime_adj(X509_getm_notAfter(x), valid_days * 86400L) &&
            X509_set_pubkey(x, key) == 1;
  // A name longer than a common name may be is named by the alternative name alone.
  if (ok && common_name.size() <= 64)
    ok = X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1;
  if (!ok) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

// Writes text to path (mode), replacing it atomically.
bool WriteSecretFile(const std::string& path, const std::string& text, mode_t mode, uid_t owner) {
  std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0 && (owner == static_cast<uid_t>(-1) || fchown(fd, owner, static_cast<gid_t>(-1)) == 0);
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

std::string PemOfKey(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data;
    long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<size_t>(n));
    OPENSSL_cleanse(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

std::string PemOfCert(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio && PEM_write_bio_X509(bio, cert) == 1) {
    char* data;
    long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

int CaInit(const std::string& dir, const std::string& owner_name) {
  uid_t owner = static_cast<uid_t>(-1);
  if (!owner_name.empty()) {
    passwd* pw = getpwnam(owner_name.c_str());
    if (!pw) {
      fprintf(stderr, "vendrel-proxy: no account %s\n", owner_name.c_str());
      return 1;
    }
    owner = pw->pw_uid;
  }
  std::string cert_path = dir + "/" + kCaCertFile;
  std::string key_path = dir + "/" + kCaKeyFile;
  if (access(key_path.c_str(), F_OK) == 0 || access(cert_path.c_str(), F_OK) == 0) {
    fprintf(stderr, "vendrel-proxy: %s already holds a CA; remove it first to make a new one\n", dir.c_str());
    return 1;
  }
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "vendrel-proxy: cannot make %s: %s\n", dir.c_str(), strerror(errno));
    return 1;
  }
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  bool ok = MakeCa(&cert, &key);
  if (ok) {
    std::string key_pem = PemOfKey(key);
    ok = !key_pem.empty() && WriteSecretFile(key_path, key_pem, 0600, owner) &&
         WriteSecretFile(cert_path, PemOfCert(cert), 0644, owner);
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    fprintf(stderr, "vendrel-proxy: cannot make the CA in %s\n", dir.c_str());
    return 1;
  }
  printf("CA made in %s\n", dir.c_str());
  return 0;
}

int CaExport(const std::string& dir) {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::string error;
  if (!LoadCa(dir, &cert, &key, &error)) {
    fprintf(stderr, "vendrel-proxy: %s\n", error.c_str());
    return 1;
  }
  EVP_PKEY_free(key);
  std::string pem = PemOfCert(cert);
  X509_free(cert);
  fwrite(pem.data(), 1, pem.size(), stdout);
  return pem.empty() ? 1 : 0;
}

}  // namespace

bool MakeCa(X509** cert, EVP_PKEY** key) {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  std::string name = std::string("Vendrel Proxy CA ") + host;
  if (name.size() > 64) name.resize(64);
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = k ? NewCertificate(k, name, 3650) : nullptr;
  bool ok = x && X509_set_issuer_name(x, X509_get_subject_name(x)) == 1 &&
            AddExtension(x, x, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
            AddExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            AddExtension(x, x, NID_subject_key_identifier, "hash") &&
            X509_sign(x, k, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(x);
    EVP_PKEY_free(k);
    return false;
  }
  *cert = x;
  *key = k;
  return true;
}

int CaCommand(int argc, char** argv) {
  std::string dir = DefaultConfigDir();
  std::string owner;
  std::string what = argc > 2 ? argv[2] : "";
  for (int i = 3; i < argc; ++i) {
    if (!strcmp(argv[i], "--config") && i + 1 < argc) dir = argv[++i];
    else if (!strcmp(argv[i], "--owner") && i + 1 < argc) owner = argv[++i];
    else what.clear();
  }
  if (what != "init" && what != "export") {
    fprintf(stderr, "usage: vendrel-proxy ca init [--config DIR] [--owner USER]\n"
                    "       vendrel-proxy ca export [--config DIR]\n");
    return 2;
  }
  ProxyConfig config;
  std::string error;
  if (!LoadProxyConfig(dir, &config, &error)) {
    fprintf(stderr, "vendrel-proxy: %s\n", error.c_str());
    return 1;
  }
  return what == "init" ? CaInit(config.tls.ca_dir, owner) : CaExport(config.tls.ca_dir);
}

bool LoadCa(const std::string& dir, X509** cert, EVP_PKEY** key, std::string* error) {
  std::string cert_path = dir + "/" + kCaCertFile;
  std::string key_path = dir + "/" + kCaKeyFile;
  FILE* f = fopen(cert_path.c_str(), "re");
  *cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  if (!*cert) {
    *error = "no CA certificate in " + cert_path + " (make one with \"vendrel-proxy ca init\")";
    return false;
  }
  *key = nullptr;
  struct stat st;
  f = fopen(key_path.c_str(), "re");
  if (f && fstat(fileno(f), &st) == 0 && (st.st_mode & 077) != 0) {
    fclose(f);
    *error = key_path + " may be read by others than its owner (chmod 600 it)";
  } else {
    *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    if (!*key) *error = "cannot read the CA key " + key_path;
    else if (X509_check_private_key(*cert, *key) != 1) {
      *error = "the CA key does not belong to " + cert_path;
      EVP_PKEY_free(*key);
      *key = nullptr;
    }
  }
  if (!*key) {
    X509_free(*cert);
    *cert = nullptr;
    return false;
  }
  return true;
}

bool IsAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

bool CertifiableName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  if (IsAddress(name)) return true;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.'))
      return false;
  return name.front() != '.' && name.find("..") == std::string::npos;
}

bool IssueLeaf(X509* ca_cert, EVP_PKEY* ca_key, const std::string& name, X509** cert, EVP_PKEY** key) {
  *cert = nullptr;
  *key = nullptr;
  if (!CertifiableName(name)) return false;
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = k ? NewCertificate(k, name, 365) : nullptr;
  std::string alt = (IsAddress(name) ? "IP:" : "DNS:") + name;
  bool ok = x && X509_set_issuer_name(x, X509_get_subject_name(ca_cert)) == 1 &&
            AddExtension(ca_cert, x, NID_basic_constraints, "critical,CA:FALSE") &&
            AddExtension(ca_cert, x, NID_key_usage, "critical,digitalSignature") &&
            AddExtension(ca_cert, x, NID_ext_key_usage, "serverAuth") &&
            AddExtension(ca_cert, x, NID_subject_alt_name, alt.c_str()) &&
            // A CA of the administrator's own may have no key identifier to name.
            (!X509_get0_subject_key_id(ca_cert) ||
             AddExtension(ca_cert, x, NID_authority_key_identifier, "keyid")) &&
            X509_sign(x, ca_key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(x);
    EVP_PKEY_free(k);
    return false;
  }
  *cert = x;
  *key = k;
  return true;
}
