// vendrel-proxy run as a process with the recording filter, a real origin server on loopback and
// raw client sockets: the filter contract where it is easiest to get wrong.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/http_message.h"
#include "host/users.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int ConnectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one response: the head, then Content-Length bytes, or everything up to the close.
std::string ReadResponse(int fd) {
  std::string got;
  char buf[65536];
  size_t need = std::string::npos;
  while (got.size() < need) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    size_t end = FindHeadEnd(got.data(), got.size());
    if (end && need == std::string::npos) {
      ResponseHead head;
      uint64_t length = 0;
      if (ParseResponseHead(got.data(), end, &head) &&
          ResponseBodyKind("GET", head.status, head.headers, &length) == BODY_LENGTH)
        need = end + length;
      else if (FindHeader(head.headers, "Content-Length"))
        need = end;
    }
  }
  return got;
}

// An origin server that answers by path, with keep-alive.
class Origin {
 public:
  Origin() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Origin() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (std::thread& t : clients_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    while (true) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      clients_.emplace_back([c] {
        std::string in;
        char buf[4096];
        while (true) {
          size_t end;
          while (!(end = FindHeadEnd(in.data(), in.size()))) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
              close(c);
              return;
            }
            in.append(buf, static_cast<size_t>(n));
          }
          RequestHead head;
          ParseRequestHead(in.data(), end, &head);
          in.erase(0, end);
          std::string answer;
          if (head.target.rfind("/chunked", 0) == 0)
            answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
          else if (head.target.rfind("/deny", 0) == 0)
            answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";
          else
            answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.target.size()) +
                     "\r\n\r\n" + head.target;
          send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      });
    }
  }
  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::vector<std::thread> clients_;
};

class ProxySmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vendrel-proxy-smoke-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root_ = tmpl;
    mkdir((root_ + "/conf").c_str(), 0755);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "proxy did not exit 0 on SIGTERM";
    }
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  void Start(const std::string& conf) {
    // The origin is on loopback.
    std::ofstream(root_ + "/conf/proxy.conf") << "local_destinations = allow\n"
                                              << conf << "access_log = " << root_ << "/access.log\n";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      setenv("VENDREL_ROOT", root_.c_str(), 1);
      std::string bin = std::string(VENDREL_BIN_DIR) + "/vendrel-proxy";
      std::string filter = std::string(VENDREL_BIN_DIR) + "/smoke_filter.so";
      std::string conf_dir = root_ + "/conf";
      execl(bin.c_str(), bin.c_str(), "--config", conf_dir.c_str(), "--listen", "127.0.0.1:0",
            "--filter", filter.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
    port_ = static_cast<uint16_t>(atoi(line.c_str() + strlen("listening on 127.0.0.1:")));
  }
  std::string Get(int fd, const std::string& url, const std::string& extra = "") {
    std::string req = "GET " + url + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    return ReadResponse(fd);
  }
  // END_OF_REQUEST follows the last byte the client gets: wait (generously) for its line.
  std::string LogWith(const std::string& text) {
    std::string log;
    for (int i = 0; i < 1000; ++i) {
      log = ReadFile(root_ + "/smoke_filter.log");
      if (log.find(text) != std::string::npos) break;
      usleep(10000);
    }
    return log;
  }

  std::string root_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  Origin origin_;
};

