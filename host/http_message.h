// HTTP/1.x message heads: finding the end, parsing request and response heads, header lists,
// target forms and body framing. Strict where laxness lets requests be read two ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

struct RequestHead {
  std::string method;
  std::string target;
  int minor = 1;  // HTTP/1.minor
  HttpHeaders headers;
};

struct ResponseHead {
  int status = 0;
  std::string reason;
  int minor = 1;
  HttpHeaders headers;
};

// Length of the head including its empty line ("\r\n\r\n" or "\n\n"), 0 while incomplete.
size_t FindHeadEnd(const char* data, size_t len);

bool ParseRequestHead(const char* data, size_t len, RequestHead* head);
bool ParseResponseHead(const char* data, size_t len, ResponseHead* head);
// What framing a response head needs, without copying it: its status and whether it frames its
// own body (a Content-Length or Transfer-Encoding field). False wherever ParseResponseHead is.
bool ScanResponseFraming(const char* data, size_t len, int* status, bool* self_framed);

// First header of that name (compared without case), or nullptr.
const std::string* FindHeader(const HttpHeaders& headers, std::string_view name);
// Removes every header of that name; returns how many there were.
int RemoveHeader(HttpHeaders* headers, std::string_view name);
// Whether a comma-separated header value holds token (compared without case).
bool HasToken(std::string_view value, std::string_view token);
bool EqualsNoCase(std::string_view a, std::string_view b);

// Targets: "http://host[:port][/path]" and CONNECT's "host:port". Host is lower-cased,
// without brackets for IPv6. Path is "/" at least.
struct TargetUrl {
  std::string host;
  uint16_t port = 80;
  std::string path;
};
bool ParseAbsoluteHttpUrl(std::string_view target, TargetUrl* url);
bool ParseAuthority(std::string_view authority, uint16_t default_port, TargetUrl* url);
// "host" or "host:port" (port left out when it is the default), IPv6 in brackets.
std::string AuthorityText(const TargetUrl& url, uint16_t default_port);

enum BodyKind { BODY_NONE, BODY_LENGTH, BODY_CHUNKED, BODY_CLOSE, BODY_INVALID };
// Request body framing: chunked, Content-Length or none. Both at once, an unknown coding or
// differing lengths are INVALID.
BodyKind RequestBodyKind(const HttpHeaders& headers, uint64_t* length);
// Response body framing for a response to method with status.
BodyKind ResponseBodyKind(std::string_view method, int status, const HttpHeaders& headers,
                          uint64_t* length);

// Standard base64 (padding required); false for anything else.
bool Base64Decode(std::string_view in, std::string* out);
std::string Base64Encode(std::string_view in);
