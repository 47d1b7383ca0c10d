// The proxy's own answers: error pages, authentication request, redirects.
#pragma once

#include <string>

enum ProxyAnswer {
  ANSWER_BAD_REQUEST,
  ANSWER_HEADER_TOO_LARGE,
  ANSWER_NOT_IMPLEMENTED,
  ANSWER_HOST_NOT_FOUND,
  ANSWER_CANNOT_CONNECT,
  ANSWER_TIMEOUT,
  ANSWER_BAD_RESPONSE,
  ANSWER_DENIED,
  ANSWER_FILTER_DENIED,
  ANSWER_AUTH_REQUIRED,
  ANSWER_DESTINATION_DENIED,  // this machine: the proxy itself, or a local service while those are denied
  ANSWER_BUSY,
  ANSWER_UNTRUSTED_SERVER,  // an inspected tunnel's origin failed verification
};

int AnswerStatus(ProxyAnswer answer);
// Whether the connection must close after this answer regardless of the request.
bool AnswerCloses(ProxyAnswer answer);

// What every answer page names: the request's URL ("" before one is known) and its reference.
struct AnswerRequest {
  const std::string& url;
  const std::string& reference;
};

// The whole response: head (with X-Vendrel-Reference, extra_headers lines, each ending "\r\n",
// and "Connection: close" when close) and page. detail, the URL and the reference are shown
// HTML-escaped.
std::string BuildAnswer(ProxyAnswer answer, const AnswerRequest& request, const std::string& detail,
                        const std::string& extra_headers, bool close);

// "302 Found" to url.
std::string BuildRedirect(const std::string& url, const std::string& extra_headers, bool close);

