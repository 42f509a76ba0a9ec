// A loopback HTTPS server for fakes of services that only speak TLS, with a
// certificate for 127.0.0.1 made at test time; clients trust it by taking
// cert_file() as their CA bundle.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <string>

#include "testing/support/http_server.h"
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

class TlsLoopbackServer : public LoopbackServer {
 public:
  explicit TlsLoopbackServer(const TestCertificate& c)
      : LoopbackServer(std::make_unique<httplib::SSLServer>(c.cert_file().c_str(), c.key_file().c_str()), "https") {}
};

}  // namespace orvane::testing
