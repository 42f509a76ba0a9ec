// The aws tool as an independent peer of the S3 server: runs it with the
// test server's address and keys and nothing from the user's own setup.
#pragma once

#include <gtest/gtest.h>

#include "pkg/base/text.h"

#include <cstdio>
#include <string>

namespace orvane::testing {

// A shell word for s.
using base::ShellQuote;

struct AwsCli {
  std::string endpoint, access_key, secret_key;

  // Runs `aws <args>` and returns its standard output. Without `status` a
  // non-zero exit fails the test.
  std::string Run(const std::string& args, int* status = nullptr) const {
    std::string cmd = "env -u AWS_CA_BUNDLE -u AWS_PROFILE -u AWS_ENDPOINT_URL -u AWS_ENDPOINT_URL_S3 "
                      "AWS_ACCESS_KEY_ID=" + ShellQuote(access_key) + " AWS_SECRET_ACCESS_KEY=" +
                      ShellQuote(secret_key) +
                      " AWS_DEFAULT_REGION=us-east-1 AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null"
                      " aws --endpoint-url " + ShellQuote(endpoint) + " " + args;
    FILE* p = ::popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr) << cmd;
    if (p == nullptr) return "";
    std::string out;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int rc = ::pclose(p);
    if (status != nullptr) {
      *status = rc;
    } else {
      EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    }
    return out;
  }
};

}  // namespace orvane::testing
