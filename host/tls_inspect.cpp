#include "host/tls_inspect.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "host/access_rules.h"
#include "host/tls_ca.h"

struct TlsInspector {
  TlsSettings settings;
  X509* ca_cert = nullptr;
  EVP_PKEY* ca_key = nullptr;
  SSL_CTX* client_side = nullptr;  // towards clients: this proxy is the server
  SSL_CTX* origin_side = nullptr;  // towards origins
  int host_index = -1;             // SSL ex data: the CONNECT host, when there is no SNI

  // Issued leaf certificates by name; keys in memory only.
  struct Leaf {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    uint64_t used = 0;
  };
  std::mutex lock;
  std::unordered_map<std::string, Leaf> leaves;
  uint64_t clock = 0;
};

namespace {

constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// The leaf for name, issued when not cached; the oldest one goes when the cache is full.
bool LeafFor(TlsInspector* t, const std::string& name, SSL* ssl) {
  std::lock_guard<std::mutex> guard(t->lock);
  auto it = t->leaves.find(name);
  if (it == t->leaves.end()) {
    TlsInspector::Leaf leaf;
    if (!IssueLeaf(t->ca_cert, t->ca_key, name, &leaf.cert, &leaf.key)) return false;
    if (t->leaves.size() >= t->settings.leaf_cache) {
      auto oldest = std::min_element(t->leaves.begin(), t->leaves.end(),
                                     [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      X509_free(oldest->second.cert);
      EVP_PKEY_free(oldest->second.key);
      t->leaves.erase(oldest);
    }
    it = t->leaves.emplace(name, leaf).first;
  }
  it->second.used = ++t->clock;
  return SSL_use_certificate(ssl, it->second.cert) == 1 && SSL_use_PrivateKey(ssl, it->second.key) == 1;
}

// Picks the certificate once the ClientHello was read: always for the CONNECT host, the name
// the origin is verified against. A client whose SNI names another host is refused, so that no
// certificate for one name ever fronts the content of another.
int CertificateCallback(SSL* ssl, void* arg) {
  TlsInspector* t = static_cast<TlsInspector*>(arg);
  const char* host = static_cast<const char*>(SSL_get_ex_data(ssl, t->host_index));
  if (!host) return 0;
  std::string name = Lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
    std::string asked = Lower(sni);
    if (!asked.empty() && asked.back() == '.') asked.pop_back();
    if (asked != name) return 0;
  }
  return LeafFor(t, name, ssl) ? 1 : 0;
}

// Only HTTP/1.1 is spoken inside: a client that offers no http/1.1 gets no protocol agreed.
int AlpnCallback(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kAlpn, sizeof kAlpn, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// The handshake as a whole within timeout_ms however slowly the peer's bytes trickle in: the
// socket is non-blocking meanwhile.
bool HandshakeWithin(SSL* ssl, int fd, bool accept, uint32_t timeout_ms) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool ok = false;
  while (true) {
    ERR_clear_error();
    int r = accept ? SSL_accept(ssl) : SSL_connect(ssl);
    if (r == 1) {
      ok = true;
      break;
    }
    int e = SSL_get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    int n;
    do n = poll(&p, 1, static_cast<int>(left)); while (n < 0 && errno == EINTR);
    if (n <= 0) break;
  }
  fcntl(fd, F_SETFL, flags);
  return ok;
}

}  // namespace

bool StartTlsInspection(const ProxyConfig& config, TlsInspector** inspector, std::string* error) {
  TlsInspector* t = new TlsInspector;
  t->settings = config.tls;
  if (!LoadCa(config.tls.ca_dir, &t->ca_cert, &t->ca_key, error)) {
    delete t;
    return false;
  }
  t->host_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  t->client_side = SSL_CTX_new(TLS_server_method());
  t->origin_side = SSL_CTX_new(TLS_client_method());
  bool ok = t->client_side && t->origin_side;
  if (ok) {
    SSL_CTX* c = t->client_side;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);  // client certificates are not asked for
    SSL_CTX_set_cert_cb(c, CertificateCallback, t);
    SSL_CTX_set_alpn_select_cb(c, AlpnCallback, nullptr);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);

