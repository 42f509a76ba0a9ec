// A loopback HTTP server for tests and fakes, on a free port of 127.0.0.1.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

// Serves on a free port of 127.0.0.1 from a thread of its own.
class LoopbackServer {
 public:
  LoopbackServer() : LoopbackServer(std::make_unique<httplib::Server>(), "http") {}
  // On this port of 127.0.0.1 (0: any free one); port() is 0 when it was
  // taken. For tools run by hand, which must be found where a client looks.
  explicit LoopbackServer(int port) : server_(std::make_unique<httplib::Server>()), scheme_("http") {
    server_->set_tcp_nodelay(true);
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : 0);
  }
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Register handlers on server() first, then Start.
  httplib::Server& server() { return *server_; }
  void Start() {
    thread_ = std::jthread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string Url(const std::string& path = "") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 protected:
  // `scheme` is what Url puts in front ("http", "https").
  LoopbackServer(std::unique_ptr<httplib::Server> server, std::string scheme)
      : server_(std::move(server)), scheme_(std::move(scheme)) {
    // Without this, replies written in two pieces wait for delayed ACKs.
    server_->set_tcp_nodelay(true);
    port_ = server_->bind_to_any_port("127.0.0.1");
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::jthread thread_;
};

// A free port on 127.0.0.1 for code under test to listen on itself (bound
// once, then released). Where a test needs a port that refuses, use
// RefusedLoopbackPort: a released port may be taken by anything meanwhile.
int UnusedLoopbackPort();

// A port on 127.0.0.1 that refuses connections for as long as this object
// lives: it holds a socket bound there that never listens, so no other socket
// can take the port.
class RefusedLoopbackPort {
 public:
  RefusedLoopbackPort();
  ~RefusedLoopbackPort();
  RefusedLoopbackPort(const RefusedLoopbackPort&) = delete;
  RefusedLoopbackPort& operator=(const RefusedLoopbackPort&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that takes every connection, reads the request's head
// and hangs up without an answer: the client sees the connection fail, as
// with a refused port, and the test sees what was asked for.
class HangUpLoopbackPort {
 public:
  HangUpLoopbackPort();
  ~HangUpLoopbackPort();
  HangUpLoopbackPort(const HangUpLoopbackPort&) = delete;
  HangUpLoopbackPort& operator=(const HangUpLoopbackPort&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The first line of each request so far ("GET /path HTTP/1.1"), or "" for
  // a connection that closed before sending one.
  std::vector<std::string> Requests() const;

 private:
  void Serve();
  // Waits until `fd` is readable; false once the object is being destroyed.
  bool WaitReadable(int fd) const;

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

}  // namespace orvane::testing