// The filter gets a chunked answer decoded (close-delimited); an HTTP/1.1 client gets it
// chunked again after the filter, an HTTP/1.0 client close-delimited.
TEST_F(ProxySmoke, ChunkedResponseIsDecodedForTheFilter) {
  Start("");
  std::string url = "http://127.0.0.1:" + std::to_string(origin_.port()) + "/chunked";
  const std::string kAdded = "Transfer-Encoding: chunked\r\n";
  for (int minor : {1, 0}) {
    SCOPED_TRACE(minor);
    int fd = ConnectTo(port_);
    std::string req = "GET " + url + (minor ? "" : "?v10") + " HTTP/1." + std::to_string(minor) +
                      "\r\nHost: x\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got = ReadResponse(fd);
    close(fd);
    size_t end = FindHeadEnd(got.data(), got.size());
    ASSERT_GT(end, 0u) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
    std::string marker = " end " + url + (minor ? "" : "?v10") + " user=";
    std::string log = LogWith(marker);
    size_t at = log.find(marker);
    ASSERT_NE(at, std::string::npos) << log;
    size_t line = log.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    std::string conn = log.substr(line, at - line);
    std::string saw = ReadFile(root_ + "/sent-" + conn + ".bin");
    if (minor) {
      size_t added = got.find(kAdded);
      ASSERT_NE(added, std::string::npos) << got;
      EXPECT_EQ(got.substr(end - 2 - kAdded.size(), kAdded.size() + 2), kAdded + "\r\n");
      EXPECT_EQ(got.substr(got.size() - 5), "0\r\n\r\n");
      // What the filter saw is the head without the chunked field, and the decoded body.
      EXPECT_EQ(saw, got.substr(0, added) + got.substr(added + kAdded.size(), end - added - kAdded.size()) +
                         "hello world");
    } else {
      EXPECT_EQ(got.substr(end), "hello world");
      EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos);
      EXPECT_EQ(saw, got);
    }
  }
}

TEST_F(ProxySmoke, KeptAliveRequestsShareOneConnectionInOrder) {
  Start("");
  std::string base = "http://127.0.0.1:" + std::to_string(origin_.port());
  int fd = ConnectTo(port_);
  std::string first = Get(fd, base + "/one");
  std::string second = Get(fd, base + "/two");
  close(fd);
  EXPECT_NE(first.find("\r\n\r\n/one"), std::string::npos) << first;
  EXPECT_NE(second.find("\r\n\r\n/two"), std::string::npos) << second;
  std::string log = LogWith(" end " + base + "/two");
  size_t a = log.find(" end " + base + "/one"), b = log.find(" end " + base + "/two");
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  EXPECT_LT(a, b);
  std::string conn = log.substr(0, log.find(' '));
  EXPECT_EQ(log.substr(log.rfind('\n', b) + 1, conn.size() + 1), conn + " ");
}

TEST_F(ProxySmoke, FilterAccessDeniedGivesForbiddenPage) {
  Start("");
  int fd = ConnectTo(port_);
  std::string got = Get(fd, "http://127.0.0.1:" + std::to_string(origin_.port()) + "/deny");
  close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 403 ", 0), 0u) << got;
  EXPECT_NE(got.find("X-Vendrel-Error: denied"), std::string::npos);
  EXPECT_EQ(got.find("secret"), std::string::npos);
}

TEST_F(ProxySmoke, AuthenticationThenRemoteUser) {
  std::string error;
  ASSERT_TRUE(AddUser(root_ + "/conf/users", "alice", "pw", &error)) << error;
  Start("auth = basic\n");
  std::string url = "http://127.0.0.1:" + std::to_string(origin_.port()) + "/who";
  int fd = ConnectTo(port_);
  std::string refused = Get(fd, url);
  EXPECT_EQ(refused.rfind("HTTP/1.1 407 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("Proxy-Authenticate: Basic realm=\"Vendrel Proxy\""), std::string::npos);
  std::string wrong = Get(fd, url, "Proxy-Authorization: Basic " + Base64Encode("alice:no") + "\r\n");
  EXPECT_EQ(wrong.rfind("HTTP/1.1 407 ", 0), 0u) << wrong;
  std::string ok = Get(fd, url, "Proxy-Authorization: Basic " + Base64Encode("alice:pw") + "\r\n");
  close(fd);
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 ", 0), 0u) << ok;
  std::string log = LogWith(" end " + url + " user=alice");
  EXPECT_NE(log.find(" auth alice\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" end " + url + " user=alice"), std::string::npos) << log;
  std::string access;
  for (int i = 0; i < 1000 && access.find(" alice GET " + url + " 200 ") == std::string::npos; ++i) {
    usleep(10000);
    access = ReadFile(root_ + "/access.log");
  }
  EXPECT_NE(access.find(" alice GET " + url + " 200 "), std::string::npos) << access;
}

}  // namespace
