/*
 * Builds an SMTP message from a MailMessage and hands it to libcurl. CheckMessage validates the
 * fields and fills an Envelope. MailSend turns that into the URL, sender and recipient list, while
 * MessageText renders headers and body as one string. During the transfer ReadUpload feeds that
 * string to libcurl and Trace stores the server's refusals, from which MailSend picks the result
 * and its description. Each message owns one curl handle from MailCreateMessage until
 * MailFreeMessage, and MailSend resets it before and after use.
 */
#include "platform/mail/mail.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <vector>

struct MailClient {
  CURL* curl = nullptr;
};

namespace {

// Guards the process-wide curl_global_init. The outcome is kept in g_curlReady, so a failed
// initialisation is not tried again and later calls of MailCreateMessage return null too.
std::once_flag g_curlInit;
bool g_curlReady = false;

const char* kHex = "0123456789ABCDEF";

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Checks lead bytes and the number of continuation bytes, which is what ToUtf8 needs to choose
// between leaving text alone and converting it. Empty and pure ASCII strings pass.
bool IsUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    if (c < 0x80) n = 0;
    else if (c >= 0xC2 && c < 0xE0) n = 1;
    else if (c >= 0xE0 && c < 0xF0) n = 2;
    else if (c >= 0xF0 && c < 0xF5) n = 3;
    else return false;
    // n continuation bytes must follow the lead byte, so more than n bytes have to remain. A lone
    // 0xC3 at the end has 1 byte left with n = 1 and fails here, before the loop would read past
    // the end.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// The bytes 0x80..0x9F of Windows-1252 (0 where the code page has no character).
const unsigned short kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Text in the system's single-byte code page as UTF-8 (UTF-8 stays as it is).
std::string ToUtf8(const std::string& s) {
  // The decision covers the whole string: a single byte that breaks UTF-8 makes every byte count
  // as Windows-1252.
  if (IsUtf8(s)) return s;
  std::string out;
  for (unsigned char c : s) {
    // From 0xA0 up the code page equals Latin-1, so the byte is already the code point. Only
    // 0x80..0x9F need the table: 0x80 becomes 0x20AC and goes out as E2 82 AC, while 0xFC stays
    // 0xFC and goes out as C3 BC.
    unsigned cp = c < 0x80 ? c : c < 0xA0 ? kCp1252High[c - 0x80] : c;
    if (cp == 0) cp = '?';
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// A header value: as it is when ASCII, else one encoded word per 45 input bytes.
std::string HeaderText(const std::string& s) {
  const std::string u = ToUtf8(s);
  if (IsAscii(u)) return u;
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  while (i < u.size()) {
    // 45 bytes make 60 base64 characters, or 72 with the 12 of the wrapping, below the limit of 75
    // for an encoded word. The loop below moves the cut back to the start of a character, because
    // each word has to decode on its own.
    size_t end = std::min(u.size(), i + 45);
    while (end < u.size() && (static_cast<unsigned char>(u[end]) & 0xC0) == 0x80) --end;
    // Folds the header line between words. The leading blank marks a continuation line, and
    // readers drop white space between adjacent encoded words, so no blank appears in the text.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?B?";
    for (size_t k = i; k < end; k += 3) {
      // Packs up to three bytes into 24 bits and takes four 6-bit digits from them. Missing bytes
      // count as zero and their digits become "=": a last group holding only 0x41 gives "QQ==".
      unsigned v = static_cast<unsigned char>(u[k]) << 16;
      if (k + 1 < end) v |= static_cast<unsigned char>(u[k + 1]) << 8;
      if (k + 2 < end) v |= static_cast<unsigned char>(u[k + 2]);
      out += b64[(v >> 18) & 63];
      out += b64[(v >> 12) & 63];
      out += k + 1 < end ? b64[(v >> 6) & 63] : '=';
      out += k + 2 < end ? b64[v & 63] : '=';
    }
    out += "?=";
    i = end;
  }
  return out;
}

// Lines of any ending, for the body.
std::vector<std::string> BodyLines(const std::string& body) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' || body[i] == '\n') {
      // Takes CR LF as one line end; without this step each would add an empty line.
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      lines.push_back(line);
      line.clear();
    } else {
      line += body[i];
    }
  }
  // The text after the last line end is a line too, even when empty: "a\n" gives "a" and "", and
  // an empty body gives one empty line. Both body writers therefore end their output with CR LF.
  lines.push_back(line);
  return lines;
}

