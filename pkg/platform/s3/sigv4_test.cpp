#include "pkg/platform/s3/sigv4.h"

#include <gtest/gtest.h>

namespace orvane::platform::s3 {
namespace {

std::chrono::system_clock::time_point At(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The examples AWS publishes for SigV4: the general test suite's
// get-vanilla requests and the S3 guide's header-signing examples.
TEST(SigV4, MatchesThePublishedExamples) {
  const Credentials suite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", std::nullopt, ""};
  const Credentials s3{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", std::nullopt, ""};
  const auto suite_time = At(2015, 8, 30, 12, 36, 0);
  const auto s3_time = At(2013, 5, 24, 0, 0, 0);
  const std::string empty = Sha256Hex("");
  struct Case {
    const char* name;
    SigningInput in;
    const Credentials* creds;
    SigningScope scope;
    std::chrono::system_clock::time_point when;
    const char* signed_headers;
    const char* signature;
  };
  std::vector<Case> cases = {
      {"get-vanilla",
       {"GET", "/", {}, {{"Host", "example.amazonaws.com"}}, empty},
       &suite,
       {"us-east-1", "service"},
       suite_time,
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, {{"Host", "example.amazonaws.com"}}, empty},
       &suite,
       {"us-east-1", "service"},
       suite_time,
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"s3 GetObject with a range",
       {"GET",
        "/test.txt",
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", empty}},
        empty},
       &s3,
       {"us-east-1", "s3"},
       s3_time,
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3 PutObject",
       {"PUT",
        "/test%24file.text",
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", Sha256Hex("Welcome to Amazon S3.")}},
        Sha256Hex("Welcome to Amazon S3.")},
       &s3,
       {"us-east-1", "s3"},
       s3_time,
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3 GetBucketLifecycle",
       {"GET", "/", {{"lifecycle", ""}}, {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", empty}},
        empty},
       &s3,
       {"us-east-1", "s3"},
       s3_time,
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"s3 ListObjects",
       {"GET",
        "/",
        {{"max-keys", "2"}, {"prefix", "J"}},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", empty}},
        empty},
       &s3,
       {"us-east-1", "s3"},
       s3_time,
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (auto& c : cases) {
    SigningSteps st = Sign(c.in, *c.creds, c.scope, c.when);
    EXPECT_EQ(st.signed_headers, c.signed_headers) << c.name;
    EXPECT_EQ(st.signature, c.signature) << c.name << "\n" << st.canonical_request;
    auto auth = http::FindHeader(c.in.headers, "Authorization");
    ASSERT_TRUE(auth) << c.name;
    EXPECT_EQ(*auth, st.authorization);
    EXPECT_TRUE(auth->starts_with("AWS4-HMAC-SHA256 Credential=" + c.creds->AccessKeyID + "/")) << *auth;
  }
}

TEST(SigV4, SignsTheSessionTokenAndReplacesAnEarlierSignature) {
  Credentials c{"AKID", "secret", "token/with+chars", std::nullopt, ""};
  SigningInput in{"PUT", "/b/k", {}, {{"Host", "h"}, {"X-Amz-Content-Sha256", Sha256Hex("x")}}, Sha256Hex("x")};
  auto first = Sign(in, c, {"eu-west-1", "s3"}, At(2024, 1, 2, 3, 4, 5));
  auto again = Sign(in, c, {"eu-west-1", "s3"}, At(2024, 1, 2, 3, 4, 6));
  EXPECT_EQ(again.signed_headers, "host;x-amz-content-sha256;x-amz-date;x-amz-security-token");
  EXPECT_NE(first.signature, again.signature);
  int auths = 0, dates = 0, tokens = 0;
  for (const auto& [k, v] : in.headers) {
    auths += k == "Authorization";
    dates += k == "X-Amz-Date";
    tokens += k == "X-Amz-Security-Token";
  }
  EXPECT_EQ(auths, 1);
  EXPECT_EQ(dates, 1);
  EXPECT_EQ(tokens, 1);
  EXPECT_EQ(http::FindHeader(in.headers, "X-Amz-Date"), "20240102T030406Z");
  EXPECT_NE(again.canonical_request.find("x-amz-security-token:token/with+chars\n"), std::string::npos);
}

TEST(SigV4, CanonicalQueryEncodesAndSorts) {
  EXPECT_EQ(CanonicalQuery({{"uploadId", "a b+c/="}, {"partNumber", "3"}, {"uploads", ""}}),
            "partNumber=3&uploadId=a%20b%2Bc%2F%3D&uploads=");
}

}  // namespace
}  // namespace orvane::platform::s3
