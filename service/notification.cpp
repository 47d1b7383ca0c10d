/*
 * Mails the administrator without blocking the caller: SendNotification hands a copy of the text
 * to a detached thread, where SendNotificationNow copies the mail settings, sends one message and
 * logs any failure. Nothing joins these threads, so the ServiceState must stay valid until
 * g_running is back at zero.
 */
#include "service/notification.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <string>
#include <thread>

#include "platform/base/text.h"
#include "platform/mail/mail.h"

namespace {

const char kSubject[] = "Orlenz Vendrel notification.";
const char kUnreadable[] =
    "Vendrel failed to read this notification massage about event in ISA Vendrel. Please check "
    "Vendrel interface directly.";

std::atomic<int> g_running{0};

}  // namespace

int NotificationThreadsRunning() { return g_running.load(); }

void SendNotificationNow(ServiceState* s, const char* text) {
  // 1. The addresses (the filter may rewrite the fields meanwhile: copies are taken).
  ControlChannel* ch = s->channel.view;
  // sizeof does not evaluate ch, so a null view is no problem here; the addresses then stay empty
  // and the port 0.
  char to[sizeof ch->MailTo] = "";
  char from[sizeof ch->MailFrom] = "";
  char server[sizeof ch->MailServer] = "";
  DWORD port = 0;
  if (ch != nullptr) {
    CopyText(to, ch->MailTo);
    CopyText(from, ch->MailFrom);
    CopyText(server, ch->MailServer);
    port = ch->MailPort;
    ServiceLogf(s, 0, " Sending email to admin:%s Text:%s", to, text ? text : "");
  }
  // 3. to 5. The message and its configuration.
  MailMessage* m = MailCreateMessage();
  if (m == nullptr) return;
  m->configuration.sendUsing = 2;
  m->configuration.smtpServerPort = port;
  m->configuration.smtpServer = server;
  m->configuration.smtpConnectionTimeout = NOTIFICATION_CONNECT_TIMEOUT;
  m->mimeFormatted = true;
  m->to = to;
  m->from = from;
  m->subject = kSubject;
  m->textBody = text != nullptr ? text : kUnreadable;
  // 6. Send; a failure is logged by its code.
  std::string description;
  const MailResult r = MailSend(m, &description);
  MailFreeMessage(m);
  if (r == MailResult::Ok) return;
  const int code = static_cast<int>(MailResultCode(r));
  if (r == MailResult::Locked)
    ServiceLogf(s, 0, " Error: Failed to send email. Locked/Access denied error. %d.", code);
  else if (r == MailResult::FailedToConnect)
    ServiceLogf(s, 0, " Error: Failed to send email. Failed to connect. %d.", code);
  else
    ServiceLogf(s, 0, " Error: Failed to send email. %d.", code);
}

void SendNotification(ServiceState* s, const char* text) {
  // Counted before the thread exists, so a caller polling right afterwards cannot read 0 while its
  // mail is pending.
  ++g_running;
  try {
    std::string copy = text != nullptr ? text : "";
    // A std::string cannot hold null, so this flag carries it: null gets the fallback body, "" an
    // empty one.
    const bool missing = text == nullptr;
    std::thread([s, copy = std::move(copy), missing] {
      SendNotificationNow(s, missing ? nullptr : copy.c_str());
      --g_running;
    }).detach();
  } catch (...) {
    // The copy or the thread's creation threw, so the lambda's own decrement will never run.
    --g_running;
    ServiceLog(s, CSVLOG_ERROR, "Failed to start the e-mail thread.");
  }
}
