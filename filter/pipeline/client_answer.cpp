/*
 * Turns an AnswerHead into header text, whole or without version and closing empty line, and
 * writes finished bytes to the client. Both texts share FieldLines, so their field order cannot
 * differ.
 */
#include "filter/pipeline/client_answer.h"

#include "filter/pipeline/request_object.h"

namespace {

// Every field line, each ending in CR LF.
std::string FieldLines(const AnswerHead& head) {
  std::string lines = std::string("Content-Type: ") + head.type + "\r\n";
  if (head.cache != nullptr) lines += std::string("Cache-Control: ") + head.cache + "\r\n";
  lines += head.fields;
  if (head.close) lines += "Connection: close\r\n";
  if (head.policy != nullptr) lines += std::string("Content-Security-Policy: ") + head.policy + "\r\n";
  return lines;
}

}  // namespace

std::string AnswerHeadText(const AnswerHead& head) {
  return std::string(head.version) + " " + head.status + "\r\n" + FieldLines(head) + "\r\n";
}

std::string AnswerStatusAndFields(const AnswerHead& head) {
  std::string text = std::string(head.status) + "\r\n" + FieldLines(head);
  // Drops the CR LF of the last field line; Content-Type is always written, so there is one to
  // drop.
  text.resize(text.size() - 2);
  return text;
}

bool WriteAnswer(HTTP_FILTER_CONTEXT* pfc, const void* bytes, size_t length) {
  DisableNotifications(pfc, kAllNotifications);
  DWORD n = static_cast<DWORD>(length);
  return pfc->WriteClient(pfc, const_cast<void*>(bytes), &n, 0) != FALSE;
}
