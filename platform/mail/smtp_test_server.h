// For tests: the real SMTP server of smtp_test_server.py (aiosmtpd) on a loopback port of its
// own, and the messages it accepted. The server ends with this object, or with the test process
// (its standard input is a pipe from here).
//   SmtpTestServer smtp;
//   ASSERT_TRUE(smtp.Start(folder));            // or Start(folder, "user:password")
//   ... send to 127.0.0.1:smtp.Port() ...
//   std::vector<SmtpTestMessage> got = smtp.Messages();
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef VENDREL_SOURCE_DIR
#error "VENDREL_SOURCE_DIR names the source tree (vendrel_test defines it)"
#endif

// A loopback port nobody listens on (bound once by the system, then closed), for "closed port".
inline int ClosedLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(s);
  return ok ? ntohs(a.sin_port) : 0;
}

struct SmtpTestMessage {
  std::string from;
  std::vector<std::string> to;
  bool authenticated = false;
  std::string data;  // the message as received (headers, empty line, body; CR LF line ends)

  // The value of a header field (first of that name, any case; folded lines joined).
  std::string Header(const std::string& name) const {
    std::istringstream in(data);
    std::string line, value;
    bool inField = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) break;
      if (inField && (line[0] == ' ' || line[0] == '\t')) {
        value += line;
        continue;
      }
      if (inField) break;
      const size_t colon = line.find(':');
      if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
        inField = true;
        value = line.substr(colon + 1);
        const size_t start = value.find_first_not_of(' ');
        value = start == std::string::npos ? "" : value.substr(start);
      }
    }
    return value;
  }
  // Everything after the header's empty line.
  std::string Body() const {
    const size_t at = data.find("\r\n\r\n");
    return at == std::string::npos ? "" : data.substr(at + 4);
  }
};

class SmtpTestServer {
 public:
  SmtpTestServer() = default;
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;
  ~SmtpTestServer() { Stop(); }

  // folder must exist; the messages are kept there. auth "user:password" requires that logon.
  bool Start(const std::string& folder, const std::string& auth = "") {
    folder_ = folder;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    const std::string script = std::string(VENDREL_SOURCE_DIR) + "/platform/mail/smtp_test_server.py";
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (auth.empty())
        execl("/usr/bin/python3", "python3", script.c_str(), folder.c_str(), nullptr);
      else
        execl("/usr/bin/python3", "python3", script.c_str(), folder.c_str(), "--auth", auth.c_str(),
              nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 30000) == 1 && read(out[0], &c, 1) == 1)
      line += c;
    close(out[0]);
    if (line.rfind("port ", 0) != 0) {
      Stop();
      return false;
    }
    port_ = std::stoi(line.substr(5));
    return true;
  }

  void Stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  int Port() const { return port_; }

  // The messages accepted so far, in order.
  std::vector<SmtpTestMessage> Messages() const {
    std::vector<SmtpTestMessage> all;
    for (int n = 1;; ++n) {
      const std::string base = folder_ + "/" + std::to_string(n);
      std::ifstream env(base + ".env");
      if (!env) break;
      SmtpTestMessage m;
      std::string line;
      while (std::getline(env, line)) {
        if (line.rfind("from ", 0) == 0) m.from = line.substr(5);
        if (line.rfind("to ", 0) == 0) m.to.push_back(line.substr(3));
        if (line == "auth 1") m.authenticated = true;
      }
      std::ifstream eml(base + ".eml", std::ios::binary);
      std::ostringstream data;
      data << eml.rdbuf();
      m.data = data.str();
      all.push_back(m);
    }
    return all;
  }

 private:
  std::string folder_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};
