// An HTTP proxy on loopback for tests, as the proxy variables name one: it
// passes requests for absolute http:// addresses on to loopback servers and
// opens CONNECT tunnels to loopback ports, or refuses every CONNECT with a
// status of the test's choosing. It records the first line of each request.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every CONNECT is answered with this status ("403 Forbidden") and no
  // tunnel; empty (the default): tunnels are opened.
  void RefuseConnect(std::string status);
  // "GET http://127.0.0.1:9000/b HTTP/1.1", "CONNECT 127.0.0.1:443 HTTP/1.1", ...
  std::vector<std::string> RequestLines() const;

 private:
  void Accept();
  void Serve(int client);

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::string refuse_;
  std::vector<std::string> lines_;
  std::vector<std::jthread> connections_;  // under mu_
  std::jthread acceptor_;
};

}  // namespace orvane::testing
