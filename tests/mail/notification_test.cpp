// Notification e-mail through a real SMTP server (aiosmtpd): a code-2 command posted through the
// channel and an engine-switch text arrive with their fields; an unreachable server is logged.
#include <functional>

#include "platform/mail/smtp_test_server.h"
#include "service/notification.h"
#include "service/service_commands.h"
#include "service/service_test_env.h"

namespace {

// Polls every 50 ms, 20 times per second of the limit: 30 seconds gives up to 600 sleeps. The
// check after the loop catches a condition met during the last sleep, and with 0 seconds it is the
// only check.
bool WaitFor(const std::function<bool()>& condition, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (condition()) return true;
    usleep(50000);
  }
  return condition();
}

class NotificationTest : public ServiceEnvTest {
 protected:
  void SetUp() override {
    ServiceEnvTest::SetUp();
    // The server has to run before the channel is filled in, because MailPort below takes the port
    // it reports.
    ASSERT_TRUE(smtp_.Start(root_));
    ControlChannel* ch = s_->view;
    CopyText(ch->MailServer, "127.0.0.1");
    ch->MailPort = static_cast<uint32_t>(smtp_.Port());
    CopyText(ch->MailFrom, "vendrel@gateway.test");
    CopyText(ch->MailTo, "admin@example.test");
  }
  void TearDown() override {
    // Waits for the sending threads to end before the base class takes the environment down. smtp_
    // is a member, so it outlives this wait. EXPECT, unlike ASSERT, lets the base teardown run
    // even after a timeout.
    EXPECT_TRUE(WaitFor([] { return NotificationThreadsRunning() == 0; }, 120));
    ServiceEnvTest::TearDown();
  }
  SmtpTestServer smtp_;
};

TEST_F(NotificationTest, MessagesArrive) {
  // A code-2 command from the web interface.
  ServiceCommand& cmd = s_->view->Command;
  cmd.CommandCode = SERVICE_COMMAND_SEND_MAIL;
  CopyText(cmd.CommandText, "Posted from the interface.");
  // The state is stored last, so the code and text are in place once the command counts as posted.
  ChannelStore(cmd.CommandState, EXCHANGE_POSTED);
  HandleServiceCommand(s_.get());
  EXPECT_EQ(ChannelLoad(cmd.CommandState), EXCHANGE_DONE);
  // The command is already marked done at this point, but the mail may still be on its way, hence
  // the wait. Waiting here also keeps the two messages apart.
  ASSERT_TRUE(WaitFor([&] { return smtp_.Messages().size() == 1; }, 30));

  // An engine switch text keeps its line break.
  SendNotification(s_.get(), "Kaspersky engine switched to instance 2.\r\nSignatures: 2031-07-04");
  ASSERT_TRUE(WaitFor([&] { return smtp_.Messages().size() == 2; }, 30));

  std::vector<SmtpTestMessage> got = smtp_.Messages();
  // Descending by body, so "Posted..." comes before "Kaspersky..." ('P' > 'K') and matches the
  // order of expected[], whatever order Messages() returns.
  std::sort(got.begin(), got.end(), [](const SmtpTestMessage& a, const SmtpTestMessage& b) {
    return a.Body() > b.Body();
  });
  struct Expected {
    const char* body;
  };
  const Expected expected[] = {{"Posted from the interface."},
                               {"Kaspersky engine switched to instance 2.\r\nSignatures: 2031-07-04"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].body);
    const SmtpTestMessage& m = got[i];
    EXPECT_EQ(m.from, "vendrel@gateway.test");
    ASSERT_EQ(m.to.size(), 1u);
    EXPECT_EQ(m.to[0], "admin@example.test");
    EXPECT_EQ(m.Header("Subject"), "Orlenz Vendrel notification.");
    EXPECT_EQ(m.Header("From"), "vendrel@gateway.test");
    EXPECT_EQ(m.Header("To"), "admin@example.test");
    EXPECT_NE(m.Header("MIME-Version"), "");
    // Only line breaks at the end are stripped; the one inside the engine text stays and is
    // compared.
    std::string body = m.Body();
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    EXPECT_EQ(body, expected[i].body);
  }
  EXPECT_EQ(Lines(" Sending email to admin:admin@example.test Text:Posted from the interface."), 1);
}

TEST_F(NotificationTest, Failures) {
  struct Case {
    const char* why;
    const char* server;
    int port;
    const char* line;
  };
  // A server that stopped: its port is closed.
  SmtpTestServer gone;
  ASSERT_TRUE(gone.Start(root_));
  const int closed = gone.Port();
  gone.Stop();
  const Case cases[] = {
      {"nobody listens", "127.0.0.1", closed,
       " Error: Failed to send email. Failed to connect. -2147220973."},
      {"no server set", "", 25, " Error: Failed to send email. Failed to connect. -2147220973."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Both cases log the same line, so each one checks for one more than before, not for a fixed
    // total.
    const int before = Lines(c.line);
    CopyText(s_->view->MailServer, c.server);
    s_->view->MailPort = static_cast<uint32_t>(c.port);
    SendNotificationNow(s_.get(), "lost");
    EXPECT_EQ(Lines(c.line), before + 1) << Log();
  }
  // No recipient: the component's own code, logged as the other failures.
  CopyText(s_->view->MailServer, "127.0.0.1");
  s_->view->MailPort = static_cast<uint32_t>(smtp_.Port());
  CopyText(s_->view->MailTo, "");
  SendNotificationNow(s_.get(), "lost");
  EXPECT_EQ(Lines(" Error: Failed to send email. -2147220980."), 1) << Log();
  // The last case pointed at this running server, so an empty list shows that nothing was
  // delivered without a recipient.
  EXPECT_TRUE(smtp_.Messages().empty());
}

}  // namespace
