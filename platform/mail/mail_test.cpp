// The messaging calls against a real SMTP server (aiosmtpd) on loopback.
#include "platform/mail/mail.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "platform/mail/smtp_test_server.h"

namespace {

// mkdtemp writes the final name into the array, so it cannot be a constant string. On failure the
// result is empty, which SetUp asserts against.
std::string TempFolder() {
  char tmpl[] = "/tmp/vendrel-mail-XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "";
}


// Reverses QuotedPrintable so that tests compare text and not its encoding: soft breaks vanish,
// =C3 becomes one byte, and the rest is copied.
std::string DecodeQuotedPrintable(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // Has to come before the hex case, because std::stoi throws on a CR LF pair.
    if (in[i] == '=' && i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') {
      i += 2;
    } else if (in[i] == '=' && i + 2 < in.size()) {
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = TempFolder();
    ASSERT_FALSE(folder_.empty());
  }
  void TearDown() override {
    // The server keeps its messages in the folder, so it is stopped before the folder is removed.
    smtp_.Stop();
    std::filesystem::remove_all(folder_);
  }
  // Gives a message that would be accepted as it stands, so each test changes just what it is
  // about. The caller frees it.
  MailMessage* NewMessage(int port) {
    MailMessage* m = MailCreateMessage();
    EXPECT_NE(m, nullptr);
    m->configuration.smtpServer = "127.0.0.1";
    m->configuration.smtpServerPort = static_cast<DWORD>(port);
    m->from = "gateway@vendrel.test";
    m->to = "admin@vendrel.test";
    m->subject = "Orlenz Vendrel notification.";
    m->textBody = "text";
    return m;
  }
  std::string folder_;
  SmtpTestServer smtp_;
};

TEST_F(MailTest, AMessageArrivesWithItsFieldsAndItsBodyIntact) {
  ASSERT_TRUE(smtp_.Start(folder_));
  MailMessage* m = NewMessage(smtp_.Port());
  m->from = "Vendrel Gateway <gateway@vendrel.test>";
  m->to = "admin@vendrel.test ,second@vendrel.test";
  // Each part aims at one step of the encoding: mixed line ends, a leading dot that SMTP must
  // escape, 200 letters that need soft breaks, a trailing blank, and a character beyond ASCII.
  const std::string body = "Engine switched.\r\nNew instance: AvK2\n.a line that starts with a dot\n" +
                           std::string(200, 'x') + "\ntrailing blank \nUmlaut \xC3\xA4 in UTF-8";
  m->textBody = body;
  // Starts non-empty to show that a successful send clears it.
  std::string description = "unchanged?";
  EXPECT_EQ(MailSend(m, &description), MailResult::Ok);
  EXPECT_EQ(description, "");
  MailFreeMessage(m);

  auto got = smtp_.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, "gateway@vendrel.test");
  // The blank before the comma is trimmed from the envelope address, while the To header checked
  // below keeps the field as written.
  EXPECT_EQ(got[0].to, (std::vector<std::string>{"admin@vendrel.test", "second@vendrel.test"}));
  EXPECT_FALSE(got[0].authenticated);
  EXPECT_EQ(got[0].Header("Subject"), "Orlenz Vendrel notification.");
  EXPECT_EQ(got[0].Header("From"), "Vendrel Gateway <gateway@vendrel.test>");
  EXPECT_EQ(got[0].Header("To"), "admin@vendrel.test ,second@vendrel.test");
  EXPECT_EQ(got[0].Header("MIME-Version"), "1.0");
  EXPECT_EQ(got[0].Header("Content-Type"), "text/plain; charset=\"utf-8\"");
  EXPECT_NE(got[0].Header("Date"), "");
  // A CR is inserted only where none stands before the LF, so the existing CR LF is not doubled.
  std::string expected = body;  // every line end becomes CR LF
  for (size_t at = 0; (at = expected.find('\n', at)) != std::string::npos; at += 2)
    if (at == 0 || expected[at - 1] != '\r') expected.insert(at, "\r");
  // The extra CR LF is there because the last line of the body is ended as well.
  EXPECT_EQ(DecodeQuotedPrintable(got[0].Body()), expected + "\r\n");
}

TEST_F(MailTest, SingleByteTextIsSentAsUtf8) {
  ASSERT_TRUE(smtp_.Start(folder_));
  MailMessage* m = NewMessage(smtp_.Port());
  // The literal is split since "f" is a hex digit and would otherwise be read as part of the
  // escape.
  m->subject = "Pr\xFC" "fung \x80";  // Windows-1252: u-umlaut, euro sign
  m->textBody = "Gr\xFC\xDF" "e";
  EXPECT_EQ(MailSend(m, nullptr), MailResult::Ok);
  MailFreeMessage(m);
  auto got = smtp_.Messages();
  ASSERT_EQ(got.size(), 1u);
  // The converted subject has 12 bytes, which make 16 base64 characters without padding.
  EXPECT_EQ(got[0].Header("Subject"), "=?utf-8?B?UHLDvGZ1bmcg4oKs?=");
  EXPECT_EQ(DecodeQuotedPrintable(got[0].Body()), "Gr\xC3\xBC\xC3\x9F" "e\r\n");
}

