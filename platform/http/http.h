// The HTTP client calls of the engine update download, in the shape of the WinHTTP calls the
// caller makes: a session (user agent, proxy), a connection (server, port), a request (verb,
// path, credentials) that is sent, answered, queried and read. HTTP, or HTTPS for a request
// opened with WINHTTP_FLAG_SECURE (through a proxy by CONNECT; the server's certificate always
// verified against the system trust store and its name). Failures return FALSE / null with
// WinHTTP's error numbers as the thread's last error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/wintypes.h"

typedef void* HINTERNET;

constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;  // here: no proxy (no system setting)
constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;
constexpr WORD INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr WORD INTERNET_DEFAULT_HTTPS_PORT = 443;
constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;  // WinHttpOpenRequest: HTTPS

constexpr DWORD WINHTTP_OPTION_PROXY = 38;
constexpr DWORD WINHTTP_AUTH_TARGET_SERVER = 0;
constexpr DWORD WINHTTP_AUTH_TARGET_PROXY = 1;
constexpr DWORD WINHTTP_AUTH_SCHEME_BASIC = 1;
constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;

constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_WINHTTP_INVALID_OPTION = 12009;
constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;

struct WINHTTP_PROXY_INFO {
  DWORD dwAccessType;
  const char* lpszProxy;        // "host:port"
  const char* lpszProxyBypass;  // hosts reached directly, ";" between them; null or "" none
};

// A session. DEFAULT_PROXY and NO_PROXY go direct; NAMED_PROXY goes through proxy.
HINTERNET WinHttpOpen(const char* userAgent, DWORD accessType, const char* proxy,
                      const char* bypass, DWORD flags);
// A connection to server:port (no network traffic yet).
HINTERNET WinHttpConnect(HINTERNET session, const char* server, WORD port, DWORD reserved);
// A request on the connection; verb null means "GET". Version, referrer and accept types take
// their defaults (null); flags 0 (HTTP) or WINHTTP_FLAG_SECURE (HTTPS), else 87.
HINTERNET WinHttpOpenRequest(HINTERNET connect, const char* verb, const char* objectName,
                             const char* version, const char* referrer, const char** acceptTypes,
                             DWORD flags);
// WINHTTP_OPTION_PROXY on a session: buffer is a WINHTTP_PROXY_INFO.
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, void* buffer, DWORD length);
// Milliseconds for name resolution (ignored), connect, send (ignored) and receive (no byte for
// that long fails with 12002); 0 waits forever. Defaults: 60,000 connect, 30,000 receive.
BOOL WinHttpSetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive);
// Basic credentials for the server (or the proxy), sent with the next send of the request.
BOOL WinHttpSetCredentials(HINTERNET request, DWORD targets, DWORD scheme, const char* user,
                           const char* password, void* params);
// Starts the request (again, when sent before). Extra headers and a body are not supported.
BOOL WinHttpSendRequest(HINTERNET request, const char* headers, DWORD headersLength,
                        void* optional, DWORD optionalLength, DWORD totalLength, uintptr_t context);
// Waits until the response header has arrived; 12029 when the server (or proxy) refuses the
// connection, 12002 on a time-out, 12007 when its name does not resolve, 12030 when the
// connection breaks, 12152 for an answer that is not HTTP, 12175 when TLS fails (a certificate
// that does not verify, a name it does not hold).
BOOL WinHttpReceiveResponse(HINTERNET request, void* reserved);
// WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER: the status as a DWORD.
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, const char* name, void* buffer,
                         DWORD* bufferLength, DWORD* index);
// Bytes that can be read now, waiting for some when none are; 0 once the body is complete.
BOOL WinHttpQueryDataAvailable(HINTERNET request, DWORD* available);
BOOL WinHttpReadData(HINTERNET request, void* buffer, DWORD toRead, DWORD* read);
BOOL WinHttpCloseHandle(HINTERNET handle);

// Tests only: the file of certificates that HTTPS requests trust instead of the system store,
// process-wide; null goes back to the system store. The product never calls it.
void WinHttpTestTrustFile(const char* caFile);
