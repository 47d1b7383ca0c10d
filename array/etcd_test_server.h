// A real etcd (Debian's etcd-server) for tests, on free loopback ports, in a folder of its own;
// stopped (or killed) and started again on the same ports and data.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "array/etcd_client.h"

// Binding to port 0 lets the kernel choose a free port, and getsockname tells which one. The
// socket is closed before returning so that etcd can bind the port itself. Returns 0 on failure.
inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

class EtcdTestServer {
 public:
  explicit EtcdTestServer(const std::string& folder) : folder_(folder) {
    // Chosen once here and not in Start, so a restarted server keeps its address and clients can
    // find it again.
    client_ = FreeLoopbackPort();
    peer_ = FreeLoopbackPort();
  }
  ~EtcdTestServer() { Stop(SIGKILL); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(client_); }

  // Starts etcd and waits until it answers; false when it does not within 20 s.
  bool Start() {
    const std::string client = Url();
    const std::string peer = "http://127.0.0.1:" + std::to_string(peer_);
    const std::string log = folder_ + "/etcd.log";
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      execlp("etcd", "etcd", "--name", "t", "--data-dir", (folder_ + "/data").c_str(),
             "--listen-client-urls", client.c_str(), "--advertise-client-urls", client.c_str(),
             "--listen-peer-urls", peer.c_str(), "--initial-advertise-peer-urls", peer.c_str(),
             "--initial-cluster", ("t=" + peer).c_str(), static_cast<char*>(nullptr));
      // Reached only when etcd could not be executed. _exit skips the exit handlers and stdio
      // buffers that the child copied from the test process.
      _exit(127);
    }
    EtcdEndpoints ep;
    ParseEtcdEndpoints(client.c_str(), &ep);
    for (int i = 0; i < 200; ++i) {
      std::vector<EtcdKv> kvs;
      int64_t revision;
      // A successful range read shows that etcd serves requests, which an open port alone would
      // not.
      if (EtcdRangePrefix(&ep, "/", &kvs, &revision) == EtcdResult::kOk) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void Stop(int signal = SIGTERM) {
    // Makes a second Stop harmless, and keeps kill from getting -1, which would signal every
    // process it may reach.
    if (pid_ <= 0) return;
    kill(pid_, signal);
    // Waits until the process has ended, so its ports and data folder are released before a new
    // Start.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string folder_;
  int client_ = 0, peer_ = 0;
  pid_t pid_ = -1;
};