// Quoted-printable body with CR LF line ends and soft breaks before 76 characters.
std::string QuotedPrintable(const std::string& body) {
  std::string out;
  for (const std::string& line : BodyLines(ToUtf8(body))) {
    size_t width = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      // A blank or tab at the end of a line is written as =20 or =09, since mail transport may
      // strip trailing white space. Inside a line it stays as it is.
      const bool last = i + 1 == line.size();
      std::string piece;
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
        piece = static_cast<char>(c);
      } else {
        // Two upper-case hex digits: "=" becomes =3D, and an a-umlaut in UTF-8 becomes =C3=A4.
        piece = {'=', kHex[c >> 4], kHex[c & 15]};
      }
      // Stops at 75 so that the "=" of the soft break still fits within 76. The test uses the
      // whole piece, so an =XX group is not torn apart. A line of 200 letters leaves as 75, 75 and
      // 50.
      if (width + piece.size() > 75) {
        out += "=\r\n";
        width = 0;
      }
      out += piece;
      width += piece.size();
    }
    out += "\r\n";
  }
  return out;
}

std::string PlainBody(const std::string& body) {
  std::string out;
  for (const std::string& line : BodyLines(body)) out += line + "\r\n";
  return out;
}

// The addresses of a header field: "a@x, Name <b@y>; c@z" gives a@x, b@y, c@z.
bool EnvelopeAddresses(const std::string& field, std::vector<std::string>* out) {
  std::string piece;
  bool quoted = false, angle = false;
  // Handles one collected entry and empties piece for the next. Returns false only for an entry
  // that cannot be used.
  auto finish = [&]() {
    size_t lt = piece.find('<');
    std::string addr = piece;
    if (lt != std::string::npos) {
      size_t gt = piece.find('>', lt);
      if (gt == std::string::npos) return false;
      addr = piece.substr(lt + 1, gt - lt - 1);
    }
    size_t b = addr.find_first_not_of(" \t");
    size_t e = addr.find_last_not_of(" \t");
    addr = b == std::string::npos ? "" : addr.substr(b, e - b + 1);
    piece.clear();
    // Empty entries are skipped, not refused: " ; " yields no address and true, which CheckMessage
    // then reports as NoRecipients.
    if (addr.empty()) return true;
    for (unsigned char c : addr)
      if (c < 0x20 || c == 0x7F || c == '<' || c == '>') return false;
    out->push_back(addr);
    return true;
  };
  for (char c : field) {
    if (c == '"' && !angle) quoted = !quoted;
    if (c == '<' && !quoted) angle = true;
    if (c == '>' && !quoted) angle = false;
    if ((c == ',' || c == ';') && !quoted && !angle) {
      if (!finish()) return false;
      continue;
    }
    piece += c;
  }
  // The last entry has no separator after it, so it is finished here. A quote or bracket still
  // open at the end makes the field invalid.
  return !quoted && !angle && finish();
}

// The server part of the URL: a name or an address, IPv6 in brackets.
bool ServerUrlPart(const std::string& server, std::string* out) {
  std::string s = server;
  // Brackets are taken off first and put back when a colon is found, so "::1" and "[::1]" both
  // give "[::1]".
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.empty() || s.size() > 253) return false;
  bool colon = false;
  for (unsigned char c : s) {
    // The result is pasted into the URL, so characters that would start another URL part, such as
    // "/", "@" or "?", are refused.
    if (c == ':') colon = true;
    else if (!isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  *out = colon ? "[" + s + "]" : s;
  return true;
}

std::string DateHeader() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[64];
  // The names are English whatever the locale says.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_gmtoff is in seconds east of UTC. In minutes, 330 prints as +0530 and -210 as -0330; the
  // sign is printed apart so that the division and remainder work on a positive number.
  long off = tm.tm_gmtoff / 60;
  snprintf(buf, sizeof buf, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday], tm.tm_mday,
           months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
           off < 0 ? '-' : '+', (off < 0 ? -off : off) / 60, (off < 0 ? -off : off) % 60);
  return buf;
}

