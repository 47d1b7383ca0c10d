// Notification e-mail to the administrator: each text is sent by a short-lived thread of its
// own through the SMTP server of the channel's mail settings (MailServer, MailPort, MailFrom,
// MailTo). Failures are only logged.
#pragma once

#include "service/service_state.h"

constexpr DWORD NOTIFICATION_CONNECT_TIMEOUT = 100;  // seconds

// Copies text and starts the thread that sends it; returns at once.
void SendNotification(ServiceState* s, const char* text);
// The thread's work: one message sent, the outcome logged (null text: the fallback body).
void SendNotificationNow(ServiceState* s, const char* text);
// E-mail threads still running (tests wait for 0 before they release the state).
int NotificationThreadsRunning();
