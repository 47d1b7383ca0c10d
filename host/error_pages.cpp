#include "host/error_pages.h"

#include "common/markup_escape.h"

namespace {

struct AnswerText {
  int status;
  const char* reason;
  const char* code;
  const char* title;
  const char* text;
  bool closes;
};

const AnswerText& TextOf(ProxyAnswer answer) {
  static const AnswerText kTexts[] = {
      {400, "Bad Request", "bad-request", "Bad request",
       "The proxy could not understand the request.", true},
      {431, "Request Header Fields Too Large", "header-too-large", "Request header too large",
       "The request header is larger than the proxy accepts.", true},
      {501, "Not Implemented", "not-implemented", "Not implemented",
       "The proxy does not handle this kind of request.", true},
      {502, "Bad Gateway", "host-not-found", "Host not found",
       "The name of the server could not be found.", false},
      {502, "Bad Gateway", "cannot-connect", "Cannot connect",
       "The proxy could not connect to the server.", false},
      {504, "Gateway Timeout", "timeout", "Time-out", "The server did not answer in time.", false},
      {502, "Bad Gateway", "bad-response", "Bad response",
       "The server sent an answer the proxy could not read.", false},
      {403, "Forbidden", "denied", "Access denied", "Access to this site is denied.", false},
      {403, "Forbidden", "denied", "Access denied", "A web filter of this proxy refused the request.",
       false},
      {407, "Proxy Authentication Required", "auth-required", "Proxy authentication required",
       "The proxy needs a valid user name and password.", false},
      {403, "Forbidden", "denied", "Access denied",
       "The proxy does not connect to this destination.", false},
      {503, "Service Unavailable", "busy", "Busy", "The proxy has too many connections.", true},
      {502, "Bad Gateway", "untrusted-server", "Untrusted server",
       "The server's certificate could not be verified; the proxy did not connect.", true},
  };
  return kTexts[answer];
}

}  // namespace

int AnswerStatus(ProxyAnswer answer) { return TextOf(answer).status; }
bool AnswerCloses(ProxyAnswer answer) { return TextOf(answer).closes; }

std::string BuildAnswer(ProxyAnswer answer, const AnswerRequest& request, const std::string& detail,
                        const std::string& extra_headers, bool close) {
  const AnswerText& t = TextOf(answer);
  std::string page = std::string("<html><head><title>") + t.title + "</title></head><body><h1>" +
                     t.title + "</h1><p>" + t.text + "</p>";
  if (!detail.empty()) page += "<p>" + Escaped(Markup::kHtmlText, detail) + "</p>";
  if (!request.url.empty()) page += "<p>URL: " + Escaped(Markup::kHtmlText, request.url) + "</p>";
  page += "<p>Reference: " + Escaped(Markup::kHtmlText, request.reference) + "</p>";
  page += "<hr><address>vendrel-proxy</address></body></html>\n";
  std::string head = "HTTP/1.1 " + std::to_string(t.status) + " " + t.reason + "\r\n" +
                     "Content-Type: text/html\r\nCache-Control: no-cache\r\nX-Vendrel-Error: " +
                     t.code + "\r\nX-Vendrel-Reference: " + request.reference + "\r\n" +
                     extra_headers + "Content-Length: " + std::to_string(page.size()) + "\r\n" +
                     (close ? "Connection: close\r\n" : "") + "\r\n";
  return head + page;
}

std::string BuildRedirect(const std::string& url, const std::string& extra_headers, bool close) {
  std::string page = "<html><head><title>Moved</title></head><body><a href=\"" +
                     Escaped(Markup::kUrlAttribute, url) +
                     "\">" + Escaped(Markup::kHtmlText, url) + "</a></body></html>\n";
  return "HTTP/1.1 302 Found\r\nLocation: " + url + "\r\nContent-Type: text/html\r\n" +
         extra_headers + "Content-Length: " + std::to_string(page.size()) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n" + page;
}