std::string LocalHostName() {
  // The zeroed buffer and the size less one keep the name terminated even if gethostname cuts it.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  std::string s = name;
  // The name goes into the URL and the Message-ID, so one with other characters is replaced as a
  // whole.
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return "localhost";
  return s;
}

// Relies on CheckMessage having refused line breaks in the header fields, because the values are
// joined to the header lines unchecked here. The first empty line ends the header, so fields must
// be added before it.
std::string MessageText(const MailMessage& m) {
  std::mt19937_64 rng(std::random_device{}());
  char id[64];
  snprintf(id, sizeof id, "%016llx.%016llx", static_cast<unsigned long long>(rng()),
           static_cast<unsigned long long>(rng()));
  std::string t;
  t += "Date: " + DateHeader() + "\r\n";
  t += "From: " + HeaderText(m.from) + "\r\n";
  if (!m.to.empty()) t += "To: " + HeaderText(m.to) + "\r\n";
  if (!m.cc.empty()) t += "Cc: " + HeaderText(m.cc) + "\r\n";
  t += "Subject: " + HeaderText(m.subject) + "\r\n";
  t += "Message-ID: <" + std::string(id) + "@" + LocalHostName() + ">\r\n";
  if (m.mimeFormatted) {
    std::string type = m.configuration.contentType.empty() ? "text/plain"
                                                           : m.configuration.contentType;
    t += "MIME-Version: 1.0\r\n";
    t += "Content-Type: " + type + "; charset=\"utf-8\"\r\n";
    t += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    t += QuotedPrintable(m.textBody);
  } else {
    t += "\r\n" + PlainBody(ToUtf8(m.textBody));
  }
  return t;
}

// Read position in the message text. The text is borrowed and must outlive the transfer.
struct Upload {
  const std::string* text;
  size_t at;
};

// Called by libcurl repeatedly until the text is used up. It then returns 0, which means end of
// data. Lines starting with a dot need no care here, as libcurl does the SMTP dot escaping.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  Upload* up = static_cast<Upload*>(user);
  size_t n = std::min(size * count, up->text->size() - up->at);
  memcpy(buffer, up->text->data() + up->at, n);
  up->at += n;
  return n;
}

// Keeps the server's last refusal (4xx or 5xx); never what we send, which holds the logon.
int Trace(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN || size < 3 || (data[0] != '4' && data[0] != '5')) return 0;
  // libcurl passes a length and no terminator, so the size is needed. Each refusal replaces the
  // one before, and the line end is removed because the text ends up in a description.
  std::string line(data, size);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  *static_cast<std::string*>(user) = line;
  return 0;
}

// The component's text comes first and detail follows directly, so a non-empty detail has to bring
// its own leading blank.
MailResult Fail(MailResult r, const std::string& detail, std::string* description) {
  if (description) *description = MailResultText(r) + detail;
  return r;
}

}  // namespace

const char* MailResultText(MailResult result) {
  switch (result) {
    case MailResult::Ok: return "The message was sent.";
    case MailResult::NoRecipients: return "At least one recipient is required, but none were found.";
    case MailResult::NoSender:
      return "At least one of the From or Sender fields is required, and neither was found.";
    case MailResult::SenderRejected: return "The server rejected the sender address.";
    case MailResult::RecipientsRejected:
      return "The server rejected one or more recipient addresses.";
    case MailResult::SendFailed: return "The message could not be sent to the SMTP server.";
    case MailResult::FailedToConnect: return "The transport failed to connect to the server.";
    case MailResult::LogonFailure:
      return "The server rejected the logon attempt due to authentication failure.";
    case MailResult::BadSendUsing: return "The \"SendUsing\" configuration value is invalid.";
    case MailResult::Locked:
      return "The process cannot access the file because it is being used by another process.";
    case MailResult::OutOfMemory: return "Not enough storage is available to complete this operation.";
    case MailResult::InvalidArgument: return "The parameter is incorrect.";
  }
  return "Unknown error.";
}