TEST_F(MailTest, LogonIsSentOnlyWhenAskedForAndChecked) {
  // With a logon given, the server demands it, which the third case relies on.
  ASSERT_TRUE(smtp_.Start(folder_, "mailer:S3cret-pw"));
  struct Case {
    DWORD authenticate;
    const char* user;
    const char* password;
    MailResult expected;
    const char* why;
  } cases[] = {
      {1, "mailer", "S3cret-pw", MailResult::Ok, "right logon"},
      {1, "mailer", "wrong", MailResult::LogonFailure, "wrong password"},
      {0, "mailer", "S3cret-pw", MailResult::LogonFailure, "no logon: the server demands one"},
  };
  for (const Case& c : cases) {
    MailMessage* m = NewMessage(smtp_.Port());
    m->configuration.smtpAuthenticate = c.authenticate;
    m->configuration.sendUserName = c.user;
    m->configuration.sendPassword = c.password;
    std::string description;
    EXPECT_EQ(MailSend(m, &description), c.expected) << c.why << ": " << description;
    // The password must not show up in the description, whether the logon worked or not.
    EXPECT_EQ(description.find(c.password), std::string::npos) << c.why;
    MailFreeMessage(m);
  }
  auto got = smtp_.Messages();
  // Three sends, one accepted message: the two refused ones left nothing behind.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].authenticated);
}

TEST_F(MailTest, FailuresComeBackAsTheComponentsResults) {
  ASSERT_TRUE(smtp_.Start(folder_));
  const int closed = ClosedLoopbackPort();
  struct Case {
    const char* why;
    // The port is a parameter because only lambdas without captures convert to a function pointer.
    void (*change)(MailMessage*, int closed);
    MailResult expected;
  } cases[] = {
      {"closed port", [](MailMessage* m, int p) { m->configuration.smtpServerPort = p; },
       MailResult::FailedToConnect},
      {"no server", [](MailMessage* m, int) { m->configuration.smtpServer = ""; },
       MailResult::FailedToConnect},
      {"refused recipient", [](MailMessage* m, int) { m->to = "admin@vendrel.test, rejected@vendrel.test"; },
       MailResult::RecipientsRejected},
      {"no recipient", [](MailMessage* m, int) { m->to = " ; "; }, MailResult::NoRecipients},
      {"no sender", [](MailMessage* m, int) { m->from = ""; }, MailResult::NoSender},
      {"line break in the subject",
       [](MailMessage* m, int) { m->subject = "x\r\nBcc: victim@vendrel.test"; },
       MailResult::InvalidArgument},
      {"angle bracket in an address", [](MailMessage* m, int) { m->to = "a>b@vendrel.test"; },
       MailResult::InvalidArgument},
      {"server name with a path", [](MailMessage* m, int) { m->configuration.smtpServer = "a/b"; },
       MailResult::InvalidArgument},
      {"pickup folder", [](MailMessage* m, int) { m->configuration.sendUsing = 1; },
       MailResult::BadSendUsing},
  };
  // Only the closed port and the refused recipient get as far as the network; the other cases end
  // in CheckMessage.
  for (const Case& c : cases) {
    MailMessage* m = NewMessage(smtp_.Port());
    c.change(m, closed);
    std::string description;
    EXPECT_EQ(MailSend(m, &description), c.expected) << c.why << ": " << description;
    // rfind with position 0 tests for a prefix, as server or transport details may follow the
    // component's text.
    EXPECT_EQ(description.rfind(MailResultText(c.expected), 0), 0u) << c.why << ": " << description;
    MailFreeMessage(m);
  }
  // This includes the refused recipient case: one bad address stops the message for the good one
  // too.
  EXPECT_EQ(smtp_.Messages().size(), 0u);
  // 0x80040213 read as a signed 32-bit number.
  EXPECT_EQ(MailResultCode(MailResult::FailedToConnect), -2147220973);
}

TEST_F(MailTest, TheServersAnswerIsPartOfTheDescription) {
  ASSERT_TRUE(smtp_.Start(folder_));
  MailMessage* m = NewMessage(smtp_.Port());
  m->to = "rejected@vendrel.test";
  std::string description;
  EXPECT_EQ(MailSend(m, &description), MailResult::RecipientsRejected);
  // The answer appears without its line end, which Trace removes.
  EXPECT_EQ(description,
            "The server rejected one or more recipient addresses. The server response was: "
            "550 5.1.1 Recipient refused");
  MailFreeMessage(m);
}

}  // namespace
