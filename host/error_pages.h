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
  ANSWER_AUTH_REQUIRED,
  ANSWER_LOOP,
  ANSWER_BUSY,
};

int AnswerStatus(ProxyAnswer answer);
// Whether the connection must close after this answer regardless of the request.
bool AnswerCloses(ProxyAnswer answer);

// The whole response: head (with extra_headers lines, each ending "\r\n", and
// "Connection: close" when close) and page. detail is shown HTML-escaped.
std::string BuildAnswer(ProxyAnswer answer, const std::string& detail,
                        const std::string& extra_headers, bool close);

// "302 Found" to url.
std::string BuildRedirect(const std::string& url, const std::string& extra_headers, bool close);

std::string HtmlEscape(const std::string& text);