MailMessage* MailCreateMessage() {
  // call_once makes concurrent first calls wait until the flag is set, so reading g_curlReady
  // afterwards needs no lock.
  std::call_once(g_curlInit, [] { g_curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  CURL* curl = g_curlReady ? curl_easy_init() : nullptr;
  if (!curl) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* m = new MailMessage;
  // The message owns the client and the client's handle; MailFreeMessage releases both.
  m->client = new MailClient{curl};
  return m;
}

void MailFreeMessage(MailMessage* message) {
  if (!message) return;
  std::string& pw = message->configuration.sendPassword;
  // Must come before the delete, while the buffer still belongs to the string. explicit_bzero is
  // used because a plain memset just before freeing may be optimised away.
  if (!pw.empty()) explicit_bzero(pw.data(), pw.size());
  if (message->client) {
    curl_easy_cleanup(message->client->curl);
    delete message->client;
  }
  delete message;
}

namespace {

// What the SMTP commands need, as bare addresses. MailSend adds the angle brackets.
struct Envelope {
  std::string sender;
  std::vector<std::string> recipients;
  std::string host;  // the server part of the URL
};

// The order of the checks decides which result is reported when several things are wrong: without
// sender and recipient the answer is NoSender. The description is cleared first, so it is empty
// after Ok.
MailResult CheckMessage(const MailMessage* m, Envelope* env, std::string* description) {
  if (description) description->clear();
  if (!m || !m->client) return Fail(MailResult::InvalidArgument, "", description);
  const MailConfiguration& c = m->configuration;
  if (c.sendUsing != 2) return Fail(MailResult::BadSendUsing, "", description);
  // These values go into header lines, where a line break would start a further field: a subject
  // "x\r\nBcc: ..." would add a Bcc line. The body is left out since its line ends are rewritten
  // anyway.
  const std::string* headers[] = {&m->from, &m->to, &m->cc, &m->subject, &c.contentType};
  for (const std::string* f : headers)
    if (HasLineBreak(*f)) return Fail(MailResult::InvalidArgument, "", description);
  std::vector<std::string> sender;
  // An empty From passes this test with no address and gets its own result below; two senders are
  // an invalid argument.
  if (!EnvelopeAddresses(m->from, &sender) || sender.size() > 1)
    return Fail(MailResult::InvalidArgument, "", description);
  if (sender.empty()) return Fail(MailResult::NoSender, "", description);
  env->sender = sender[0];
  if (!EnvelopeAddresses(m->to, &env->recipients) || !EnvelopeAddresses(m->cc, &env->recipients))
    return Fail(MailResult::InvalidArgument, "", description);
  if (env->recipients.empty()) return Fail(MailResult::NoRecipients, "", description);
  // Tested before ServerUrlPart, which would turn an empty name into InvalidArgument.
  if (c.smtpServer.empty()) return Fail(MailResult::FailedToConnect, "", description);
  if (!ServerUrlPart(c.smtpServer, &env->host))
    return Fail(MailResult::InvalidArgument, "", description);
  return MailResult::Ok;
}

}  // namespace

MailResult MailCheckMessage(const MailMessage* m, std::string* description) {
  Envelope env;
  return CheckMessage(m, &env, description);
}

MailResult MailSend(MailMessage* m, std::string* description) {
  // 1. The settings and the fields, before anything goes out.
  Envelope env;
  const MailResult checked = CheckMessage(m, &env, description);
  if (checked != MailResult::Ok) return checked;
  const MailConfiguration& c = m->configuration;
  const std::string& host = env.host;
  const std::vector<std::string>& recipients = env.recipients;

  // 2. The exchange.
  CURL* curl = m->client->curl;
  // The handle may have served an earlier send; the reset returns its options to their defaults.
  curl_easy_reset(curl);
  // The path of an SMTP URL is the name libcurl gives in EHLO. The mask keeps the port in range:
  // 65561 becomes 25.
  const std::string url = "smtp://" + host + ":" + std::to_string(c.smtpServerPort & 0xFFFF) + "/" +
                          LocalHostName();
  const std::string from = "<" + env.sender + ">";
  curl_slist* rcpt = nullptr;
  for (const std::string& r : recipients) {
    // On failure curl_slist_append returns null and leaves the old list alone, so the result goes
    // into next first; otherwise the list could not be freed.
    curl_slist* next = curl_slist_append(rcpt, ("<" + r + ">").c_str());
    if (!next) {
      curl_slist_free_all(rcpt);
      return Fail(MailResult::OutOfMemory, "", description);
    }
    rcpt = next;
  }
  // libcurl keeps plain pointers to up, error, lastAnswer and the recipient list, so these and
  // text must stay alive until the reset below.
  const std::string text = MessageText(*m);
  Upload up{&text, 0};
  std::string lastAnswer;
  char error[CURL_ERROR_SIZE] = {};
  const long timeout = c.smtpConnectionTimeout ? static_cast<long>(c.smtpConnectionTimeout) : 30;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp");
  // Keeps libcurl from using signals for timeouts, which would affect the whole process and its
  // other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &up);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // The debug function is called only in verbose mode. With Trace installed nothing is printed to
  // stderr.
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, Trace);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &lastAnswer);
  // Without this setting the user name and password stay unused, even when they are filled in.
  if (c.smtpAuthenticate == 1) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, c.sendUserName.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, c.sendPassword.c_str());
    // A password goes inside TLS whenever the server offers STARTTLS, its certificate checked.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  }
  const CURLcode rc = curl_easy_perform(curl);
  curl_off_t connected = 0;
  // Time and response code belong to this transfer and are read before the reset clears them.
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(rcpt);
  curl_easy_reset(curl);  // drops the pointers to our buffers and the logon

  // 3. The outcome in the component's terms.
  if (rc == CURLE_OK) return MailResult::Ok;
  const std::string server = lastAnswer.empty() ? "" : " The server response was: " + lastAnswer;
  // The error buffer holds the more exact text but may be empty, in which case the general text
  // for the code is used.
  const std::string transport = std::string(" The transport error was: ") +
                                (error[0] ? error : curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_URL_MALFORMAT:
      return Fail(MailResult::FailedToConnect, transport, description);
    case CURLE_OPERATION_TIMEDOUT:
      // No connect time means the timeout struck before the connection stood; otherwise the server
      // was reached and fell silent during the exchange.
      return Fail(connected == 0 ? MailResult::FailedToConnect : MailResult::SendFailed, transport,
                  description);
    case CURLE_LOGIN_DENIED:
      return Fail(MailResult::LogonFailure, server, description);
    case CURLE_OUT_OF_MEMORY:
      return Fail(MailResult::OutOfMemory, "", description);
    default:
      break;
  }
  // libcurl gives refused MAIL and RCPT commands the same result code, so the start of its error
  // text tells them apart. With other wording the case would end as SendFailed below. Reply 530
  // means the server wants a logon first, so it is reported as LogonFailure and not as a bad
  // address.
  if (strncmp(error, "MAIL failed", 11) == 0)
    return Fail(code == 530 ? MailResult::LogonFailure : MailResult::SenderRejected, server,
                description);
  if (strncmp(error, "RCPT failed", 11) == 0)
    return Fail(code == 530 ? MailResult::LogonFailure : MailResult::RecipientsRejected, server,
                description);
  // The server's own refusal says more than the transport text, which is used only when no refusal
  // was seen.
  return Fail(MailResult::SendFailed, server.empty() ? transport : server, description);
}
