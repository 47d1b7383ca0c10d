// The messaging calls of the system's mail component: a message object with its configuration
// fields, sent through an SMTP server (libcurl's SMTP client). Results are the component's own
// numbers, so callers log and compare them as the originals did.
#pragma once

#include <string>

#include "platform/base/wintypes.h"

enum class MailResult : uint32_t {
  Ok = 0,
  NoRecipients = 0x8004020C,        // no recipient in To or Cc
  NoSender = 0x8004020D,            // From is empty
  SenderRejected = 0x8004020E,      // the server refused MAIL FROM
  RecipientsRejected = 0x8004020F,  // the server refused a recipient
  SendFailed = 0x80040211,          // the exchange with the server failed after connecting
  FailedToConnect = 0x80040213,     // no server name, name not found, connect failed or timed out
  LogonFailure = 0x80040217,        // the server refused the logon, or demands one
  BadSendUsing = 0x80040220,        // "sendusing" other than 2 (the network is the only way here)
  Locked = 0x80070020,              // kept for callers; this client never reports it
  OutOfMemory = 0x8007000E,
  InvalidArgument = 0x80070057,     // a line break in a header field, an unusable address or server name
};

// The component's description of a result ("The transport failed to connect to the server.").
const char* MailResultText(MailResult result);
inline HRESULT MailResultCode(MailResult result) { return static_cast<HRESULT>(result); }

// The configuration fields, named as the component's schema names them (last part of the name).
struct MailConfiguration {
  DWORD sendUsing = 2;              // 2: through an SMTP server over the network
  std::string smtpServer;           // host name or address (IPv6 with or without brackets)
  DWORD smtpServerPort = 25;        // low 16 bits are used
  DWORD smtpConnectionTimeout = 30; // seconds, for the connection and for each server answer
  DWORD smtpAuthenticate = 0;       // 1: log on with sendUserName and sendPassword
  std::string sendUserName;
  std::string sendPassword;         // wiped when the message is freed; never logged or echoed
  std::string contentType = "text/plain";  // urn:schemas:mailheader:content-type
};

struct MailClient;  // the SMTP client behind a message

struct MailMessage {
  MailConfiguration configuration;
  bool mimeFormatted = true;  // MIME headers and a quoted-printable body; off: plain RFC 822 text
  std::string from;           // "addr" or "Name <addr>"
  std::string to;             // addresses separated by "," or ";"
  std::string cc;
  std::string subject;
  std::string textBody;       // line ends of any kind become CR LF
  MailClient* client = nullptr;
};

// Creates a message with its SMTP client; null (last error ERROR_NOT_ENOUGH_MEMORY) when the
// client cannot be had. Free it with MailFreeMessage.
MailMessage* MailCreateMessage();
void MailFreeMessage(MailMessage* message);

// Checks the configuration and the fields as sending would, without sending: what the
// component refuses while it is configured (line breaks in header fields, unusable addresses or
// server name, no sender, no recipient, "sendusing" other than 2). Ok or the result with its
// text in *description (may be null).
MailResult MailCheckMessage(const MailMessage* message, std::string* description);

// Checks the message as MailCheckMessage does, then sends it: one SMTP exchange, nothing retried. On failure *description (may be null)
// gets the component's text and, where the server answered, " The server response was: " and
// its last line. Texts that are not UTF-8 are taken as Windows-1252 and sent as UTF-8.
MailResult MailSend(MailMessage* message, std::string* description);