    SSL_CTX* o = t->origin_side;
    SSL_CTX_set_min_proto_version(o, TLS1_2_VERSION);
    SSL_CTX_set_options(o, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_verify(o, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_alpn_protos(o, kAlpn, sizeof kAlpn);
    if (config.tls.trust_file.empty()) {
      ok = SSL_CTX_set_default_verify_paths(o) == 1;
      if (!ok) *error = "cannot read the system trust store";
    } else {
      ok = SSL_CTX_load_verify_locations(o, config.tls.trust_file.c_str(), nullptr) == 1;
      if (!ok) *error = "cannot read the trust file " + config.tls.trust_file;
    }
  } else {
    *error = "cannot make the TLS contexts";
  }
  if (!ok) {
    SSL_CTX_free(t->client_side);
    SSL_CTX_free(t->origin_side);
    X509_free(t->ca_cert);
    EVP_PKEY_free(t->ca_key);
    delete t;
    return false;
  }
  *inspector = t;
  return true;
}

bool InspectsTunnel(const TlsInspector* t, const ProxyConfig& access, const std::string& host,
                    uint16_t port) {
  if (!t || !t->settings.inspect) return false;
  if (!InPortList(t->settings.ports, port)) return false;
  std::string h = Lower(host);
  for (const std::string& set : t->settings.exceptions)
    if (InDestinationSet(access, set, h)) return false;
  return true;
}

ssl_st* AcceptClientTls(TlsInspector* t, int fd, const std::string& connect_host, uint32_t timeout_ms) {
  SSL* ssl = SSL_new(t->client_side);
  if (!ssl) return nullptr;
  std::string host = connect_host;  // lives until the handshake is over
  SSL_set_ex_data(ssl, t->host_index, host.data());
  ERR_clear_error();
  if (SSL_set_fd(ssl, fd) != 1 || !HandshakeWithin(ssl, fd, true, timeout_ms)) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_ex_data(ssl, t->host_index, nullptr);
  return ssl;
}

const char* OriginTlsText(OriginTls result) {
  switch (result) {
    case OriginTls::kOk: return "ok";
    case OriginTls::kUntrusted: return "untrusted";
    case OriginTls::kFailed: return "failed";
  }
  return "failed";
}

OriginTls ConnectOriginTls(TlsInspector* t, int fd, const std::string& name, uint32_t timeout_ms,
                           ssl_st** tls, std::string* detail) {
  *tls = nullptr;
  SSL* ssl = SSL_new(t->origin_side);
  if (!ssl) return OriginTls::kFailed;
  bool address = IsAddress(name);
  bool ok = SSL_set_fd(ssl, fd) == 1;
  if (address) {
    ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  } else {
    ok = ok && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  ERR_clear_error();
  if (ok && HandshakeWithin(ssl, fd, false, timeout_ms) && SSL_get_verify_result(ssl) == X509_V_OK &&
      SSL_get0_peer_certificate(ssl) != nullptr) {
    *tls = ssl;
    return OriginTls::kOk;
  }
  long verify = SSL_get_verify_result(ssl);
  OriginTls result = OriginTls::kFailed;
  if (verify != X509_V_OK) {
    *detail = X509_verify_cert_error_string(verify);
    result = OriginTls::kUntrusted;
  } else {
    unsigned long e = ERR_peek_error();
    char text[256] = "TLS handshake failed";
    if (e) ERR_error_string_n(e, text, sizeof text);
    *detail = text;
  }
  SSL_free(ssl);
  return result;
}

void EndTls(ssl_st* tls) {
  if (!tls) return;
  ERR_clear_error();
  SSL_shutdown(tls);
  SSL_free(tls);
  ERR_clear_error();
}

bool InsideTunnelUrl(const std::string& target, const TargetUrl& tunnel, TargetUrl* url) {
  std::string path = target;
  if (target.size() > 8 && EqualsNoCase(std::string_view(target).substr(0, 8), "https://")) {
    size_t slash = target.find('/', 8);
    TargetUrl named;
    if (slash == std::string::npos ||
        !ParseAuthority(std::string_view(target).substr(8, slash - 8), 443, &named) ||
        !EqualsNoCase(named.host, tunnel.host) || named.port != tunnel.port)
      return false;
    path = target.substr(slash);
  }
  if (path.empty() || path[0] != '/') return false;
  url->host = tunnel.host;
  url->port = tunnel.port;
  url->path = path;
  return true;
}

bool AbsoluteRequestLine(std::string* pending, const TargetUrl& tunnel, size_t limit) {
  size_t start = 0;
  while (start < pending->size() && ((*pending)[start] == '\r' || (*pending)[start] == '\n')) ++start;
  size_t end = pending->find('\n', start);
  if (end == std::string::npos) return pending->size() > limit;  // too long: as it is
  size_t space = pending->find(' ', start);
  if (space != std::string::npos && space + 1 < end && (*pending)[space + 1] == '/')
    pending->insert(space + 1, "https://" + AuthorityText(tunnel, 443));
  return true;
}
