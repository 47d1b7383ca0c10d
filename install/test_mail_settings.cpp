// TestMailSettings: can the SMTP server be reached, and does a test message go through it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "install/install.h"
#include "install/install_log.h"
#include "install/validators.h"
#include "platform/mail/mail.h"

namespace {

constexpr int kConnectTimeoutMs = 30000;
constexpr size_t kErrorTextChars = 255;
constexpr size_t kAddressChars = 255;

enum class TestMailResult {
  Sent = 0,
  Unresolved = 1,
  NoSocket = 2,
  NoConnect = 3,
  SendFailed = 4,
  BadRecipients = 8,
  Refused = 9,
  Unknown = 10,
};

void CopyErrorText(char* errorText, const std::string& text) {
  if (!errorText) return;
  const size_t n = text.size() < kErrorTextChars ? text.size() : kErrorTextChars;
  memcpy(errorText, text.data(), n);
  errorText[n] = '\0';
}

// Connects with a bound on the wait (a silent network would otherwise hold the installer).
bool ConnectWithin(int s, const sockaddr_in& address) {
  const int flags = fcntl(s, F_GETFL);
  fcntl(s, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    rc = poll(&p, 1, kConnectTimeoutMs) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
                 error == 0
             ? 0
             : -1;
  }
  fcntl(s, F_SETFL, flags);
  return rc == 0;
}

// 2. The server check: resolve the name, connect to the port, close again.
TestMailResult CheckServer(const char* server, unsigned port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(server, nullptr, &hints, &list) != 0 || !list) {
    InstallLogF("host name %s is unreachable", server);
    return TestMailResult::Unresolved;
  }
  InstallLogF("Host '%s' is reachable", server);
  const addrinfo* ipv4 = nullptr;
  for (const addrinfo* a = list; a && !ipv4; a = a->ai_next)
    if (a->ai_family == AF_INET) ipv4 = a;
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    freeaddrinfo(list);
    InstallLog("Can not create socket");
    return TestMailResult::NoSocket;
  }
  if (!ipv4) {  // the address is not 4 bytes long
    freeaddrinfo(list);
    close(s);
    return TestMailResult::NoSocket;
  }
  sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(ipv4->ai_addr);
  freeaddrinfo(list);
  address.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  if (!ConnectWithin(s, address)) {
    close(s);
    InstallLogF("Can not connect to port %u", port & 0xFFFF);
    return TestMailResult::NoConnect;
  }
  InstallLogF("Connected to port %d on host '%s'", static_cast<int>(port & 0xFFFF), server);
  shutdown(s, SHUT_RDWR);
  close(s);
  return TestMailResult::Sent;
}

// 3 to 8. The test message through the mail component.
TestMailResult SendTestMessage(const char* server, unsigned port, const char* sender,
                               const char* recipients, const char* userName, const char* password,
                               bool authenticate, char* errorText) {
  MailMessage* m = MailCreateMessage();
  if (!m) {
    // Nothing was sent: never reported as success.
    InstallLog("Could not instatiate CDO Message object");
    return TestMailResult::Unknown;
  }
  InstallLog("Successfully instantiated CDO Message object");
  MailConfiguration& c = m->configuration;
  c.sendUsing = 2;
  c.smtpServerPort = port;
  c.smtpConnectionTimeout = 30;
  std::vector<std::string> to;
  if (!SplitEmailAddressList(recipients, kAddressChars, &to)) {
    MailFreeMessage(m);
    return TestMailResult::BadRecipients;
  }
  c.smtpServer = server;
  c.smtpAuthenticate = authenticate ? 1 : 0;
  if (authenticate) {
    c.sendUserName = userName ? userName : "";
    c.sendPassword = password ? password : "";
  }
  c.contentType = "text/plain";
  m->subject = "Orlenz Vendrel Notification Test";
  m->textBody = "This is a test message sent by Orlenz Vendrel Installation Wizard.";
  m->from = sender ? sender : "";
  for (size_t i = 0; i < to.size(); ++i) m->to += (i ? " ," : "") + to[i];
  m->cc.clear();

  std::string description;
  TestMailResult result = TestMailResult::Sent;
  MailResult r = MailCheckMessage(m, &description);
  if (r != MailResult::Ok) {
    // The component refused the message while it was being configured.
    char text[1024];
    snprintf(text, sizeof text, "Could not send test mail. The error was: %s (0x%X)",
             description.c_str(), static_cast<unsigned>(MailResultCode(r)));
    CopyErrorText(errorText, text);
    InstallLog(text);
    result = TestMailResult::Refused;
  } else {
    InstallLog("*** Before actual send");
    r = MailSend(m, &description);
    if (r == MailResult::Ok) {
      InstallLog("Test mail successfully sent.");
    } else {
      InstallLogF("Failed to send mail the error was: 0x%X", static_cast<unsigned>(MailResultCode(r)));
      CopyErrorText(errorText, description);  // what the server or the transport said
      result = TestMailResult::SendFailed;
    }
  }
  MailFreeMessage(m);
  return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int TestMailSettings(
    const char* server, unsigned int port, const char* sender, const char* recipients,
    const char* userName, const char* password, const char* authenticate, char* errorText) {
  InstallLog("===== Entered test mail settings section.");
  if (errorText) errorText[0] = '\0';
  TestMailResult result;
  if (!server || !sender || !recipients) {
    InstallLog("Exception caught while testing email settings");
    result = TestMailResult::Unknown;
  } else {
    const bool authenticate_ = authenticate && strcmp(authenticate, "YES") == 0;
    result = CheckServer(server, port);
    if (result == TestMailResult::Sent)
      result = SendTestMessage(server, port, sender, recipients, userName, password,
                               authenticate_, errorText);
  }
  InstallLog("===== Leaving test mail settings section.");
  return static_cast<int>(result);
}
