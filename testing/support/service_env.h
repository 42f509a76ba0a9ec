// Test helpers: addresses of the test services, and temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane::testing {

// The value of an environment variable set by the test-service scripts.
inline std::optional<std::string> ServiceEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The settings of the S3 and database test servers, as the service scripts
// write them; read with ORVANE_REQUIRE_S3_SERVER / ORVANE_REQUIRE_DB_SERVER.
struct S3TestServer {
  std::string endpoint, access_key, secret_key, bucket;
};
struct DBTestServer {
  std::string host, port, user, password, database;
};

// Points the standard AWS chain of this process at the S3 test server, as a
// user would for an S3-compatible store, with nothing from the user's own
// configuration files.
inline void UseS3ServerThroughTheChain(const S3TestServer& s3) {
  ::setenv("AWS_ACCESS_KEY_ID", s3.access_key.c_str(), 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", s3.secret_key.c_str(), 1);
  ::setenv("AWS_ENDPOINT_URL_S3", s3.endpoint.c_str(), 1);
  ::setenv("AWS_REGION", "us-east-1", 1);
  ::setenv("AWS_CONFIG_FILE", "/nonexistent/config", 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials", 1);
  ::unsetenv("AWS_PROFILE");
}

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A fresh folder removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Writes a file, making its folders.
void WriteFile(const std::filesystem::path& p, const std::string& content);
std::string ReadFile(const std::filesystem::path& p);

}  // namespace orvane::testing

// Inside a test: `ORVANE_REQUIRE_SERVICE(host, "ORVANE_TEST_MYSQL_HOST");` declares
// std::string host. Skips with a message when the variable is unset, but
// fails under CI=true, where every service must be running.
#define ORVANE_REQUIRE_SERVICE(out, var)                                                   \
  std::string out;                                                                         \
  if (auto orvane_v_##out = ::orvane::testing::ServiceEnv(var)) {                          \
    out = *orvane_v_##out;                                                                 \
  } else if (::orvane::testing::InCI()) {                                                  \
    FAIL() << var << " is not set: the test services did not start";                       \
  } else {                                                                                 \
    GTEST_SKIP() << var << " is not set; start the services with testing/services/up "     \
                 << "and source their env file";                                           \
  }

// Inside a test: declares `const S3TestServer out` from the S3 test server's
// settings, skipping or failing as ORVANE_REQUIRE_SERVICE does.
#define ORVANE_REQUIRE_S3_SERVER(out)                                                      \
  ORVANE_REQUIRE_SERVICE(out##_endpoint, "ORVANE_TEST_S3_ENDPOINT");                       \
  ORVANE_REQUIRE_SERVICE(out##_access, "ORVANE_TEST_S3_ACCESS_KEY");                       \
  ORVANE_REQUIRE_SERVICE(out##_secret, "ORVANE_TEST_S3_SECRET_KEY");                       \
  ORVANE_REQUIRE_SERVICE(out##_bucket, "ORVANE_TEST_S3_BUCKET");                           \
  const ::orvane::testing::S3TestServer out {                                              \
    out##_endpoint, out##_access, out##_secret, out##_bucket                               \
  }

// Inside a test: declares `const DBTestServer out` from the settings of the
// MYSQL or POSTGRES test server (`kind`), as ORVANE_REQUIRE_SERVICE does.
#define ORVANE_REQUIRE_DB_SERVER(out, kind)                                                \
  ORVANE_REQUIRE_SERVICE(out##_host, "ORVANE_TEST_" #kind "_HOST");                        \
  ORVANE_REQUIRE_SERVICE(out##_port, "ORVANE_TEST_" #kind "_PORT");                        \
  ORVANE_REQUIRE_SERVICE(out##_user, "ORVANE_TEST_" #kind "_USER");                        \
  ORVANE_REQUIRE_SERVICE(out##_password, "ORVANE_TEST_" #kind "_PASSWORD");                \
  ORVANE_REQUIRE_SERVICE(out##_database, "ORVANE_TEST_" #kind "_DATABASE");                \
  const ::orvane::testing::DBTestServer out {                                              \
    out##_host, out##_port, out##_user, out##_password, out##_database                     \
  }
