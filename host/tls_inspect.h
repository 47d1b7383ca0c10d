// TLS inspection of CONNECT tunnels: the client's TLS is ended here with a certificate for the
// asked name issued by the installation's CA, the origin is reached over TLS of its own and
// verified, and the requests inside go through the proxy like any other.
#pragma once

#include <cstdint>
#include <string>

#include "host/http_message.h"
#include "host/proxy_config.h"

struct ssl_st;
struct TlsInspector;

// Loads the CA and makes both TLS contexts. False with a message in *error.
bool StartTlsInspection(const ProxyConfig& config, TlsInspector** inspector, std::string* error);

// Whether a CONNECT to host:port is inspected: inspection is on, the port is one of
// tls_inspect_ports and no tls_exception set holds the host (access: the sets in force).
bool InspectsTunnel(const TlsInspector* inspector, const ProxyConfig& access, const std::string& host,
                    uint16_t port);

// Ends the client's TLS on fd with the certificate for connect_host (a client whose SNI names
// another host is refused), within timeout_ms. Returns the session or nullptr when the handshake
// failed or took longer.
ssl_st* AcceptClientTls(TlsInspector* inspector, int fd, const std::string& connect_host,
                        uint32_t timeout_ms);

enum class OriginTls { kOk, kUntrusted, kFailed };
const char* OriginTlsText(OriginTls result);

// TLS to the origin on fd for name (SNI and the name checked), verified against the trust
// store, the handshake within timeout_ms. *tls gets the session when kOk; *detail why it failed.
OriginTls ConnectOriginTls(TlsInspector* inspector, int fd, const std::string& name,
                           uint32_t timeout_ms, ssl_st** tls, std::string* detail);

// Sends close_notify (without waiting for the peer's) and frees the session.
void EndTls(ssl_st* tls);

// The URL of a request inside an inspected tunnel to tunnel: origin form, or absolute https
// form naming the tunnel's host and port; the host and port are the tunnel's whatever the Host
// field says. False for any other target.
bool InsideTunnelUrl(const std::string& target, const TargetUrl& tunnel, TargetUrl* url);

// The request line of a request inside a tunnel is offered to the filters in absolute form
// ("GET https://host[:port]/path HTTP/1.1"), as a proxy gets plain requests. pending holds the
// request's first bytes: true once they hold its whole line (rewritten when in origin form) or
// more than limit bytes without one; false while more must be read.
bool AbsoluteRequestLine(std::string* pending, const TargetUrl& tunnel, size_t limit);
