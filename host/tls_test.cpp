#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "host/tls_ca.h"
#include "host/tls_inspect.h"
#include "host/tls_settings.h"

namespace {

TEST(TlsSettings, KeysAndValues) {
  struct Case { const char* key; const char* value; bool ok; } cases[] = {
      {"tls_inspect", "on", true},       {"tls_inspect", "off", true},
      {"tls_inspect", "yes", false},     {"tls_inspect_ports", "443, 8443", true},
      {"tls_inspect_ports", "0", false}, {"tls_inspect_ports", "70000", false},
      {"tls_inspect_ports", "443x", false}, {"tls_inspect_ports", "", false},
      {"tls_exception", "Banks", true},  {"tls_exception", "", false},
      {"tls_leaf_cache", "0", false},    {"tls_leaf_cache", "64", true},
      {"tls_trust_file", "ca.pem", true},
  };
  for (const Case& c : cases) {
    TlsSettings tls;
    bool ok = false;
    ASSERT_TRUE(ParseTlsSetting(c.key, c.value, "/etc/x", &tls, &ok)) << c.key;
    EXPECT_EQ(ok, c.ok) << c.key << " = " << c.value;
  }
  TlsSettings tls;
  bool ok;
  EXPECT_FALSE(ParseTlsSetting("listen", "1.2.3.4:5", "/etc/x", &tls, &ok));
  ParseTlsSetting("tls_inspect_ports", "443, 8443", "/etc/x", &tls, &ok);
  EXPECT_TRUE(InPortList(tls.ports, 443) && InPortList(tls.ports, 8443) && !InPortList(tls.ports, 444));
  ParseTlsSetting("tls_trust_file", "ca.pem", "/etc/x", &tls, &ok);
  EXPECT_EQ(tls.trust_file, "/etc/x/ca.pem");
}

TEST(TlsNames, CertifiableNames) {
  struct Case { const char* name; bool ok; } cases[] = {
      {"example.test", true}, {"a-b_c.example.test", true}, {"127.0.0.1", true}, {"::1", true},
      {"", false}, {"a,DNS:evil.test", false}, {"a b", false}, {".lead", false}, {"a..b", false},
      {"x\ny", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CertifiableName(c.name), c.ok) << c.name;
}

TEST(TlsNames, LeafIsSignedByTheCaForTheName) {
  X509* ca = nullptr;
  EVP_PKEY* ca_key = nullptr;
  ASSERT_TRUE(MakeCa(&ca, &ca_key));
  EXPECT_EQ(X509_check_ca(ca), 1);
  struct Case { const char* name; bool issued; } cases[] = {
      {"www.example.test", true}, {"127.0.0.1", true}, {"bad,name", false},
  };
  for (const Case& c : cases) {
    X509* leaf = nullptr;
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(IssueLeaf(ca, ca_key, c.name, &leaf, &key), c.issued) << c.name;
    if (!leaf) continue;
    EXPECT_EQ(X509_verify(leaf, ca_key), 1);
    EXPECT_EQ(X509_check_private_key(leaf, key), 1);
    bool address = std::string(c.name).find_first_not_of("0123456789.") == std::string::npos;
    if (address) EXPECT_EQ(X509_check_ip_asc(leaf, c.name, 0), 1);
    else EXPECT_EQ(X509_check_host(leaf, c.name, 0, 0, nullptr), 1);
    EXPECT_NE(X509_check_host(leaf, "other.test", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ca(leaf), 0);
    X509_free(leaf);
    EVP_PKEY_free(key);
  }
  X509_free(ca);
  EVP_PKEY_free(ca_key);
}

TEST(TlsTunnelRequests, TargetsInsideATunnel) {
  TargetUrl tunnel{"site.test", 8443, ""};
  struct Case { const char* target; bool ok; const char* path; } cases[] = {
      {"/a?b", true, "/a?b"},
      {"https://site.test:8443/x", true, "/x"},
      {"HTTPS://SITE.test:8443/x", true, "/x"},
      {"https://site.test/x", false, ""},  // port 443, not the tunnel's
      {"https://other.test:8443/x", false, ""},
      {"http://site.test:8443/x", false, ""},
      {"https://site.test:8443", false, ""},
      {"*", false, ""},
      {"site.test:8443", false, ""},
  };
  for (const Case& c : cases) {
    TargetUrl url;
    EXPECT_EQ(InsideTunnelUrl(c.target, tunnel, &url), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(url.host, "site.test");
      EXPECT_EQ(url.port, 8443);
      EXPECT_EQ(url.path, c.path);
    }
  }
}

TEST(TlsTunnelRequests, RequestLineOfferedInAbsoluteForm) {
  TargetUrl tunnel{"site.test", 443, ""};
  struct Case { const char* bytes; bool whole; const char* offered; } cases[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n", true, "GET https://site.test/a HTTP/1.1\r\nHost: x\r\n"},
      {"\r\nPOST /p HTTP/1.1\n", true, "\r\nPOST https://site.test/p HTTP/1.1\n"},
      {"GET https://site.test/a HTTP/1.1\r\n", true, "GET https://site.test/a HTTP/1.1\r\n"},
      {"GET /a HTT", false, "GET /a HTT"},
      {"GARBAGE\r\n", true, "GARBAGE\r\n"},
  };
  for (const Case& c : cases) {
    std::string pending = c.bytes;
    EXPECT_EQ(AbsoluteRequestLine(&pending, tunnel, 1024), c.whole) << c.bytes;
    EXPECT_EQ(pending, c.offered);
  }
  std::string overlong(2000, 'a');
  EXPECT_TRUE(AbsoluteRequestLine(&overlong, tunnel, 1024));
  EXPECT_EQ(overlong.size(), 2000u);
}

}  // namespace
