// Answers the plug-in writes to the client itself (the web interface, its refusals, the
// access-denied page): the one way their head is written and the one way their bytes leave.
#pragma once

#include <cstddef>
#include <string>

#include "platform/isapi/httpfilt.h"

// The head of such an answer. The field lines stand in this order: Content-Type, Cache-Control,
// the further fields, Connection, Content-Security-Policy (last, so that the texts the pages
// were written with stand unchanged in front of it).
struct AnswerHead {
  const char* version = "HTTP/1.1";
  const char* status = "200 OK";
  const char* type = "text/html";
  const char* cache = "no-cache";  // Cache-Control; nullptr for none
  const char* fields = "";         // further lines, each ending in CR LF
  bool close = true;               // "Connection: close"
  const char* policy = nullptr;    // Content-Security-Policy; nullptr for none
};

// The status line, the field lines and the empty line that ends the head.
std::string AnswerHeadText(const AnswerHead& head);
// The status and the field lines without the version and the empty line, as
// SF_REQ_SEND_RESPONSE_HEADER takes them.
std::string AnswerStatusAndFields(const AnswerHead& head);

// Writes bytes to the client, the proxy's notifications for the request off first (nothing of
// an answer written here may go through the filter again). False when the client is gone.
bool WriteAnswer(HTTP_FILTER_CONTEXT* pfc, const void* bytes, size_t length);
