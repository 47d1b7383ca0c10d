// The exports of Install.so, the installer helper library (C linkage, each returns a 32-bit
// signed integer). Texts are zero-terminated single-byte strings.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the trimmed text is the canonical decimal form of a number in [minimum, maximum].
int IsValidNumber(const char* text, int minimum, int maximum);
// 1 when the trimmed text starts with a valid e-mail address.
int IsValidEmailAddress(const char* text);
// 1 when the trimmed text is not empty and is a list of addresses separated by ";", "," and
// white space (separators may lead and trail).
int IsValidEmailAddressList(const char* text);
// 1 when the text, apart from white space around it, is exactly one domain name.
int IsValidDomain(const char* text);
// 1 when account is "domain\user" with both parts valid ("." is the local machine). Fills
// user and domain, each of which must have room for the whole account.
int IsValidUser(const char* account, char* user, char* domain);
// Always 0; they do nothing.
int GetMailSettings(void);
int SetMailSettings(void);
// Checks that the SMTP server can be reached and sends the test message: 0 sent; 1 name not
// resolved; 2 no socket or no IPv4 address; 3 connect failed; 4 sending failed; 8 invalid
// recipient list; 9 the mail component refused the message (its text in errorText, which has
// room for 256 bytes); 10 any other failure. authenticate is on only when it is "YES".
int TestMailSettings(const char* server, unsigned int port, const char* sender,
                     const char* recipients, const char* userName, const char* password,
                     const char* authenticate, char* errorText);

#ifdef __cplusplus
}
#endif
