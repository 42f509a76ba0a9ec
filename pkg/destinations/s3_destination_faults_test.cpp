// The destination behind a loopback proxy in front of the local S3 server,
// for the answers that server never gives itself: completions answered
// "200 OK" with an empty, cut or unclosed body, bytes changed on the way, a
// captive portal's page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>

#include "pkg/base/io.h"
#include "pkg/destinations/s3_destination.h"
#include "testing/fakes/s3proxy/forward_proxy.h"
#include "testing/fakes/s3proxy/s3_fault_proxy.h"
#include "testing/support/aws_cli.h"
#include "testing/support/service_env.h"

namespace orvane::destinations {
namespace {

using base::Context;
using orvane::testing::S3FaultProxy;
using orvane::testing::ShellQuote;

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A false success here was a lost object: the job said "completed" and the
// bucket had nothing under the key.
TEST(S3DestinationFaults, ACompletionIsDoneOnlyWhenItsAnswerHoldsAWholeResult) {
  ORVANE_REQUIRE_S3_SERVER(s3);
  const std::string empty = "the server sent an empty answer (200 OK)";
  const std::string cut = "the server's answer is cut off or not a whole CompleteMultipartUploadResult document (200 OK)";
  struct Case {
    const char* name;
    std::string body;
    bool every_time;  // else only the first completion, and the retry goes on
    std::string says;
  };
  const std::vector<Case> cases = {
      {"empty, every time", "", true, empty},
      {"cut inside the result, every time",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult><Location>http://x/b/k</Location>"
       "<Buck",
       true, cut},
      {"an error that never closes, every time", "<Error><Code>InternalError</Code><Message>We encount", true, cut},
      {"empty once", "", false, ""},
      {"cut once", "<CompleteMultipartUploadResult><ETag>&quot;abc", false, ""},
  };
  const orvane::testing::AwsCli aws{s3.endpoint, s3.access_key, s3.secret_key};
  const std::string data = RandomBytes(10 * 1024 * 1024 + 4321, 3);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string key = "s3dest-faults-" + std::to_string(::getpid()) + "/" + std::to_string(i) + ".bin";
    S3FaultProxy proxy(s3.endpoint);
    std::atomic<int> completions{0};
    proxy.SetHandler([&](const S3FaultProxy::Request& r, const std::function<S3FaultProxy::Answer()>& forward) {
      if (r.IsCompletion() && (++completions == 1 || c.every_time)) return S3FaultProxy::Answer{200, {}, c.body};
      return forward();
    });
    auto d = NewS3Destination(s3.bucket, "", "us-east-1", "", "");
    d->SetStaticKeys(s3.access_key, s3.secret_key);
    d->SetEndpointURL(proxy.Endpoint());
    ASSERT_TRUE(d->Connect(Context::Background()));
    base::StringReader body(data);
    auto written = d->WriteFile(Context::Background(), key, body, static_cast<std::int64_t>(data.size()));

    int head = 0;
    std::string size = aws.Run("s3api head-object --bucket " + ShellQuote(s3.bucket) + " --key " + ShellQuote(key) +
                                   " --query ContentLength --output text 2>/dev/null",
                               &head);
    if (c.every_time) {
      ASSERT_FALSE(written.has_value());
      const std::string msg = written.error().message();
      EXPECT_TRUE(msg.starts_with("failed to upload file " + key + " to S3: multipart upload failed (upload ")) << msg;
      EXPECT_NE(msg.find("complete multipart upload " + s3.bucket + "/" + key + ": gave up after 5 attempts: " + c.says),
                std::string::npos)
          << msg;
      EXPECT_EQ(completions.load(), 5);
      EXPECT_NE(head, 0) << "there must be no object: " << size;
    } else {
      ASSERT_TRUE(written.has_value()) << written.error().message();
      EXPECT_EQ(completions.load(), 2);
      ASSERT_EQ(head, 0);
      EXPECT_EQ(base::TrimSpace(size), std::to_string(data.size()));
      int cp = 0;
      EXPECT_TRUE(aws.Run("s3 cp " + ShellQuote("s3://" + s3.bucket + "/" + key) + " - 2>/dev/null", &cp) == data);
      aws.Run("s3 rm --quiet " + ShellQuote("s3://" + s3.bucket + "/" + key), &cp);
    }
  }
}

std::unique_ptr<S3Destination> DestinationVia(const orvane::testing::S3TestServer& s3, const S3FaultProxy& proxy) {
  auto d = NewS3Destination(s3.bucket, "", "us-east-1", "", "");
  d->SetStaticKeys(s3.access_key, s3.secret_key);
  d->SetEndpointURL(proxy.Endpoint());
  return d;
}

// The S3 server stores what arrives (it checks neither Content-MD5 nor the
// payload's hash) and names it by its MD5: a byte flipped on the way, in a
// single PUT or in one part of a multipart upload, shows in the ETag. The
// body goes up again, and the object holds what was sent.
TEST(S3DestinationFaults, ABodyChangedOnTheWayIsSentAgainAndStoredWhole) {
  ORVANE_REQUIRE_S3_SERVER(s3);
  const orvane::testing::AwsCli aws{s3.endpoint, s3.access_key, s3.secret_key};
  struct Case {
    const char* name;
    std::size_t size;
    bool part;  // flip a byte of part 2, else of the single PUT
  };
  const Case cases[] = {{"single PUT of 100 kB", 100'000, false}, {"part 2 of 21 MB", 21'000'000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "s3dest-flip-" + std::to_string(::getpid()) + "/" + (c.part ? "parts" : "single") + ".bin";
    const std::string data = RandomBytes(c.size, 11);
    S3FaultProxy proxy(s3.endpoint);
    std::atomic<int> flipped{0};
    proxy.SetHandler([&](const S3FaultProxy::Request& r, const std::function<S3FaultProxy::Answer()>& forward) {
      const bool target = r.method == "PUT" && (c.part ? r.IsPart() && r.params.at("partNumber") == "2" : !r.IsPart());
      if (!target || flipped++ > 0) return forward();
      S3FaultProxy::Request changed = r;
      changed.body[changed.body.size() / 2] ^= 0x20;
      return proxy.Forward(changed);
    });
    auto d = DestinationVia(s3, proxy);
    ASSERT_TRUE(d->Connect(Context::Background()));
    base::StringReader body(data);
    auto written = d->WriteFile(Context::Background(), key, body, static_cast<std::int64_t>(data.size()));
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(*written, static_cast<std::int64_t>(data.size()));
    int sent = 0;
    for (const auto& r : proxy.Requests()) {
      if (r.method == "PUT" && (c.part ? r.IsPart() && r.params.at("partNumber") == "2" : !r.IsPart())) ++sent;
    }
    EXPECT_EQ(sent, 2) << "the changed body is sent again, once";
    orvane::testing::TempDir dir;
    const std::string file = (dir / "object").string();
    aws.Run("s3api get-object --bucket " + ShellQuote(s3.bucket) + " --key " + ShellQuote(key) + " " +
            ShellQuote(file) + " >/dev/null");
    EXPECT_TRUE(orvane::testing::ReadFile(file) == data) << "the object is not what was sent";
    aws.Run("s3 rm --quiet " + ShellQuote("s3://" + s3.bucket + "/" + key));
  }
}

// A captive portal (or a gateway, or a web server on the wrong port) answers
// "200 OK" with its sign-in page and stores nothing: the bucket check fails
// on it, and so does an upload it takes in place of the server; nothing is
// stored and the error says what answered.
TEST(S3DestinationFaults, ACaptivePortalsPageIsNoUpload) {
  ORVANE_REQUIRE_S3_SERVER(s3);
  const orvane::testing::AwsCli aws{s3.endpoint, s3.access_key, s3.secret_key};
  const S3FaultProxy::Answer page{
      200, {{"Content-Type", "text/html"}}, "<html><head><title>Sign in</title></head><body>Welcome</body></html>"};
  for (bool every_request : {true, false}) {
    SCOPED_TRACE(every_request ? "every request" : "uploads only");
    S3FaultProxy proxy(s3.endpoint);
    proxy.SetHandler([&](const S3FaultProxy::Request& r, const std::function<S3FaultProxy::Answer()>& forward) {
      return every_request || r.method == "PUT" ? page : forward();
    });
    const std::string host = proxy.Endpoint().substr(std::string("http://").size());
    auto d = DestinationVia(s3, proxy);
    auto connected = d->Connect(Context::Background());
    if (every_request) {
      ASSERT_FALSE(connected.has_value());
      EXPECT_EQ(connected.error().message(), "failed to access bucket " + s3.bucket + ": head bucket " + s3.bucket +
                                                 ": the server at " + host +
                                                 " did not answer as S3 does (200 OK, text/html)");
      continue;
    }
    ASSERT_TRUE(connected.has_value()) << connected.error().message();
    const std::string key = "s3dest-portal-" + std::to_string(::getpid()) + ".txt";
    base::StringReader body("nine byte");
    auto written = d->WriteFile(Context::Background(), key, body, 9);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(),
              "failed to upload file " + key + " to S3: put object " + s3.bucket + "/" + key + ": the server at " +
                  host + " did not answer as S3 does (200 OK, text/html, no ETag): \"<html><head><title>Sign " +
                  "in</title></head><body>Welcome</body></html>\"");
    int head = 0;
    aws.Run("s3api head-object --bucket " + ShellQuote(s3.bucket) + " --key " + ShellQuote(key) + " >/dev/null 2>&1",
            &head);
    EXPECT_NE(head, 0) << "nothing may be stored";
  }
}

// HTTP_PROXY in capitals, as the AWS command line honours it: the bucket
// check and the upload go through the proxy, with the destination's own
// keys or with the chain's, and the object is stored.
TEST(S3DestinationFaults, GoesThroughTheProxyTheVariablesName) {
  ORVANE_REQUIRE_S3_SERVER(s3);
  const orvane::testing::AwsCli aws{s3.endpoint, s3.access_key, s3.secret_key};
  for (bool record_keys : {true, false}) {
    SCOPED_TRACE(record_keys ? "the destination's keys" : "the chain's keys");
    orvane::testing::ForwardProxy proxy;
    std::map<std::string, std::string> env = {{"HTTP_PROXY", proxy.Url()},
                                              {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"},
                                              {"AWS_CONFIG_FILE", "/nonexistent/config"}};
    auto d = NewS3Destination(s3.bucket, "", "us-east-1", "", "");
    if (record_keys) {
      d->SetStaticKeys(s3.access_key, s3.secret_key);
      d->SetEndpointURL(s3.endpoint);
    } else {
      env["AWS_ACCESS_KEY_ID"] = s3.access_key;
      env["AWS_SECRET_ACCESS_KEY"] = s3.secret_key;
      env["AWS_ENDPOINT_URL_S3"] = s3.endpoint;
    }
    platform::s3::LoadOptions lo;
    lo.env = [env](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    d->SetLoadOptions(lo);
    ASSERT_TRUE(d->Connect(Context::Background()));
    const std::string key = "s3dest-proxy-" + std::to_string(::getpid()) + (record_keys ? "-record" : "-chain");
    base::StringReader body("through the proxy");
    ASSERT_TRUE(d->WriteFile(Context::Background(), key, body, 17).has_value());
    const auto lines = proxy.RequestLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "HEAD " + s3.endpoint + "/" + s3.bucket + " HTTP/1.1");
    EXPECT_EQ(lines[1], "PUT " + s3.endpoint + "/" + s3.bucket + "/" + key + " HTTP/1.1");
    EXPECT_EQ(aws.Run("s3 cp " + ShellQuote("s3://" + s3.bucket + "/" + key) + " -"), "through the proxy");
    aws.Run("s3 rm --quiet " + ShellQuote("s3://" + s3.bucket + "/" + key));
  }
}

}  // namespace
}  // namespace orvane::destinations
