// The installation's certificate authority for TLS inspection: made once by "vendrel-proxy ca
// init", kept in the CA folder (ca.crt, and ca.key readable by its owner only), and the leaf
// certificates it issues for the names clients ask for.
#pragma once

#include <string>

struct x509_st;
struct evp_pkey_st;

constexpr const char* kCaCertFile = "ca.crt";
constexpr const char* kCaKeyFile = "ca.key";

// "vendrel-proxy ca init|export [--config DIR] [--owner USER]": exit code of the command.
int CaCommand(int argc, char** argv);

// A new CA certificate (self-signed, ten years) and its key.
bool MakeCa(x509_st** cert, evp_pkey_st** key);

// Reads the CA of dir. False with a message (never key material) in *error.
bool LoadCa(const std::string& dir, x509_st** cert, evp_pkey_st** key, std::string* error);

// Whether name is a numeric IPv4 or IPv6 address.
bool IsAddress(const std::string& name);

// Whether name may be put into a certificate: a host name (letters, digits, '-', '_', '.') or a
// numeric address.
bool CertifiableName(const std::string& name);

// A new leaf certificate for name (lower case) with a fresh key, signed by the CA. False when
// name cannot be certified or OpenSSL fails.
bool IssueLeaf(x509_st* ca_cert, evp_pkey_st* ca_key, const std::string& name, x509_st** cert,
               evp_pkey_st** key);
