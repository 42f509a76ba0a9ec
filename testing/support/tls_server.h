// A loopback HTTPS server for fakes of services that only speak TLS, with a
// certificate for 127.0.0.1 made at test time; clients trust it by taking
// cert_file() as their CA bundle.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "testing/support/service_env.h"

namespace orvane::testing {

// A self-signed certificate (its own CA) for 127.0.0.1, valid for a day.
class TestCertificate {
 public:
  TestCertificate() {
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}' >/dev/null 2>&1",
        key_, cert_);
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl could not make a test certificate";
  }
  const std::string& cert_file() const { return cert_; }
  const std::string& key_file() const { return key_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string cert_ = (dir_ / "cert.pem").string();
  std::string key_ = (dir_ / "key.pem").string();
};

class TlsLoopbackServer {
 public:
  explicit TlsLoopbackServer(const TestCertificate& c) : server_(c.cert_file().c_str(), c.key_file().c_str()) {
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  ~TlsLoopbackServer() { Stop(); }
  TlsLoopbackServer(const TlsLoopbackServer&) = delete;
  TlsLoopbackServer& operator=(const TlsLoopbackServer&) = delete;

  // Register handlers on server() first, then Start.
  httplib::SSLServer& server() { return server_; }
  void Start() {
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string Url(const std::string& path = "") const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace orvane::testing
